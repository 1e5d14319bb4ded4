// The node's own decoding against the simulator's own encoding, for every
// controller version: two independent implementations of the layout tables
// must agree, field by field, on what the control socket reports.

#include <gtest/gtest.h>

#include "simulator.h"
#include "tessera/bin_parser.h"
#include "tessera/ur/factory.h"
#include "tessera/ur/master_board.h"
#include "tessera/ur/robot_mode.h"
#include "tessera/ur/rt_state.h"
#include "tessera/ur/stream.h"

using tessera_test::Simulator;
using tessera_test::SimulatorOptions;

namespace
{
// Reads from a running simulator through the node's own stream, parser and packet classes, and
// compares the result with what the simulator object says about itself. At the end of that path
// stand two capturing consumers: consumeWith() reaches the overload for the packet's class, which
// hands the fields to a helper common to the versions. The test runs once per table row, takes one
// realtime packet first, then reads the secondary port until master board data has come, and uses
// one buffer for both.
struct RtCapture : URRTPacketConsumer
{
  bool consume(RTState_V1_6__7& s) override
  {
    return take("V1_6__7", s);
  }
  bool consume(RTState_V1_8& s) override
  {
    return take("V1_8", s);
  }
  bool consume(RTState_V3_0__1& s) override
  {
    return take("V3_0__1", s);
  }
  bool consume(RTState_V3_2__3& s) override
  {
    // take() sees only the RTShared part of the packet, so a field of the version's own class has
    // to be saved before the call.
    digital_outputs = s.digital_outputs;
    return take("V3_2__3", s);
  }
  bool consume(RTState_V3_5__5_1& s) override
  {
    digital_outputs = s.digital_outputs;
    return take("V3_5__5_1", s);
  }
  bool take(const char* k, RTShared& s)
  {
    kind = k;
    shared = s;
    return true;
  }
  std::string kind;
  RTShared shared;
  uint64_t digital_outputs = 0;
};

struct StateCapture : URStatePacketConsumer
{
  bool consume(MasterBoardData_V1_X& d) override
  {
    // The helper knows only the shared base class, so the version's own bitset goes along as a
    // plain number, bit n of the set being bit n of the number.
    return board(d.digital_output_bits.to_ulong(), d);
  }
  bool consume(MasterBoardData_V3_0__1& d) override
  {
    return board(d.digital_output_bits.to_ulong(), d);
  }
  bool consume(MasterBoardData_V3_2& d) override
  {
    return board(d.digital_output_bits.to_ulong(), d);
  }
  bool consume(RobotModeData_V1_X& d) override
  {
    return mode(static_cast<int>(d.robot_mode), d);
  }
  bool consume(RobotModeData_V3_0__1& d) override
  {
    return mode(static_cast<int>(d.robot_mode), d);
  }
  bool consume(RobotModeData_V3_2& d) override
  {
    return mode(static_cast<int>(d.robot_mode), d);
  }
  bool board(unsigned long bits, SharedMasterBoardData& d)
  {
    digital_out = bits;
    analog_out0 = d.analog_output0;
    boards++;
    return true;
  }
  bool mode(int m, SharedRobotModeData& d)
  {
    robot_mode = m;
    protective_stopped = d.protective_stopped;
    modes++;
    return true;
  }
  unsigned long digital_out = 0;
  double analog_out0 = 0;
  // No row expects -1, so a mode packet that never came cannot pass for mode 0, which the 1.x rows
  // do expect.
  int robot_mode = -1;
  bool protective_stopped = false;
  int boards = 0, modes = 0;
};

struct Row
{
  const char* version;
  const char* rt_class;
  int running_mode;
};

// Found by GoogleTest through the namespace of Row; a failing case is then printed with its
// version instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Row& r)
{
  return out << r.version;
}

class NodeReadsSimulatorTest : public ::testing::TestWithParam<Row>
{
};
}  // namespace

