// State messages of the secondary port: robot mode data and masterboard data
// in every layout, decoded from fixtures written from the controller's offset
// tables, and the framing errors the state parser must report.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "layout_fixture.h"
#include "log_capture.h"
#include "tessera/ur/state_parser.h"

using fixture::Rows;
using fixture::Table;
using tessera_test::LogCapture;

namespace
{
// The four row macros rely on the enclosing function naming the packet class P and its Rows<P> as
// R. The member name is used twice, as the getter and as the label in failure messages. W is the
// type on the wire and may differ from the member's own type, because integer values are compared
// as raw bits of W's width.
#define ROW(W, off, member) R::template field<W>(off, #member, [](const P& p) { return p.member; })
// N is how many low bits of the wire word the decoded set keeps. The fixture also sets the bits
// above them, so a decoder that fails to mask the word does not match.
#define BITS(W, N, off, member) R::template bits<W, N>(off, #member, [](const P& p) { return p.member; })
// The flag holds the same value in each round, because it decides which rows follow it and so how
// long the sub-package is.
#define FLAG(off, member, value) R::flag(off, #member, value, [](const P& p) { return p.member; })
// The row has width 0, so tiles() drops it and its offset plays no part in any check. It writes
// nothing and only asserts that the member still reads as zero.
#define ZERO(off, member) R::zero(off, #member, [](const P& p) { return p.member; })

using Parser1x = URStateParser<RobotModeData_V1_X, MasterBoardData_V1_X>;
using Parser30 = URStateParser<RobotModeData_V3_0__1, MasterBoardData_V3_0__1>;
using Parser33 = URStateParser<RobotModeData_V3_2, MasterBoardData_V3_2>;
using Parser35 = URStateParser<RobotModeData_V3_5, MasterBoardData_V3_2>;

// This type goes into byte 4 of the whole message, while the two constants below go into byte 4 of
// a sub-package.
constexpr uint8_t ROBOT_STATE = 16;
constexpr uint8_t ROBOT_MODE = 0;
constexpr uint8_t MASTERBOARD = 3;

// ---- Robot mode data: offsets from the first byte of the sub-package ----

template <typename P>
void sharedModeRows(Table<P>& t)
{
  using R = Rows<P>;
  // Bytes 0 to 3 hold the sub-package length and byte 4 its type, so the fields start at 5. The
  // shared rows end at 20, where the versions begin to differ.
  t.push_back(ROW(uint64_t, 5, timestamp));
  // A bool's value in round r is bit r of its offset. Offset 13 is binary 1101, which gives true,
  // false, true, and offset 14 gives false, true, true. Offsets 13 to 19 differ in their low three
  // bits, so swapping two of these flags shows up within three rounds.
  t.push_back(ROW(bool, 13, physical_robot_connected));
  t.push_back(ROW(bool, 14, real_robot_enabled));
  t.push_back(ROW(bool, 15, robot_power_on));
  t.push_back(ROW(bool, 16, emergency_stopped));
  t.push_back(ROW(bool, 17, protective_stopped));
  t.push_back(ROW(bool, 18, program_running));
  t.push_back(ROW(bool, 19, program_paused));
}

Table<RobotModeData_V1_X> mode1x()
{
  using P = RobotModeData_V1_X;
  using R = Rows<P>;
  Table<P> t;
  sharedModeRows(t);
  t.push_back(ROW(uint8_t, 20, robot_mode));
  // The double directly follows the mode byte and ends the 1.x layout at 21 + 8 = 29 bytes.
  t.push_back(ROW(double, 21, speed_fraction));
  return t;
}

template <typename P>
Table<P> mode3x()
{
  using R = Rows<P>;
  Table<P> t;
  sharedModeRows(t);
  t.push_back(ROW(uint8_t, 20, robot_mode));
  // The 3.x layouts put a control mode byte here, which moves the doubles after it from 21 to 22.
  // With two doubles the layout ends at 38.
  t.push_back(ROW(uint8_t, 21, control_mode));
  t.push_back(ROW(double, 22, target_speed_fraction));
  t.push_back(ROW(double, 30, speed_scaling));
  return t;
}

template <typename P>
Table<P> mode32()
{
  using R = Rows<P>;
  auto t = mode3x<P>();
  // The limit is appended behind the 3.0 fields and leaves their offsets alone, so the length
  // grows from 38 to 46.
  t.push_back(ROW(double, 38, target_speed_fraction_limit));
  return t;
}

Table<RobotModeData_V3_5> mode35()
{
  using P = RobotModeData_V3_5;
  using R = Rows<P>;
  auto t = mode32<P>();
  // This single byte is what separates the 47-byte layout from the 46-byte one.
  t.push_back(ROW(uint8_t, 46, unknown_internal_use));
  return t;
}

// ---- Masterboard data ----

template <typename P>
void sharedBoardRows(Table<P>& t, size_t at)
{
  using R = Rows<P>;
  // The offsets are relative to `at`, the first byte after the two digital words. That is 9 for
  // 16-bit words (5 + 2 * 2) and 13 for 32-bit words (5 + 2 * 4). The block is 52 bytes long, so
  // the version's own fields resume at 61 or 65.
  t.push_back(ROW(int8_t, at, analog_input_range0));
  t.push_back(ROW(int8_t, at + 1, analog_input_range1));
  t.push_back(ROW(double, at + 2, analog_input0));
  t.push_back(ROW(double, at + 10, analog_input1));
  t.push_back(ROW(int8_t, at + 18, analog_output_domain0));
  t.push_back(ROW(int8_t, at + 19, analog_output_domain1));
  t.push_back(ROW(double, at + 20, analog_output0));
  t.push_back(ROW(double, at + 28, analog_output1));
  t.push_back(ROW(float, at + 36, master_board_temperature));
  t.push_back(ROW(float, at + 40, robot_voltage_48V));
  t.push_back(ROW(float, at + 44, robot_current));
  t.push_back(ROW(float, at + 48, master_IO_current));
}

Table<MasterBoardData_V1_X> board1x(bool euromap)
{
  using P = MasterBoardData_V1_X;
  using R = Rows<P>;
  Table<P> t;
  // In round 0 the word at offset 5 is 0x8050 with 0xFC00 added, that is 0xFC50, and the ten-bit
  // set must read 0x050.
  t.push_back(BITS(uint16_t, 10, 5, digital_input_bits));
  t.push_back(BITS(uint16_t, 10, 7, digital_output_bits));
  sharedBoardRows(t, 9);
  t.push_back(ROW(uint8_t, 61, master_safety_state));
  t.push_back(ROW(bool, 62, master_on_off_state));
  t.push_back(FLAG(63, euromap67_interface_installed, euromap));
  if (euromap)
  {
    // The 1.x block takes 4 + 4 + 2 + 2 = 12 bytes, with voltage and current as 16-bit integers.
    // It stretches the layout from 64 to 76 bytes.
    t.push_back(ROW(int32_t, 64, euromap_input_bits));
    t.push_back(ROW(int32_t, 68, euromap_output_bits));
    t.push_back(ROW(int16_t, 72, euromap_voltage));
    t.push_back(ROW(int16_t, 74, euromap_current));
  }
  else
  {
    // Without the flag the layout ends at 64, and the Euromap members must keep their initial
    // zeros.
    t.push_back(ZERO(64, euromap_input_bits));
    t.push_back(ZERO(64, euromap_output_bits));
    t.push_back(ZERO(64, euromap_voltage));
    t.push_back(ZERO(64, euromap_current));
  }
  return t;
}

template <typename P>
Table<P> board3x(bool euromap)
{
  using R = Rows<P>;
  Table<P> t;
  t.push_back(BITS(uint32_t, 18, 5, digital_input_bits));
  t.push_back(BITS(uint32_t, 18, 9, digital_output_bits));
  sharedBoardRows(t, 13);
  t.push_back(ROW(uint8_t, 65, safety_mode));
  t.push_back(ROW(bool, 66, in_reduced_mode));
  t.push_back(FLAG(67, euromap67_interface_installed, euromap));
  // The Euromap block sits in the middle of the 3.x layout, so whatever follows it moves by the
  // block's 16 bytes.
  const size_t e = euromap ? 16 : 0;
  if (euromap)
  {
    t.push_back(ROW(int32_t, 68, euromap_input_bits));
    t.push_back(ROW(int32_t, 72, euromap_output_bits));
    // Voltage and current are floats in 3.x, where 1.x has 16-bit integers, which makes this block
    // 16 bytes instead of 12.
    t.push_back(ROW(float, 76, euromap_voltage));
    t.push_back(ROW(float, 80, euromap_current));
  }
  else
  {
    t.push_back(ZERO(68, euromap_input_bits));
    t.push_back(ZERO(68, euromap_output_bits));
    t.push_back(ZERO(68, euromap_voltage));
    t.push_back(ZERO(68, euromap_current));
  }
  // These four bytes belong to the layout but map to no checked member. The row lets the table
  // tile up to 72 or 88, and the buffer keeps its filler there.
  t.push_back(R::skip(68 + e, 4));
  return t;
}

Table<MasterBoardData_V3_2> board32(bool euromap)
{
  using P = MasterBoardData_V3_2;
  using R = Rows<P>;
  auto t = board3x<P>(euromap);
  const size_t e = euromap ? 16 : 0;
  // The two 3.2 bytes come after the skipped area: 72 and 73 without Euromap, 88 and 89 with it,
  // for a total of 74 or 90.
  t.push_back(ROW(uint8_t, 72 + e, operational_mode_selector_input));
  t.push_back(ROW(uint8_t, 73 + e, three_position_enabling_device_input));
  return t;
}

// ---- Message building ----

using Bytes = std::vector<uint8_t>;

// A sub-package with its length and type; the body from `body` (or zeros).
Bytes subPackage(uint8_t type, size_t length, Bytes body = {})
{
  // Here `body` covers the sub-package from its first byte, header included. It is cut or
  // zero-padded to `length`, and its first five bytes are then overwritten by the header.
  body.resize(length, 0);
  fixture::Bytes b(0);
  b.data() = body;
  // Lengths below 5 have no room for the complete header. The writer uses checked access, which
  // would throw past the end, so only the parts that fit are written.
  if (length >= 4)
    b.be(0, length, 4);
  if (length >= 5)
    b.u8(4, type);
  return b.data();
}

template <typename P>
Bytes subFromTable(uint8_t type, const Table<P>& table, size_t length, int round = 0)
{
  // build() returns a temporary and data() a reference into it. The by-value `body` parameter
  // copies the bytes before the temporary goes away.
  return subPackage(type, length, fixture::build(table, length, round).data());
}

Bytes message(uint8_t type, const std::vector<Bytes>& subs = {})
{
  // The message length counts its own five header bytes. One 38-byte sub-package gives 43, written
  // as 00 00 00 2B.
  Bytes out(5, 0);
  for (const auto& s : subs)
    out.insert(out.end(), s.begin(), s.end());
  fixture::Bytes b(0);
  b.data() = out;
  b.be(0, out.size(), 4);
  b.u8(4, type);
  return b.data();
}

// The parser's result together with what it appended and logged, so that a test can check all
// three after the capture has ended.
struct Outcome
{
  bool ok;
  std::vector<std::unique_ptr<StatePacket>> packets;
  std::vector<std::string> lines;  // warn and above
};

template <typename Parser>
Outcome run(Bytes bytes)
{
  // The capture has to exist before the parser runs, since the lines are read back from it
  // afterwards.
  LogCapture log;
  Outcome o;
  Parser parser;
  // BinParser works on this call's own copy of the bytes, which ends with the call, while callers
  // inspect the packets later.
  BinParser bp(bytes.data(), bytes.size());
  o.ok = parser.parse(bp, o.packets);
  for (const auto& l : log.lines())
    if (l.level >= ros::console::levels::Warn)
      o.lines.push_back(l.text);
  return o;
}

template <typename Parser, typename P>
void expectDecodes(const Table<P>& table, uint8_t type, size_t length)
{
  SCOPED_TRACE(std::string(typeid(P).name()) + ", " + std::to_string(length) + " bytes");
  // Tiling starts at 5, behind the header, and must end exactly at the sub-package length. A gap
  // or overlap in the table stops this layout's check before anything is decoded; the calling test
  // goes on with its next layout.
  ASSERT_TRUE(fixture::tiles(table, 5, length)) << "the test's own table";
  for (int round = 0; round < fixture::ROUNDS; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round rewrites the whole sub-package with other values and uses a fresh parser, so
    // nothing carries over from the round before.
    auto o = run<Parser>(message(ROBOT_STATE, { subFromTable(type, table, length, round) }));
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.lines.empty());
    ASSERT_EQ(o.packets.size(), 1u);
    // The cast would also accept a class derived from P, so the typeid comparison below is needed
    // to pin the exact class.
    auto* packet = dynamic_cast<P*>(o.packets[0].get());
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(typeid(*packet), typeid(P)) << "exactly the parser's class";
    fixture::checkAll(table, *packet, round);
  }
}

