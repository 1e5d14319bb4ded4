// Each controller version's packets, read from the simulator's ports with a
// reader of this test's own and checked against the layout tables: lengths,
// and a sample of offsets whose values the control socket also reports.

#include <chrono>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "support.h"

using namespace sim_test;

namespace
{
// Lengths are in bytes and cover the whole packet or sub-package, its length field and type byte
// included, as they are compared with the lengths read off the wire.
struct Layout
{
  const char* version;
  size_t realtime;     // realtime packet length
  size_t robot_mode;   // robot mode data sub-package length
  size_t masterboard;  // masterboard sub-package length, without and with Euromap 67
  size_t masterboard_euromap;
};

// GoogleTest prints a failing parameter through this, so a failure names the version instead of
// dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const Layout& l)
{
  return out << l.version;
}

// The realtime length also selects which trailing fields RealtimePacketHasTheVersionsLayout reads,
// at its 812, 1044, 1060 and 1108 thresholds. Euromap 67 adds 12 bytes on 1.x (64 to 76) and 16 on
// the later versions (74 to 90, for example).
const Layout kLayouts[] = {
  { "1.5", 764, 29, 64, 76 },  { "1.7", 764, 29, 64, 76 },  { "1.8", 812, 29, 64, 76 },  { "3.0", 1044, 38, 72, 88 },
  { "3.1", 1044, 38, 72, 88 }, { "3.2", 1060, 38, 72, 88 }, { "3.3", 1060, 46, 74, 90 }, { "3.4", 1060, 46, 74, 90 },
  { "3.5", 1108, 47, 74, 90 }, { "5.1", 1108, 47, 74, 90 },
};

// Looks at the first character alone, which is enough while the major versions in the table have
// one digit.
bool isV1(const Layout& l)
{
  return l.version[0] == '1';
}

// The sub-packages of a state message: type -> (offset, length).
std::map<int, std::pair<size_t, size_t>> subPackages(const std::string& message)
{
  std::map<int, std::pair<size_t, size_t>> out;
  // Skips the message's own header, a 4-byte length and a 1-byte type.
  size_t at = 5;
  while (at + 5 <= message.size())
  {
    size_t len = u32(message, at);
    // A length below 5 cannot even hold the sub-package's header, and a length of 0 would keep the
    // loop at the same place for ever.
    if (len < 5 || at + len > message.size())
    {
      ADD_FAILURE() << "sub-package at " << at << " claims " << len << " bytes of " << message.size();
      break;
    }
    // The type byte follows the 4-byte length. A type that occurs twice keeps its last position.
    out[u8(message, at + 4)] = { at, len };
    at += len;
  }
  EXPECT_EQ(at, message.size()) << "sub-packages end exactly at the end of the message";
  return out;
}

// Opens a fresh connection, reads past `skip` packets and returns the next one. With skip = 1 on
// port 30002 that is the first state message, since the version message comes first on each
// connection.
std::string packetFrom(const std::string& address, int port, int skip = 0)
{
  int fd = connectTo(address, port);
  std::string p;
  for (int i = 0; i <= skip; ++i)
    EXPECT_TRUE(readPacket(fd, p)) << "packet " << i << " on " << port;
  close(fd);
  return p;
}

class LayoutTest : public ::testing::TestWithParam<Layout>
{
};
}  // namespace

TEST_P(LayoutTest, PrimaryPortSendsTheVersionMessageFirst)
{
  const Layout& l = GetParam();
  Sim sim(l.version, { "--quiet" });
  std::string p = packetFrom(sim.address(), 30001);
  // Stops here on a short packet, because the reads up to offset 15 would go past its end.
  ASSERT_GE(p.size(), 16u);
  EXPECT_EQ(u32(p, 0), p.size());
  EXPECT_EQ(u8(p, 4), 20) << "robot message";
  EXPECT_EQ(u8(p, 14), 3) << "version message";
  size_t n = u8(p, 15);
  // The name's length moves everything after it: with the 9 characters of "URControl" the major
  // version is at 25, the minor at 26 and the build date starts at 35.
  ASSERT_GE(p.size(), 26 + n);
  EXPECT_EQ(p.substr(16, n), "URControl");
  std::string version = std::to_string(u8(p, 16 + n)) + "." + std::to_string(u8(p, 17 + n));
  EXPECT_EQ(version, l.version);
  EXPECT_FALSE(p.substr(26 + n).empty()) << "a build date";

  // The secondary port starts with the same message, then sends state.
  std::string q = packetFrom(sim.address(), 30002);
  // Builds the expected message from p with bytes 5 to 12, the time stamp, taken from q, so that
  // the rest must match byte for byte.
  EXPECT_EQ(q, p.substr(0, 5) + q.substr(5, 8) + p.substr(13)) << "the same version message, its own time stamp";
}