TEST_P(NodeReadsSimulatorTest, EveryPortDecodesToWhatTheSimulatorReports)
{
  const Row& row = GetParam();
  SimulatorOptions options;
  options.version = row.version;
  Simulator sim(options);
  // Set before either connection is made, so that the state read below carries it. The capture
  // starts out false, so only a decoded flag can satisfy the check.
  sim.setProtectiveStop(true);

  URFactory factory(sim.address());
  auto rt_parser = factory.getRTParser();
  auto state_parser = factory.getStateParser();
  std::vector<uint8_t> buf(4096);
  size_t total = 0;

  URStream rt(sim.address(), Simulator::kRealtimePort);
  ASSERT_TRUE(rt.connect());
  ASSERT_TRUE(rt.read(buf.data(), buf.size(), total));
  BinParser bp(buf.data(), total);
  std::vector<std::unique_ptr<RTPacket>> rt_packets;
  ASSERT_TRUE(rt_parser->parse(bp, rt_packets));
  ASSERT_EQ(rt_packets.size(), 1u);
  RtCapture rc;
  ASSERT_TRUE(rt_packets[0]->consumeWith(rc));
  // The name tells which overload ran, and so which layout the factory chose for this version.
  EXPECT_EQ(rc.kind, row.rt_class);
  tessera_test::SimJoints actual = sim.jointPositions(), target = sim.targetPositions();
  for (size_t j = 0; j < 6; ++j)
  {
    // Compared without a tolerance: the test sends no program that would move the arm between the
    // packet and the simulator's answer, and decoding must not change the value.
    EXPECT_EQ(rc.shared.q_actual[j], actual[j]) << "q_actual " << j;
    EXPECT_EQ(rc.shared.q_target[j], target[j]) << "q_target " << j;
  }
  EXPECT_EQ(rc.shared.robot_mode, row.running_mode);
  EXPECT_EQ(rc.shared.digital_inputs, sim.io().digital_in);
  // Only these two overloads fill digital_outputs; with the others it would still be the initial
  // 0.
  if (rc.kind == "V3_2__3" || rc.kind == "V3_5__5_1")
  {
    EXPECT_EQ(rc.digital_outputs, sim.digitalOutputs());
  }

  // 30002: the version message first (dropped silently), then state.
  URStream state(sim.address(), Simulator::kSecondaryPort);
  ASSERT_TRUE(state.connect());
  StateCapture sc;
  // A read may yield no packets at all, so up to five are tried. The loop stops after the message
  // that brought the master board data, and the inner loop still consumes the rest of that
  // message.
  for (int i = 0; i < 5 && sc.boards == 0; ++i)
  {
    ASSERT_TRUE(state.read(buf.data(), buf.size(), total));
    BinParser sp(buf.data(), total);
    std::vector<std::unique_ptr<StatePacket>> packets;
    ASSERT_TRUE(state_parser->parse(sp, packets)) << "packet " << i << " of " << total << " bytes";
    for (auto& p : packets)
      ASSERT_TRUE(p->consumeWith(sc));
  }
  // Two modes would mean that a state message without board data came before, and zero boards that
  // five reads were not enough.
  EXPECT_EQ(sc.modes, 1);
  EXPECT_EQ(sc.boards, 1);
  EXPECT_EQ(sc.robot_mode, row.running_mode);
  EXPECT_TRUE(sc.protective_stopped);
  EXPECT_EQ(sc.digital_out, sim.digitalOutputs());
  EXPECT_EQ(sc.analog_out0, sim.io().analog_out[0]);
}

// Where two versions share a class, as 3.2 and 3.3 do, both must arrive at the same overload.
INSTANTIATE_TEST_SUITE_P(Versions, NodeReadsSimulatorTest,
                         ::testing::Values(Row{ "1.7", "V1_6__7", 0 }, Row{ "1.8", "V1_8", 0 },
                                           Row{ "3.0", "V3_0__1", 7 }, Row{ "3.2", "V3_2__3", 7 },
                                           Row{ "3.3", "V3_2__3", 7 }, Row{ "3.5", "V3_5__5_1", 7 },
                                           Row{ "5.1", "V3_5__5_1", 7 }),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string n = std::string("V") + info.param.version;
                           // Test names may hold only letters, digits and underscores. "3.5" gives
                           // "V3.5", whose index 2 is the dot, hence "V3_5"; this needs a major
                           // version of one digit.
                           n[2] = '_';
                           return n;
                         });