// Records which overload a packet reached and what it saw there.
class Recorder : public URStatePacketConsumer
{
public:
  bool consume(MasterBoardData_V1_X& d) override
  {
    return record(d);
  }
  bool consume(MasterBoardData_V3_0__1& d) override
  {
    return record(d);
  }
  bool consume(MasterBoardData_V3_2& d) override
  {
    return record(d);
  }
  bool consume(RobotModeData_V1_X& d) override
  {
    return record(d);
  }
  bool consume(RobotModeData_V3_0__1& d) override
  {
    return record(d);
  }
  // This overload also keeps two field values, so a test can see that a packet arriving here still
  // carries its data. There is no overload of its own for RobotModeData_V3_5 in this class.
  bool consume(RobotModeData_V3_2& d) override
  {
    limit = d.target_speed_fraction_limit;
    scaling = d.speed_scaling;
    return record(d);
  }
  using URStatePacketConsumer::consume;

  std::vector<std::type_index> calls;
  double limit = 0, scaling = 0;

private:
  template <typename T>
  bool record(T&)
  {
    // T is deduced from the parameter type of the calling overload, so this records which overload
    // ran and not the packet's dynamic class.
    calls.emplace_back(typeid(T));
    return true;
  }
};
}  // namespace

TEST(RobotModeDataTest, DecodesEveryLayoutFieldByField)
{
  // The lengths follow from the tables: 29 is the 5-byte header, an 8-byte timestamp, seven flags,
  // the mode byte and one double.
  expectDecodes<Parser1x>(mode1x(), ROBOT_MODE, 29);
  expectDecodes<Parser30>(mode3x<RobotModeData_V3_0__1>(), ROBOT_MODE, 38);
  expectDecodes<Parser33>(mode32<RobotModeData_V3_2>(), ROBOT_MODE, 46);
  expectDecodes<Parser35>(mode35(), ROBOT_MODE, 47);
}

