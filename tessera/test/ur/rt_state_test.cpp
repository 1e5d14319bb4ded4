// Realtime packets of all five layouts, decoded from fixtures written from the
// controller's offset tables, and the packets the realtime parser must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "layout_fixture.h"
#include "log_capture.h"
#include "tessera/ur/rt_parser.h"
#include "tessera/ur/rt_state.h"

using fixture::Rows;
using fixture::Table;
using tessera_test::LogCapture;

namespace
{
using J = std::array<double, 6>;

// Needs two names in scope where it is used: P, the packet type, and R, an alias of Rows<P>. The
// alias J exists because the comma in std::array<double, 6> would split the macro argument in two.
#define ROW(W, off, member) R::template field<W>(off, #member, [](const P& p) { return p.member; })

// Bytes 4 to 395 of every layout, and 684 to 763.
template <typename P>
void sharedRows(Table<P>& t)
{
  using R = Rows<P>;
  // Offsets count from the first byte of the packet, so the four bytes of the length field come
  // before this row. The double ends at 12, and eight arrays of 48 bytes follow, up to 12 + 8 * 48
  // = 396. What lies between 396 and 684 differs by layout and is left to the caller.
  t.push_back(ROW(double, 4, time));
  t.push_back(ROW(J, 12, q_target));
  t.push_back(ROW(J, 60, qd_target));
  t.push_back(ROW(J, 108, qdd_target));
  t.push_back(ROW(J, 156, i_target));
  t.push_back(ROW(J, 204, m_target));
  t.push_back(ROW(J, 252, q_actual));
  t.push_back(ROW(J, 300, qd_actual));
  t.push_back(ROW(J, 348, i_actual));
  t.push_back(ROW(uint64_t, 684, digital_inputs));
  t.push_back(ROW(J, 692, motor_temperatures));
  t.push_back(ROW(double, 740, controller_time));
  // Bytes 748 to 755 have no member in the packet. The row accounts for them, so that the second
  // block covers 684 to 763 without a hole.
  t.push_back(R::skip(748, 8));
  t.push_back(ROW(double, 756, robot_mode));
}

// Fills the gap that sharedRows leaves: 24 + 120 + 3 * 48 = 288 bytes, from 396 to 684. Rows are
// appended after the shared ones, so a table is not sorted by offset.
template <typename P>
Table<P> rows1x()
{
  using R = Rows<P>;
  Table<P> t;
  sharedRows(t);
  t.push_back(ROW(double3_t, 396, tool_accelerometer_values));
  t.push_back(R::skip(420, 120));
  t.push_back(ROW(J, 540, tcp_force));
  t.push_back(ROW(cartesian_coord_t, 588, tool_vector_actual));
  t.push_back(ROW(cartesian_coord_t, 636, tcp_speed_actual));
  return t;
}

// Six 48-byte blocks fill 396 to 684, and the rest runs from 764 to 1044. Some members sit
// elsewhere than in rows1x: tool_vector_actual is at 444 here and at 588 there, where this layout
// has tool_vector_target. Copying a row from one function to the other therefore needs its offset
// checked.
template <typename P>
Table<P> rows3x()
{
  using R = Rows<P>;
  Table<P> t;
  sharedRows(t);
  t.push_back(ROW(J, 396, i_control));
  t.push_back(ROW(cartesian_coord_t, 444, tool_vector_actual));
  t.push_back(ROW(cartesian_coord_t, 492, tcp_speed_actual));
  t.push_back(ROW(J, 540, tcp_force));
  t.push_back(ROW(cartesian_coord_t, 588, tool_vector_target));
  t.push_back(ROW(cartesian_coord_t, 636, tcp_speed_target));
  t.push_back(ROW(J, 764, joint_modes));
  t.push_back(ROW(double, 812, safety_mode));
  t.push_back(R::skip(820, 48));
  t.push_back(ROW(double3_t, 868, tool_accelerometer_values));
  t.push_back(R::skip(892, 48));
  t.push_back(ROW(double, 940, speed_scaling));
  t.push_back(ROW(double, 948, linear_momentum_norm));
  t.push_back(R::skip(956, 16));
  t.push_back(ROW(double, 972, v_main));
  t.push_back(ROW(double, 980, v_robot));
  t.push_back(ROW(double, 988, i_robot));
  t.push_back(ROW(J, 996, v_actual));
  return t;
}

// One row per layout: its offset table and its length with the length field.
template <typename P>
struct Layout;

// The primary template has no body, so a type added to AllLayouts without its own specialization
// does not compile. This layout ends with the second shared block, at 756 + 8 = 764.
template <>
struct Layout<RTState_V1_6__7>
{
  static constexpr size_t length = 764;
  static Table<RTState_V1_6__7> rows()
  {
    return rows1x<RTState_V1_6__7>();
  }
};

// The 1.x rows plus one array at the end: 764 + 48 = 812.
template <>
struct Layout<RTState_V1_8>
{
  static constexpr size_t length = 812;
  static Table<RTState_V1_8> rows()
  {
    using P = RTState_V1_8;
    using R = Rows<P>;
    auto t = rows1x<P>();
    t.push_back(ROW(J, 764, joint_modes));
    return t;
  }
};

template <>
struct Layout<RTState_V3_0__1>
{
  static constexpr size_t length = 1044;
  static Table<RTState_V3_0__1> rows()
  {
    return rows3x<RTState_V3_0__1>();
  }
};

// Extends the 1044 bytes of the 3.x rows by two eight-byte fields, which gives 1060.
template <>
struct Layout<RTState_V3_2__3>
{
  static constexpr size_t length = 1060;
  static Table<RTState_V3_2__3> rows()
  {
    using P = RTState_V3_2__3;
    using R = Rows<P>;
    auto t = rows3x<P>();
    t.push_back(ROW(uint64_t, 1044, digital_outputs));
    t.push_back(ROW(double, 1052, program_state));
    return t;
  }
};

// Repeats the two fields added at 1044 and 1052, then adds two vectors of 24 bytes: 1060 + 48 =
// 1108.
template <>
struct Layout<RTState_V3_5__5_1>
{
  static constexpr size_t length = 1108;
  static Table<RTState_V3_5__5_1> rows()
  {
    using P = RTState_V3_5__5_1;
    using R = Rows<P>;
    auto t = rows3x<P>();
    t.push_back(ROW(uint64_t, 1044, digital_outputs));
    t.push_back(ROW(double, 1052, program_state));
    t.push_back(ROW(double3_t, 1060, elbow_position));
    t.push_back(ROW(double3_t, 1084, elbow_velocity));
    return t;
  }
};

// Records which overload a packet reached.
class Recorder : public URRTPacketConsumer
{
public:
  // Declaring these overrides hides the consume overloads inherited from the base class. The using
  // declaration after them brings those back, among them the one taking a shared pointer that the
  // test calls.
  bool consume(RTState_V1_6__7& s) override
  {
    return record(s);
  }
  bool consume(RTState_V1_8& s) override
  {
    return record(s);
  }
  bool consume(RTState_V3_0__1& s) override
  {
    return record(s);
  }
  bool consume(RTState_V3_2__3& s) override
  {
    return record(s);
  }
  bool consume(RTState_V3_5__5_1& s) override
  {
    return record(s);
  }
  using URRTPacketConsumer::consume;