TEST_P(LayoutTest, StateMessageHasTheVersionsSubPackageLayouts)
{
  const Layout& l = GetParam();
  Sim sim(l.version, { "--quiet" });
  std::string m = packetFrom(sim.address(), 30002, 1);
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(u32(m, 0), m.size());
  ASSERT_EQ(u8(m, 4), 16) << "robot state message";
  auto subs = subPackages(m);
  ASSERT_EQ(subs.count(0), 1u) << "robot mode data";
  ASSERT_EQ(subs.count(3), 1u) << "masterboard data";
  // A map counts each key as 0 or 1, so the sum is 3 only when all three kinds are there.
  EXPECT_EQ(subs.count(1) + subs.count(2) + subs.count(4), 3u)
      << "joint, tool and cartesian sub-packages (skipped kinds)";

  // Offsets below count from the start of the sub-package, so they include its 5-byte header.
  size_t rmd = subs[0].first;
  EXPECT_EQ(subs[0].second, l.robot_mode);
  EXPECT_EQ(u8(m, rmd + 13), 1) << "physical_robot_connected";
  EXPECT_EQ(u8(m, rmd + 15), 1) << "robot_power_on";
  EXPECT_EQ(u8(m, rmd + 16), 0) << "emergency_stopped";
  EXPECT_EQ(u8(m, rmd + 20), isV1(l) ? 0 : 7) << "robot_mode: running";
  // A double at offset 22 ends at 30, past the 29 bytes of the 1.x sub-package.
  if (!isV1(l))
  {
    EXPECT_EQ(u8(m, rmd + 21), 0) << "control_mode: position";
    EXPECT_DOUBLE_EQ(f64(m, rmd + 22), 1.0) << "target_speed_fraction: the slider at 100 %";
  }

  size_t mb = subs[3].first;
  EXPECT_EQ(subs[3].second, l.masterboard);
  auto io = sim.ok("io");
  // The digital outputs are 16 bits wide on 1.x and 32 bits later, and the fields after them sit 4
  // bytes further on in the later layouts: 29 becomes 33, 61 becomes 65.
  uint32_t out_bits = isV1(l) ? u16(m, mb + 7) : u32(m, mb + 9);
  EXPECT_NE(out_bits, 0u);
  // The space after the number keeps a value from matching the beginning of a longer one, as 12
  // would match 123.
  EXPECT_NE(io.find("digital_out=" + std::to_string(out_bits) + " "), std::string::npos) << io;
  EXPECT_DOUBLE_EQ(f64(m, mb + (isV1(l) ? 29 : 33)), 0.25) << "analog_output0";
  EXPECT_DOUBLE_EQ(f64(m, mb + (isV1(l) ? 37 : 41)), 0.625) << "analog_output1";
  EXPECT_EQ(u8(m, mb + (isV1(l) ? 61 : 65)), 1) << "safety state: normal";
  EXPECT_EQ(u8(m, mb + (isV1(l) ? 63 : 67)), 0) << "no Euromap 67 interface";
}

TEST_P(LayoutTest, EuromapInterfaceLengthensTheMasterboardSubPackage)
{
  const Layout& l = GetParam();
  Sim sim(l.version, { "--quiet", "--euromap" });
  std::string m = packetFrom(sim.address(), 30002, 1);
  auto subs = subPackages(m);
  ASSERT_EQ(subs.count(3), 1u);
  size_t mb = subs[3].first;
  EXPECT_EQ(subs[3].second, l.masterboard_euromap);
  EXPECT_EQ(u8(m, mb + (isV1(l) ? 63 : 67)), 1);
  // Both offsets lie beyond the sub-package's length without the interface (64 on 1.x, at most 74
  // later), so the voltage exists only in the longer form.
  if (isV1(l))
    EXPECT_EQ(u16(m, mb + 72), 24) << "Euromap voltage, a 16-bit integer on 1.x";
  else
    EXPECT_FLOAT_EQ(f32(m, mb + 76), 24.0f) << "Euromap voltage, a float on 3.x";
}

