#include "controller_faults.h"

#include <stdexcept>

#include "private_network.h"

namespace tessera_test
{
namespace
{
constexpr int kAborted = 4;
// Robot modes of a 3.x arm.
constexpr int RUNNING_MODE = 7;
constexpr int IDLE_MODE = 5;

const std::string RECONNECTING_1S = "Failed to read from stream, reconnecting in 1 seconds...";
// A goal ended because the realtime data stopped coming.
const std::string STALE_REALTIME = "Robot state is stale: the latest realtime packet is ";

// Noise between two packets: its first four bytes read as a length of
// 1195463234, which no controller packet has.
std::vector<uint8_t> noise()
{
  std::vector<uint8_t> bytes = { 'G', 'A', 'R', 'B', 'A', 'G', 'E', '!' };
  for (int i = 0; i < 56; ++i)
    bytes.push_back(static_cast<uint8_t>(0xA5 ^ (i * 37)));
  return bytes;
}

// A well-framed packet of 16 bytes whose body is noise: no realtime layout is
// that short, and 0x63 is no state message type.
std::vector<uint8_t> framedNoise()
{
  return { 0x00, 0x00, 0x00, 0x10, 0x63, 0x5A, 0xC3, 0x3C, 0x99, 0x0F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x9A };
}

std::function<void(Simulator&)> cut(int port)
{
  // 20 bytes: past the length field, well short of any packet's end.
  return [port](Simulator& sim) { sim.cutNextPacket(port, 20); };
}

std::function<void(Simulator&)> malformed(int port, const std::string& kind)
{
  return [port, kind](Simulator& sim) { sim.sendMalformed(port, kind); };
}

std::function<void(Simulator&)> raw(int port, std::vector<uint8_t> (*bytes)())
{
  return [port, bytes](Simulator& sim) { sim.sendRaw(port, bytes()); };
}

// GCC 12, optimising, takes the strings of the table's nested GoalEnd rows
// for uninitialised where they are moved (a false warning of its own, which
// clang and an unoptimised build do not give); the table is plain data.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::vector<ControllerFault> makeFaults()
{
  const int primary = Simulator::kPrimaryPort, state = Simulator::kSecondaryPort, rt = Simulator::kRealtimePort;
  const std::string above_limit = "is above the 65536 bytes of any controller packet, dropping the connection";
  const std::string oversized = "Packet size 5000 is larger than buffer 4096, discarding.";
  const std::string below_field = "Packet size 2 is below the 4 bytes of its own length field, dropping the connection";

  std::vector<ControllerFault> faults;
  auto add = [&faults](ControllerFault f, SoakDraw soak = {}) {
    f.soak = soak;
    faults.push_back(std::move(f));
  };

  // A table: one row per fault, its fields in the order of ControllerFault.
  // clang-format off
  // Connections lost mid-packet, and a controller away for a while.
  add({ "PrimaryCutMidVersion", FaultTime::BeforeStart, cut(primary), {}, 0, 1, RECONNECTING_1S });
  add({ "StateCutMidPacket", FaultTime::Streaming, cut(state), {}, 0, 1, RECONNECTING_1S, -1, {}, { state } }, { 3 });
  add({ "RealtimeCutMidPacket", FaultTime::Streaming, cut(rt), {}, 0, 1, RECONNECTING_1S, -1, {}, { rt } }, { 3 });
  add({ "AllPortsRefusedFor10s", FaultTime::Streaming,
        [=](Simulator& sim) {
          for (int port : { primary, state, rt })
            sim.refusePort(port, 10.0);
        },
        {}, 10.0,
        // Attempts after 1, 3, 5, 7 and 9 s are refused ("Failed to connect to <address>:<port>, ...", the
        // pause at its ceiling of 2 s said once); the one after 11 s gets through.
        2, ", reconnecting in 2 seconds...", -1, {},
        // The primary port is read at start-up only.
        { state, rt } },
      // Rarer than the others: each one keeps the node away for some 15 s.
      { 1 });

  // Bytes that are no packet of the controller's. A packet too long for the
  // buffer is skipped on the same connection.
  add({ "RealtimeOversized", FaultTime::Streaming, malformed(rt, "oversized"), {}, 0, 1, oversized }, { 1 });
  add({ "StateOversized", FaultTime::Streaming, malformed(state, "oversized"), {}, 0, 1, oversized }, { 1 });
  // Framing is lost: only a new connection starts on a packet boundary again.
  add({ "RealtimeNoise", FaultTime::Streaming, raw(rt, noise), {}, 0, 1, above_limit, -1, {}, { rt } }, { 1 });
  add({ "StateNoise", FaultTime::Streaming, raw(state, noise), {}, 0, 1, above_limit, -1, {}, { state } }, { 1 });
  add({ "RealtimeLengthBelow4", FaultTime::Streaming, malformed(rt, "tiny-length"), {}, 0, 1, below_field, -1, {},
        { rt } },
      { 1 });
  add({ "StateLengthBelow4", FaultTime::Streaming, malformed(state, "tiny-length"), {}, 0, 1, below_field, -1, {},
        { state } },
      { 1 });
  add({ "StateFramedNoise", FaultTime::Streaming, raw(state, framedNoise), {}, 0, 0,
        "Invalid state message type recieved: 99" },
      { 1 });
  // A realtime packet the parser refuses ends the pipeline, and with it the node.
  add({ "RealtimeFramedNoise", FaultTime::Streaming, raw(rt, framedNoise), {}, 0, 0,
        "Shutting down on stopped pipeline RTPacket", 1 });
  add({ "TextBeforeVersion", FaultTime::BeforeStart, [](Simulator& sim) { sim.primaryFirstText(true); }, {}, 0, 0,
        "No version message received, init failed!", 1 });

  // The robot program and the robot's safety system.
  add({ "ProgramNeverConnects", FaultTime::BeforeGoal, [](Simulator& sim) { sim.ignorePrograms(true); },
        [](Simulator& sim) { sim.ignorePrograms(false); }, 0, 0, "Failed to start trajectory follower!", -1,
        { kAborted, -100, "Robot connection could not be established" } },
      { 2, 2.0, 15.0 });
  add({ "ReverseConnectionDropped", FaultTime::MidGoal, [](Simulator& sim) { sim.dropReverseConnection(); }, {}, 0,
        0, "Trajectory failed", -1, { kAborted, -100, "Connection to robot was lost: ", true } },
      { 3 });
  add({ "EmergencyStop", FaultTime::MidGoal, [](Simulator& sim) { sim.setEmergencyStop(true); },
        [](Simulator& sim) { sim.setEmergencyStop(false); }, 0, 0, "Trajectory interrupted", -1,
        { kAborted, -100, "Robot safety stop: emergency stop" } },
      { 3, 0.2, 3.0 });
  add({ "ProtectiveStop", FaultTime::MidGoal, [](Simulator& sim) { sim.setProtectiveStop(true); },
        [](Simulator& sim) { sim.setProtectiveStop(false); }, 0, 0, "Trajectory interrupted", -1,
        { kAborted, -100, "Robot safety stop: protective stop" } },
      { 3, 0.2, 3.0 });
  // The arm idle (powered, brakes on) is no running robot either.
  add({ "RobotIdle", FaultTime::MidGoal, [](Simulator& sim) { sim.setRobotMode(IDLE_MODE); },
        [](Simulator& sim) { sim.setRobotMode(RUNNING_MODE); }, 0, 0, "Trajectory interrupted", -1,
        { kAborted, -100, "Robot safety stop: the robot left its running mode" } },
      { 1, 0.2, 3.0 });
  // The robot program ended on the controller, not by the node.
  add({ "ProgramHalted", FaultTime::MidGoal, [](Simulator& sim) { sim.stopProgram(); }, {}, 0, 0,
        "Trajectory failed", -1, { kAborted, -100, "Connection to robot was lost: ", true } },
      { 2 });
  // The next goal's robot connection ends after 20 setpoints (a goal of
  // 0.5 s gets more); once is all: the countdown ends the fault.
  add({ "ReverseConnectionDroppedAfter20Setpoints", FaultTime::BeforeGoal,
        [](Simulator& sim) { sim.dropReverseAfter(20); }, {}, 0, 0, "Trajectory failed", -1,
        { kAborted, -100, "Connection to robot was lost: ", true } },
      { 2 });

  // A controller that keeps its connections open and sends nothing: the node
  // notices the silence within its receive time-out (1 s), drops the
  // connection and reconnects after its pause. Cleared at once after the
  // line: the pause in progress then is 1 s.
  const std::string silent = "Nothing received from ";
  auto stall = [](int port) { return [port](Simulator& sim) { sim.stallPort(port, 600.0); }; };
  auto unstall = [](int port) { return [port](Simulator& sim) { sim.stallPort(port, 0.0); }; };
  add({ "RealtimeStalled", FaultTime::Streaming, stall(rt), unstall(rt), 0, 1, silent, -1, {}, { rt }, {}, 2.0 },
      { 2, 1.0, 4.0 });
  add({ "StateStalled", FaultTime::Streaming, stall(state), unstall(state), 0, 1, silent, -1, {}, { state }, {}, 2.0 },
      { 2, 1.0, 4.0 });
  // Accepted on 30001, nothing sent: start-up says what it waits for and waits on.
  add({ "PrimaryStalledAtStart", FaultTime::BeforeStart, stall(primary), unstall(primary), 0, 1,
        "Still waiting for the controller's version message on" });

  // The network itself, in the test's own namespace: the loopback link down
  // (a pulled cable: silence, no end of stream, and no route for a new
  // connection), or every packet to and from the controller dropped (a link
  // that loses everything: connection attempts get no answer). The test
  // asks the simulator nothing while the link is down.
  auto link = [](bool up) { return [up](Simulator&) { setLoopbackUp(up); }; };
  auto dropping = [](bool on) { return [on](Simulator& sim) { dropTrafficOf(sim.address(), on); }; };
  ControllerFault link_down{ "LinkDown", FaultTime::Streaming, link(false), link(true),
                             // Silent at 1 s, attempts after 2 s and 4 s find no route; the one after 8 s gets through.
                             5.0, 4, silent, -1, {}, { state, rt } };
  link_down.logged_within = 2.0;
  link_down.private_network = true;
  add(link_down, { 1, 2.0, 6.0 });
  // Mid-goal, the streams to the controller go silent with the robot
  // connection, and are made anew too. The realtime data is old after
  // 0.1 s, long before the links' receive time-out: the goal ends on that,
  // and the fault holds until the streams have been found silent.
  ControllerFault link_down_mid_goal{ "LinkDownMidGoal", FaultTime::MidGoal, link(false), link(true), 0, 0,
                                      silent, -1, { kAborted, -100, STALE_REALTIME, true }, { state, rt } };
  link_down_mid_goal.logged_within = 2.0;
  link_down_mid_goal.private_network = true;
  add(link_down_mid_goal, { 1, 2.0, 4.0 });
  // The first connection attempt of start-up (this host's address on 30003)
  // gets no answer, and says so when the connect time-out (3 s) ends it.
  ControllerFault dropped_at_start{ "PacketsDroppedAtStart", FaultTime::BeforeStart, dropping(true), dropping(false), 0,
                                    1, "Connection timed out (no answer within 3.0 s)" };
  dropped_at_start.logged_within = 3.0 + 3.0;  // the node's own start-up, then the time-out
  dropped_at_start.private_network = true;
  add(dropped_at_start);
  ControllerFault dropped_mid_goal{ "PacketsDroppedMidGoal", FaultTime::MidGoal, dropping(true), dropping(false), 0, 0,
                                    silent, -1, { kAborted, -100, STALE_REALTIME, true }, { state, rt } };
  dropped_mid_goal.logged_within = 2.0;
  dropped_mid_goal.private_network = true;
  add(dropped_mid_goal, { 1, 2.0, 4.0 });
  // clang-format on
  return faults;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}  // namespace

const std::vector<ControllerFault>& controllerFaults()
{
  static const std::vector<ControllerFault> faults = makeFaults();
  return faults;
}

const ControllerFault& controllerFault(const std::string& name)
{
  for (const auto& f : controllerFaults())
    if (f.name == name)
      return f;
  throw std::out_of_range("no controller fault named '" + name + "'");
}
}  // namespace tessera_test