  std::vector<std::type_index> calls;
  // Not owned; it is only valid as long as the caller keeps the packet.
  const RTPacket* last = nullptr;

private:
  template <typename T>
  bool record(T& s)
  {
    // T comes from the parameter type of the overload that was called, so this records the
    // overload chosen and not the dynamic type of the object.
    calls.emplace_back(typeid(T));
    last = &s;
    return true;
  }
};

// Overwrites the first four bytes in big-endian order, whatever the real size is. The cast keeps
// the bit pattern of a negative length, so -1 becomes FF FF FF FF. Callers pass at least four
// bytes.
std::vector<uint8_t> withLength(std::vector<uint8_t> bytes, int32_t length)
{
  fixture::Bytes b(0);
  b.data() = std::move(bytes);
  b.be(0, static_cast<uint32_t>(length), 4);
  return b.data();
}

// Takes the bytes by value, so the buffer that BinParser points into lives until the parse is
// over.
template <typename P>
bool parse(std::vector<uint8_t> bytes, std::vector<std::unique_ptr<RTPacket>>& out)
{
  URRTStateParser<P> parser;
  BinParser bp(bytes.data(), bytes.size());
  return parser.parse(bp, out);
}

// Keeps warnings and anything more severe, in the order logged, so lines of lower levels cannot
// break the exact comparisons in the tests.
std::vector<std::string> warnings(const LogCapture& log)
{
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.level >= ros::console::levels::Warn)
      out.push_back(l.text);
  return out;
}