TEST(RobotModeDataTest, StoresModeBytesOutsideTheEnumeration)
{
  auto sub = subPackage(ROBOT_MODE, 38);
  // Bytes 20 and 21 are the robot and control modes. The parser must pass on such values unchanged
  // instead of refusing the packet.
  sub[20] = 42;
  sub[21] = 200;
  auto o = run<Parser30>(message(ROBOT_STATE, { sub }));
  ASSERT_TRUE(o.ok);
  auto& d = dynamic_cast<RobotModeData_V3_0__1&>(*o.packets.at(0));
  EXPECT_EQ(static_cast<int>(d.robot_mode), 42);
  EXPECT_EQ(static_cast<int>(d.control_mode), 200);
}

TEST(MasterBoardDataTest, DecodesEveryLayoutWithAndWithoutEuromap)
{
  for (bool euromap : { false, true })
  {
    SCOPED_TRACE(euromap ? "Euromap installed" : "no Euromap");
    const size_t e = euromap ? 1 : 0;
    // Here e is a 0 or 1 multiplier, unlike the byte count in the table functions. The 1.x lengths
    // become 64 and 76, the 3.0 ones 72 and 88, and the 3.2 ones 74 and 90.
    expectDecodes<Parser1x>(board1x(euromap), MASTERBOARD, 64 + 12 * e);
    expectDecodes<Parser30>(board3x<MasterBoardData_V3_0__1>(euromap), MASTERBOARD, 72 + 16 * e);
    expectDecodes<Parser33>(board32(euromap), MASTERBOARD, 74 + 16 * e);
    // Parser35 pairs its own robot mode class with the 3.2 masterboard class, so the same table
    // applies.
    expectDecodes<Parser35>(board32(euromap), MASTERBOARD, 74 + 16 * e);
  }
}