TEST_P(LayoutTest, RealtimePacketHasTheVersionsLayout)
{
  const Layout& l = GetParam();
  Sim sim(l.version, { "--quiet" });
  std::string p = packetFrom(sim.address(), 30003);
  ASSERT_EQ(p.size(), l.realtime);
  EXPECT_EQ(u32(p, 0), l.realtime);

  // Asked for after the packet was read, so the exact comparisons below rely on the arm standing
  // still in between.
  std::vector<double> actual = sim.numbers("joints"), target = sim.numbers("targets");
  ASSERT_EQ(actual.size(), 6u);
  ASSERT_EQ(target.size(), 6u);
  // The arrays of six doubles take 48 bytes each and start at 12, after the length and the time:
  // 252 is 12 + 5 * 48, and 300 is one array further.
  for (size_t j = 0; j < 6; ++j)
  {
    EXPECT_EQ(f64(p, 12 + 8 * j), target[j]) << "q_target " << j;
    EXPECT_EQ(f64(p, 252 + 8 * j), actual[j]) << "q_actual " << j;
    EXPECT_NE(actual[j], target[j]) << "actual and target positions are told apart";
    EXPECT_EQ(f64(p, 300 + 8 * j), 0.0) << "qd_actual of an arm at rest";
  }
  // The third of six doubles, hence 16 bytes in; the expected value is -4.905 - 2.0 = -6.905.
  EXPECT_DOUBLE_EQ(f64(p, 540 + 16), -9.81 * 0.5 - 2.0) << "tcp_force z with the 0.5 kg payload";
  EXPECT_DOUBLE_EQ(f64(p, 692), 31.25) << "motor temperature of the base";
  EXPECT_DOUBLE_EQ(f64(p, 692 + 40), 31.25 + 5 * 0.75) << "motor temperature of wrist 3";
  EXPECT_EQ(f64(p, 756), isV1(l) ? 0.0 : 7.0) << "robot_mode";
  std::string io = sim.ok("io");
  EXPECT_NE(io.find("digital_in=" + std::to_string(u64(p, 684)) + " "), std::string::npos)
      << "digital inputs as a 64-bit integer: " << io;

  // The tool pose is where the cartesian info of the state message says.
  std::string m = packetFrom(sim.address(), 30002, 1);
  auto subs = subPackages(m);
  ASSERT_EQ(subs.count(4), 1u);
  // On 1.x the tool pose directly follows the six doubles of tcp_force, 540 + 48 = 588.
  size_t tool = isV1(l) ? 588 : 444;
  for (size_t k = 0; k < 6; ++k)
    EXPECT_EQ(f64(p, tool + 8 * k), f64(m, subs[4].first + 5 + 8 * k)) << "tool_vector_actual " << k;

  // Longer layouts append to shorter ones, so each threshold is the length of the first layout
  // that has the fields: six joint modes from 764 end exactly at 812.
  if (l.realtime >= 812)
  {
    for (size_t j = 0; j < 6; ++j)
      EXPECT_EQ(f64(p, 764 + 8 * j), 253.0) << "joint_modes: running";
  }
  if (l.realtime >= 1044)
  {
    EXPECT_EQ(f64(p, 812), 1.0) << "safety_mode: normal";
    EXPECT_DOUBLE_EQ(f64(p, 940), 1.0) << "speed_scaling: full speed";
    EXPECT_DOUBLE_EQ(f64(p, 972), 48.125) << "v_main";
    EXPECT_DOUBLE_EQ(f64(p, 996), 47.625) << "v_actual of the base";
    EXPECT_DOUBLE_EQ(f64(p, 1036), 47.625 - 5 * 0.125) << "v_actual of wrist 3";
    double gravity = 0;
    // Sums the squares of the three axes, so the check holds whatever way the tool points.
    for (size_t k = 0; k < 3; ++k)
      gravity += f64(p, 868 + 8 * k) * f64(p, 868 + 8 * k);
    EXPECT_NEAR(std::sqrt(gravity), 9.81, 1e-9) << "tool accelerometer at rest";
  }
  if (l.realtime >= 1060)
  {
    EXPECT_NE(io.find("digital_out=" + std::to_string(u64(p, 1044)) + " "), std::string::npos) << io;
    EXPECT_EQ(f64(p, 1052), 1.0) << "program_state: no program";
  }
  if (l.realtime >= 1108)
  {
    const double shoulder[3] = { 0.0, 0.0, 0.089159 };
    double r = 0;
    for (size_t k = 0; k < 3; ++k)
      r += std::pow(f64(p, 1060 + 8 * k) - shoulder[k], 2);
    // Compares the distance alone, which is the same in any pose of the arm.
    EXPECT_NEAR(std::sqrt(r), 0.425, 1e-9) << "elbow_position: an upper arm's length from the shoulder";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, LayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           // GoogleTest does not accept a dot in a test name, so "V3.5" becomes
                           // "V3_5"; index 2 is the dot as long as the major version has one
                           // digit.
                           std::string name = std::string("V") + info.param.version;
                           name[2] = '_';
                           return name;
                         });