template <typename P>
class RTLayoutTest : public ::testing::Test
{
};

using AllLayouts = ::testing::Types<RTState_V1_6__7, RTState_V1_8, RTState_V3_0__1, RTState_V3_2__3, RTState_V3_5__5_1>;
// Has to come before the TYPED_TEST definitions. Each of them then runs once for every type in the
// list.
TYPED_TEST_SUITE(RTLayoutTest, AllLayouts);
}  // namespace

TYPED_TEST(RTLayoutTest, DecodesEveryFieldOfItsFixture)
{
  using P = TypeParam;
  const auto table = Layout<P>::rows();
  const size_t length = Layout<P>::length;
  // The table is checked before the parser, because a mistake in it would look like a decoding
  // error. It starts at 4, since the length field has no row.
  ASSERT_TRUE(fixture::tiles(table, 4, length)) << "the test's own table";
  // For RTState_V1_6__7 this is 760 bytes after the length field less the 120 and 8 skipped ones,
  // so 632.
  EXPECT_EQ(fixture::storedBytes(table), P::SIZE) << "SIZE counts exactly the stored fields";

  for (int round = 0; round < fixture::ROUNDS; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<RTPacket>> out;
    // The same round has to go to build and to checkAll, as one writes the values that the other
    // expects.
    ASSERT_TRUE(parse<P>(withLength(fixture::build(table, length, round).data(), length), out));
    ASSERT_EQ(out.size(), 1u);
    auto* packet = dynamic_cast<P*>(out[0].get());
    ASSERT_NE(packet, nullptr) << "a packet of the parser's own layout";
    fixture::checkAll(table, *packet, round);
  }
}

TYPED_TEST(RTLayoutTest, ReachesTheConsumerOverloadOfItsOwnClass)
{
  using P = TypeParam;
  Recorder recorder;
  // Held through the base type on purpose: the overload then has to be found from the object
  // itself, not from the static type at the call.
  std::shared_ptr<RTPacket> packet = std::make_shared<P>();
  EXPECT_TRUE(recorder.consume(packet));
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0], std::type_index(typeid(P)));
  EXPECT_EQ(recorder.last, packet.get());
}

// Shorter packets are refused without a log line and without a packet, also
// those with at least SIZE bytes whose layout still runs past the end; longer
// packets are decoded and their extra bytes ignored.
TYPED_TEST(RTLayoutTest, RefusesEveryPacketShorterThanItsLayout)
{
  using P = TypeParam;
  const size_t full = Layout<P>::length;
  struct Case
  {
    size_t length;
    bool decoded;
  };
  // With RTState_V1_6__7 the lengths are 4, 635, 636, 763, 764 and 812. A parser that compared the
  // packet with SIZE alone would wrongly accept those from 636 to 763.
  const Case cases[] = {
    { 4, false },                // the length field alone
    { 4 + P::SIZE - 1, false },  // one byte short of SIZE
    { 4 + P::SIZE, false },      // SIZE, but the skipped areas are missing
    { full - 1, false },         // one byte short of the whole layout
    { full, true },
    { full + 48, true },  // a newer controller's longer packet
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE("packet of " + std::to_string(c.length) + " bytes");
    LogCapture log;
    std::vector<std::unique_ptr<RTPacket>> out;
    auto table = Layout<P>::rows();
    // Built at no less than the full length, so that every row of the table has room, and cut down
    // afterwards.
    auto bytes = fixture::build(table, std::max(c.length, full), 0).data();
    bytes.resize(c.length);
    EXPECT_EQ(parse<P>(withLength(bytes, static_cast<int32_t>(c.length)), out), c.decoded);
    EXPECT_EQ(out.size(), c.decoded ? 1u : 0u);
    // A refusal says why, with the packet's length and the layout's.
    const std::vector<std::string> expected_log =
        c.decoded ?
            std::vector<std::string>{} :
            std::vector<std::string>{ "Realtime packet of " + std::to_string(c.length) + " bytes is shorter than the " +
                                      std::to_string(full) + " bytes of this controller version's layout" };
    // Compares the whole list, so a second warning for one refusal fails as well, and so does any
    // warning for a packet that is decoded.
    EXPECT_EQ(warnings(log), expected_log);
    if (c.decoded)
      fixture::checkAll(table, dynamic_cast<P&>(*out[0]), 0);
  }
}