TEST(MasterBoardDataTest, ReadsSignedRangesAndCutsTheDigitalWords)
{
  auto sub = subPackage(MASTERBOARD, 64);
  sub[5] = 0xFC;  // input word 0xFC03: only bits 0 and 1 are inputs
  sub[6] = 0x03;
  // Byte 9 is analog_input_range0, and 0xFF must come out as -1, not 255.
  sub[9] = 0xFF;
  // Byte 27 is 9 + 18, analog_output_domain0, where 0x80 is the lowest signed value, -128.
  sub[27] = 0x80;
  auto o = run<Parser1x>(message(ROBOT_STATE, { sub }));
  ASSERT_TRUE(o.ok);
  auto& d = dynamic_cast<MasterBoardData_V1_X&>(*o.packets.at(0));
  EXPECT_EQ(d.digital_input_bits.to_ulong(), 0x3u);
  EXPECT_EQ(d.analog_input_range0, -1);
  EXPECT_EQ(d.analog_output_domain0, -128);
}

TEST(StatePacketTest, ReachesTheConsumerOverloadOfItsClass)
{
  struct Case
  {
    std::shared_ptr<StatePacket> packet;
    std::type_index overload;
  };
  // The 3.5 packet is kept outside the table because its field values are checked once more after
  // the loop.
  auto v35 = std::make_shared<RobotModeData_V3_5>();
  v35->target_speed_fraction_limit = 0.75;
  v35->speed_scaling = 0.5;
  const Case cases[] = {
    { std::make_shared<MasterBoardData_V1_X>(), typeid(MasterBoardData_V1_X) },
    { std::make_shared<MasterBoardData_V3_0__1>(), typeid(MasterBoardData_V3_0__1) },
    { std::make_shared<MasterBoardData_V3_2>(), typeid(MasterBoardData_V3_2) },
    { std::make_shared<RobotModeData_V1_X>(), typeid(RobotModeData_V1_X) },
    { std::make_shared<RobotModeData_V3_0__1>(), typeid(RobotModeData_V3_0__1) },
    { std::make_shared<RobotModeData_V3_2>(), typeid(RobotModeData_V3_2) },
    { v35, typeid(RobotModeData_V3_2) },
  };
  for (const auto& c : cases)
  {
    Recorder r;
    // The call with a shared pointer goes to the base class, which dispatches on the packet. The
    // overrides would hide that overload if Recorder did not bring it back with its
    // using-declaration.
    EXPECT_TRUE(r.consume(c.packet));
    ASSERT_EQ(r.calls.size(), 1u);
    const StatePacket& packet = *c.packet;
    EXPECT_EQ(r.calls[0], c.overload) << typeid(packet).name();
  }
  Recorder r;
  r.consume(v35);
  EXPECT_EQ(r.limit, 0.75) << "a 3.5 packet shows its 3.2 fields through the 3.2 overload";
  EXPECT_EQ(r.scaling, 0.5);
}