namespace
{
// The last joint's actual current: i_actual begins after the length, the
// time and seven arrays of six doubles, in every layout.
constexpr size_t kLastActualCurrent = 4 + 8 + 7 * 48 + 5 * 8;

// Seconds since the clock's epoch rather than an interval, because they are compared with the
// simulator's write times, which must come from the same clock.
double monotonicNow()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class TaggedRealtimeTest : public ::testing::TestWithParam<const char*>
{
};
}  // namespace

// With --tag-realtime each packet carries the next sequence number, and the
// simulator records when it wrote each one: in order, and never after the
// client had it.
TEST_P(TaggedRealtimeTest, PacketsCarryTheirSequenceNumberAndTheirWriteTime)
{
  Sim sim(GetParam(), { "--quiet", "--tag-realtime" });
  int fd = connectTo(sim.address(), 30003);
  std::map<uint64_t, double> received;  // tag -> time the client had the whole packet
  double previous = 0;
  for (int i = 0; i < 5; ++i)
  {
    std::string p;
    ASSERT_TRUE(readPacket(fd, p)) << "packet " << i;
    double tag = f64(p, kLastActualCurrent);
    EXPECT_EQ(tag, std::floor(tag)) << "a whole number";
    EXPECT_GE(tag, 1.0);
    // The first tag may be any whole number from 1 up; from then on each must be exactly one more,
    // so a lost or repeated packet fails.
    if (i > 0)
    {
      EXPECT_EQ(tag, previous + 1) << "packet " << i << " follows the one before";
    }
    previous = tag;
    // Taken once the whole packet is in, so it is an upper bound for the time of the write.
    received[static_cast<uint64_t>(tag)] = monotonicNow();
  }
  close(fd);

  std::map<uint64_t, double> written;
  // The record of a write may show up after its packet has arrived, so this polls until the
  // highest tag received is listed.
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& l : sim.lines("realtime-writes"))
        {
          auto v = numbersOf(l, 0);
          // A line holds the write time first and the tag second; lines with another count of
          // numbers are passed over.
          if (v.size() == 2)
            written[static_cast<uint64_t>(v[1])] = v[0];
        }
        return written.count(received.rbegin()->first) == 1;
      },
      "the write of the last packet received is recorded"));
  double last_write = 0;
  // The map runs in ascending order of tag, so last_write belongs to the packet sent just before.
  for (const auto& [tag, t] : received)
  {
    // Must come before written[tag], which would insert a time of 0 for a missing tag and pass the
    // next check.
    ASSERT_EQ(written.count(tag), 1u) << "tag " << tag;
    EXPECT_LE(written[tag], t) << "tag " << tag << " written before it arrived";
    // Packets that queued up behind a slow send go out in one send, with one time.
    EXPECT_GE(written[tag], last_write) << "tag " << tag << " written no earlier than the one before";
    last_write = written[tag];
  }
}

// Without the option packets are the controller's own: nothing counts in the
// current and no write is recorded.
TEST(UntaggedRealtimeTest, PacketsKeepTheCurrentAndNoWriteIsRecorded)
{
  Sim sim("3.5", { "--quiet" });
  int fd = connectTo(sim.address(), 30003);
  std::string first, second;
  ASSERT_TRUE(readPacket(fd, first));
  ASSERT_TRUE(readPacket(fd, second));
  close(fd);
  // A sequence number in this field would make two consecutive packets differ.
  EXPECT_EQ(f64(first, kLastActualCurrent), f64(second, kLastActualCurrent)) << "an arm at rest draws a steady current";
  EXPECT_TRUE(sim.lines("realtime-writes").empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, TaggedRealtimeTest, ::testing::Values("1.8", "3.5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = std::string("V") + info.param;
                           name[2] = '_';
                           return name;
                         });