TEST(RTSharedTest, ReadsEachSharedBlockOnItsOwn)
{
  // The blocks as a caller reads them one at a time, from where every layout has them.
  using P = RTState_V1_6__7;
  // Holds the shared rows only and so has a hole from 396 to 683. That is why it is not passed to
  // tiles here.
  Table<P> table;
  sharedRows(table);
  for (int round = 0; round < fixture::ROUNDS; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    auto bytes = fixture::build(table, 764, round).data();
    P packet;
    // The first block is one double and eight arrays, 8 + 8 * 48 = 392 bytes, and the second runs
    // from 684 to 764. Each parser sees exactly its own block.
    BinParser leading(bytes.data() + 4, 392);
    packet.parse_shared1(leading);
    BinParser trailing(bytes.data() + 684, 80);
    packet.parse_shared2(trailing);
    // An empty parser shows that the block consumed all its bytes, including the eight without a
    // member at 748. The other half shows that no read ran past the end.
    EXPECT_TRUE(leading.empty() && !leading.failed());
    EXPECT_TRUE(trailing.empty() && !trailing.failed());
    fixture::checkAll(table, packet, round);
  }
}

TEST(RTParserTest, RefusesALengthFieldBeyondTheBytesGiven)
{
  // As long as the whole 3.0 layout, so only the length field gives a reason to refuse it.
  const std::vector<uint8_t> packet(1044, 0);
  // 1045 is one more than the bytes given. The negative values must be refused whether they are
  // read as signed or not: as an unsigned number, -1044 is 4294966252.
  const int32_t lengths[] = { 1045, std::numeric_limits<int32_t>::max(), -1, -1044,
                              std::numeric_limits<int32_t>::min() };
  for (int32_t length : lengths)
  {
    SCOPED_TRACE("length field " + std::to_string(length));
    LogCapture log;
    std::vector<std::unique_ptr<RTPacket>> out;
    EXPECT_FALSE(parse<RTState_V3_0__1>(withLength(packet, length), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(warnings(log), std::vector<std::string>{ "Buffer len shorter than expected packet length" });
  }
}

TEST(RTParserTest, RefusesAPacketWithoutRoomForItsLengthField)
{
  // Covers zero to three bytes, where the length cannot even be read. The warning is the same as
  // for a length that is too large.
  for (size_t n = 0; n < 4; ++n)
  {
    LogCapture log;
    std::vector<std::unique_ptr<RTPacket>> out;
    EXPECT_FALSE(parse<RTState_V1_6__7>(std::vector<uint8_t>(n, 0), out)) << n << " bytes";
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(warnings(log), std::vector<std::string>{ "Buffer len shorter than expected packet length" });
  }
}

TEST(RTParserTest, DecodesFromTheBytesGivenWhateverTheLengthFieldSays)
{
  // A length field below the real length is only checked against the bytes given.
  auto table = Layout<RTState_V3_0__1>::rows();
  std::vector<std::unique_ptr<RTPacket>> out;
  // The field claims 4 bytes while 1044 are given, and all fields must still decode.
  ASSERT_TRUE(parse<RTState_V3_0__1>(withLength(fixture::build(table, 1044, 1).data(), 4), out));
  fixture::checkAll(table, dynamic_cast<RTState_V3_0__1&>(*out.at(0)), 1);
}

TEST(RTParserTest, KeepsTheDigitalInputsAsAnInteger)
{
  // The eight bytes of the double 1.0 are not the integer 1.
  fixture::Bytes b(1108, 0);
  // The buffer is otherwise zero, so the length has to be written by hand for the packet to be
  // accepted.
  b.be(0, 1108, 4);
  b.f64(684, 1.0);
  b.f64(1044, 1.0);
  std::vector<std::unique_ptr<RTPacket>> out;
  ASSERT_TRUE(parse<RTState_V3_5__5_1>(b.data(), out));
  auto& s = dynamic_cast<RTState_V3_5__5_1&>(*out.at(0));
  // 1.0 is stored as 3F F0 followed by six zero bytes. Reading the field as a double and
  // converting it would give 1 instead of this bit pattern.
  EXPECT_EQ(s.digital_inputs, 0x3FF0000000000000ULL);
  EXPECT_EQ(s.digital_outputs, 0x3FF0000000000000ULL);
}