TEST(StateParserTest, SplitsAMessageIntoItsDecodedSubPackages)
{
  // Every kind that is not decoded is skipped unread, whatever its body holds.
  std::vector<Bytes> subs;
  // Each unknown kind gets its own length, from 6 bytes for type 1 to 205 for type 200, so
  // skipping by a wrong amount puts the parser out of step before the decoded ones.
  for (uint8_t type : { 1, 2, 4, 5, 6, 7, 8, 9, 10, 200 })
    subs.push_back(subPackage(type, 5 + type, Bytes(5 + type, 0xEE)));
  subs.push_back(subFromTable(ROBOT_MODE, mode35(), 47));
  subs.push_back(subPackage(1, 251, Bytes(251, 0xEE)));
  subs.push_back(subFromTable(MASTERBOARD, board32(true), 90));
  // A sub-package of just its header ends the message, so an empty body must be accepted even with
  // nothing behind it. The whole message is 700 bytes long.
  subs.push_back(subPackage(4, 5));

  auto o = run<Parser35>(message(ROBOT_STATE, subs));
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.lines.empty());
  ASSERT_EQ(o.packets.size(), 2u);
  ASSERT_NE(dynamic_cast<RobotModeData_V3_5*>(o.packets[0].get()), nullptr) << "robot mode first, in wire order";
  ASSERT_NE(dynamic_cast<MasterBoardData_V3_2*>(o.packets[1].get()), nullptr);
  // subFromTable wrote the sub-packages with its default round, 0, so they are checked against
  // that round.
  fixture::checkAll(mode35(), dynamic_cast<RobotModeData_V3_5&>(*o.packets[0]), 0);
  fixture::checkAll(board32(true), dynamic_cast<MasterBoardData_V3_2&>(*o.packets[1]), 0);
}

