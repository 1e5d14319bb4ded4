// The version factory against a simulated controller on a loopback address:
// every row of the version table, its log lines, and the exits.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "peer.h"
#include "tessera/ur/factory.h"
#include "tessera/ur/rt_parser.h"
#include "tessera/ur/state_parser.h"
#include "version_packet.h"

using fixture::versionPacket;
using tessera_test::LogCapture;
using tessera_test::Peer;

namespace
{
// The primary port of a controller that sends `packet` to its first client.
class Controller
{
public:
  // Members are initialised in the order they are declared, so the peer exists before the thread
  // that uses it starts. The lambda keeps its own copy of the packet, because the parameter is
  // gone once the constructor returns.
  explicit Controller(std::vector<uint8_t> packet)
    : address(tessera_test::freeLoopbackAddress()), peer_(address, 30001), thread_([this, packet] {
      // If nobody connects, the thread ends after 20 seconds and closed_by_client_ stays false, so
      // the test fails instead of hanging.
      if (!peer_.accept(std::chrono::seconds(20)))
        return;
      peer_.send(packet);
      closed_by_client_ = peer_.clientClosed(std::chrono::seconds(20));
    })
  {
  }
  ~Controller()
  {
    // Destroying a std::thread that is still joinable terminates the program. closedByClient() may
    // have joined it already, hence the check.
    if (thread_.joinable())
      thread_.join();
  }

  // The factory disconnected after reading the version.
  bool closedByClient()
  {
    // Joining first makes the result final: the thread stores it as its last step. The call can
    // therefore block until the client disconnects or the waits in the thread run out.
    if (thread_.joinable())
      thread_.join();
    return closed_by_client_;
  }

  const std::string address;

private:
  Peer peer_;
  std::atomic<bool> closed_by_client_{ false };
  // Declared last so that it starts after the members it uses are ready and is destroyed before
  // them.
  std::thread thread_;
};

using RT1_6 = URRTStateParser<RTState_V1_6__7>;
using RT1_8 = URRTStateParser<RTState_V1_8>;
using RT3_0 = URRTStateParser<RTState_V3_0__1>;
using RT3_2 = URRTStateParser<RTState_V3_2__3>;
using RT3_5 = URRTStateParser<RTState_V3_5__5_1>;
using State1 = URStateParser<RobotModeData_V1_X, MasterBoardData_V1_X>;
using State3_0 = URStateParser<RobotModeData_V3_0__1, MasterBoardData_V3_0__1>;
using State3_3 = URStateParser<RobotModeData_V3_2, MasterBoardData_V3_2>;
using State3_5 = URStateParser<RobotModeData_V3_5, MasterBoardData_V3_2>;

// One controller version and what the factory must make of it: the concrete classes of the two
// parsers and the commander, and the answer of isVersion3().
struct Row
{
  int major, minor;
  // std::type_index can be copied and compared, unlike std::type_info, so rows can be stored as
  // test parameters.
  std::type_index rt, state, commander;
  bool version3;
};

std::string versionName(int major, int minor)
{
  return std::to_string(major) + "." + std::to_string(minor);
}

// Empty on purpose: it only brings the Row to the TEST_P body through GetParam().
class VersionTableTest : public ::testing::TestWithParam<Row>
{
};

// A dot is not allowed in a GoogleTest name, so 3.15 becomes V3_15. The names must also be unique,
// which holds as long as no version is listed twice.
std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
  return "V" + std::to_string(info.param.major) + "_" + std::to_string(info.param.minor);
}

const std::type_index V1 = typeid(URCommander_V1_X), V3_1__2 = typeid(URCommander_V3_1__2),
                      V3_3 = typeid(URCommander_V3_3);
}  // namespace

TEST_P(VersionTableTest, BuildsTheObjectsOfTheVersion)
{
  const Row& row = GetParam();
  // The packet takes each version number as one byte, so 255.255 in the table is the largest
  // version it can express.
  Controller controller(versionPacket("URControl", static_cast<uint8_t>(row.major), static_cast<uint8_t>(row.minor),
                                      4321, "21-01-2020, 12:00:00"));
  // Has to come before the factory, or the version lines checked below would be missed.
  LogCapture log;
  // The constructor does the waiting: it connects to the controller's thread and returns once the
  // version has been read.
  URFactory factory(controller.address);

  // The simulated controller serves only port 30001; this stream is just something for
  // getCommander to take. It is declared before the commander and so outlives it.
  URStream stream(controller.address, 30003);
  auto rt = factory.getRTParser();
  auto state = factory.getStateParser();
  auto commander = factory.getCommander(stream);
  // Through references: the classes the pointers hold, not the pointers.
  const auto& rt_parser = *rt;
  const auto& state_parser = *state;
  const auto& made_commander = *commander;
  // typeid applied to a reference to a polymorphic object gives the class of the object itself, so
  // the parser for 1.8 is told apart from the one for 1.7 although both come from the same getter.
  EXPECT_EQ(std::type_index(typeid(rt_parser)), row.rt);
  EXPECT_EQ(std::type_index(typeid(state_parser)), row.state);
  EXPECT_EQ(std::type_index(typeid(made_commander)), row.commander);
  // The IO checks speak of the controller's own generation; e-series and
  // later arms carry heavier payloads.
  EXPECT_EQ(commander->limits().generation, std::to_string(row.major) + ".x");
  EXPECT_EQ(commander->limits().max_payload, row.major >= 5 ? 35.0 : 10.0);
  EXPECT_EQ(factory.isVersion3(), row.version3);

  // Searching for "onnect" drops the connection messages whether the word starts with a capital or
  // not. What remains must be exactly these four lines in this order.
  std::vector<std::string> info;
  for (const auto& l : log.lines())
    if (l.level == ros::console::levels::Info && l.text.find("onnect") == std::string::npos)
      info.push_back(l.text);
  EXPECT_EQ(info, (std::vector<std::string>{ "Got VersionMessage:", "project name: URControl",
                                             "version: " + versionName(row.major, row.minor) + ".4321",
                                             "build date: 21-01-2020, 12:00:00" }));
  // The factory is still alive at this point, so a closed connection is its own doing and not that
  // of its destructor.
  EXPECT_TRUE(controller.closedByClient()) << "no connection is kept after the version is known";
}