TEST(StateParserTest, ReportsEachFramingFault)
{
  using Run = Outcome (*)(Bytes);
  // The instantiations of run share one signature, which lets a single table mix parsers for
  // different controller versions.
  const Run v1x = &run<Parser1x>, v30 = &run<Parser30>, v33 = &run<Parser33>;
  struct Case
  {
    std::string what;
    Run parse;
    Bytes bytes;
    bool ok;
    // The complete list of expected lines at warn level or above, in order, so an extra message
    // fails the case just as a missing one does.
    std::vector<std::string> lines;
    size_t packets;
  };
  auto mode30 = subFromTable(ROBOT_MODE, mode3x<RobotModeData_V3_0__1>(), 38);
  // Shortens a sub-package and rewrites its length to match, so the framing stays consistent and
  // the fault lies in the missing fields alone. It fills only the two low length bytes, which is
  // enough for the sizes used here.
  auto truncated = [](Bytes sub, size_t length) {
    sub.resize(length);
    sub[0] = 0, sub[1] = 0, sub[2] = static_cast<uint8_t>(length >> 8), sub[3] = static_cast<uint8_t>(length);
    return sub;
  };
  // Adds zero bytes without touching the message's length field. With three bytes after a 43-byte
  // message, too few remain for another four-byte sub-package length.
  auto withTail = [](Bytes msg, size_t n) {
    msg.resize(msg.size() + n, 0);
    return msg;
  };
  const std::string failed0 = "Sub-package parsing of type 0 failed!";
  const std::string failed3 = "Sub-package parsing of type 3 failed!";

  // Packet counts show how far parsing got. In the 3.2 layout case the 3.0 parser reads 38 of 46
  // bytes and reports the 8 left over, yet that packet already counts, giving 2. The 74-byte
  // masterboard has exactly the length of a layout without Euromap, so only its flag reveals that
  // the block is missing.
  std::vector<Case> cases = {
    { "a state message without sub-packages", v30, message(ROBOT_STATE), true, {}, 0 },
    { "a robot message on this port is dropped silently", v30, message(20, { mode30 }), true, {}, 0 },
    { "a program state message draws a warning",
      v30,
      message(25, { mode30 }),
      true,
      { "Invalid state message type recieved: 25" },
      0 },
    { "three bytes after the last sub-package",
      v30,
      withTail(message(ROBOT_STATE, { mode30 }), 3),
      false,
      { "Failed to read sub-package length, there's likely a parsing error" },
      1 },
    { "a sub-package longer than the message",
      v30,
      withTail(message(ROBOT_STATE, { Bytes{ 0, 0, 0x03, 0xE8, 0 } }), 195),
      false,
      { "Invalid sub-package size of 1000 received!" },
      0 },
    { "a 3.2 robot mode layout for a 3.0 controller",
      v30,
      message(ROBOT_STATE, { mode30, subFromTable(ROBOT_MODE, mode32<RobotModeData_V3_2>(), 46) }),
      false,
      { "Sub-package of type 0 was not parsed completely!" },
      2 },
    { "a robot mode body one byte short", v30, message(ROBOT_STATE, { truncated(mode30, 37) }), false, { failed0 }, 0 },
    { "a Euromap flag without room for its block",
      v30,
      message(ROBOT_STATE, { truncated(subFromTable(MASTERBOARD, board3x<MasterBoardData_V3_0__1>(true), 88), 80) }),
      false,
      { failed3 },
      0 },
    { "a 3.2 masterboard with Euromap in 74 bytes",
      v33,
      message(ROBOT_STATE, { truncated(subFromTable(MASTERBOARD, board32(true), 90), 74) }),
      false,
      { failed3 },
      0 },
    { "a 1.x Euromap block one byte short",
      v1x,
      message(ROBOT_STATE, { truncated(subFromTable(MASTERBOARD, board1x(true), 76), 75) }),
      false,
      { failed3 },
      0 },
    { "a message of only its length field",
      v30,
      Bytes{ 0, 0, 0, 4 },
      false,
      { "State message of 4 bytes is shorter than its 5-byte header" },
      0 },
  };
  // The 3.x layouts end, after a Euromap block, in bytes that no size test
  // covers: a sub-package ending inside them is refused.
  for (size_t length = 84; length < 88; ++length)
    cases.push_back(
        { "3.0 masterboard with Euromap ending at " + std::to_string(length),
          v30,
          message(ROBOT_STATE,
                  { truncated(subFromTable(MASTERBOARD, board3x<MasterBoardData_V3_0__1>(true), 88), length) }),
          false,
          { failed3 },
          0 });
  // The Euromap block ends at 84, the skipped bytes at 88 and the two 3.2 bytes at 90. Lengths 84
  // to 87 therefore stop within the skipped area, 88 lacks both final bytes and 89 the last one.
  for (size_t length = 84; length < 90; ++length)
    cases.push_back({ "3.2 masterboard with Euromap ending at " + std::to_string(length),
                      v33,
                      message(ROBOT_STATE, { truncated(subFromTable(MASTERBOARD, board32(true), 90), length) }),
                      false,
                      { failed3 },
                      0 });
  // A length that does not cover its own header would never move the parser on.
  for (uint32_t length = 0; length < 5; ++length)
  {
    // Ten bytes are really present, so the stated length is the only thing wrong. The valid robot
    // mode sub-package in front accounts for the one expected packet.
    Bytes sub{ 0, 0, 0, static_cast<uint8_t>(length), MASTERBOARD, 0, 0, 0, 0, 0 };
    cases.push_back({ "a sub-package length of " + std::to_string(length),
                      v30,
                      message(ROBOT_STATE, { mode30, sub }),
                      false,
                      { "Sub-package size of " + std::to_string(length) + " is below its 5-byte header" },
                      1 });
  }

  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto o = c.parse(c.bytes);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.lines, c.lines);
    EXPECT_EQ(o.packets.size(), c.packets) << "packets decoded before the fault stay appended";
  }
}