// The rows sit on both sides of each change: 1.7 and 1.8, 3.1 and 3.2, 3.2 and 3.3, 3.4 and 3.5.
// When a layout is added, add the versions on either side of it.
INSTANTIATE_TEST_SUITE_P(EveryRow, VersionTableTest,
                         ::testing::Values(
                             // 1.x: the realtime layout changes at 1.8; versions below 1.6 get the 1.6 layout.
                             Row{ 1, 0, typeid(RT1_6), typeid(State1), V1, false },
                             Row{ 1, 5, typeid(RT1_6), typeid(State1), V1, false },
                             Row{ 1, 7, typeid(RT1_6), typeid(State1), V1, false },
                             Row{ 1, 8, typeid(RT1_8), typeid(State1), V1, false },
                             Row{ 1, 9, typeid(RT1_8), typeid(State1), V1, false },
                             // 3.x: 3.2 has the newer realtime layout but the older state layouts.
                             Row{ 3, 0, typeid(RT3_0), typeid(State3_0), V3_1__2, true },
                             Row{ 3, 1, typeid(RT3_0), typeid(State3_0), V3_1__2, true },
                             Row{ 3, 2, typeid(RT3_2), typeid(State3_0), V3_1__2, true },
                             Row{ 3, 3, typeid(RT3_2), typeid(State3_3), V3_3, true },
                             Row{ 3, 4, typeid(RT3_2), typeid(State3_3), V3_3, true },
                             Row{ 3, 5, typeid(RT3_5), typeid(State3_5), V3_3, true },
                             Row{ 3, 15, typeid(RT3_5), typeid(State3_5), V3_3, true },
                             // Other majors: the newest layouts; the commander follows the minor version only.
                             Row{ 5, 1, typeid(RT3_5), typeid(State3_5), V3_1__2, false },
                             Row{ 5, 9, typeid(RT3_5), typeid(State3_5), V3_3, false },
                             Row{ 2, 3, typeid(RT3_5), typeid(State3_5), V3_3, false },
                             Row{ 0, 1, typeid(RT3_5), typeid(State3_5), V3_1__2, false },
                             Row{ 255, 255, typeid(RT3_5), typeid(State3_5), V3_3, false }),
                         rowName);

TEST(FactoryExitTest, EndsTheProcessWithoutAUsableVersion)
{
  struct Case
  {
    std::string what;
    std::vector<uint8_t> first_packet;
  };
  const auto version = versionPacket("URControl", 3, 5, 1, "date");
  const Case cases[] = {
    { "a text message first", versionPacket("hello", 3, 5, 1, "", 0) },
    { "a state message first", versionPacket("URControl", 3, 5, 1, "", 3, 16) },
    { "version 0.0", versionPacket("URControl", 0, 0, 1, "date") },
    { "a truncated version message", std::vector<uint8_t>(version.begin(), version.begin() + 30) },
  };
  // In the fast style the child process is forked at EXPECT_EXIT and does not run the test again
  // from the top. Its factory connects to the controller whose thread keeps running in the parent.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto packet = c.first_packet;
    // Writes the packet's real size into its first four bytes, highest byte first. The truncated
    // message thus announces 30 bytes and sends 30, so it arrives as a complete packet that is too
    // short for a version. Only the last byte is filled in, so a packet here may have at most 255
    // bytes.
    packet[0] = 0, packet[1] = 0, packet[2] = 0, packet[3] = static_cast<uint8_t>(packet.size());
    Controller controller(packet);
    // Constructing the factory is the whole statement, as the exit happens inside the constructor.
    // The text is looked for in the child's standard error.
    EXPECT_EXIT(URFactory factory(controller.address), ::testing::ExitedWithCode(1),
                "No version message received, init failed!");
  }
}
