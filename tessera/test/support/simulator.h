#pragma once

// Client for tests of the controller simulator, tessera_sim: starts one
// simulator process on a loopback address of its own, waits until it serves
// its ports, and talks to its control socket.
//
//   tessera_test::Simulator sim;                  // 3.5 controller, 125 Hz
//   ... point the node at sim.address() ...
//   sim.setProtectiveStop(true);
//   EXPECT_EQ(sim.digitalOutputs() & (1u << 3), 1u << 3);
//   auto sp = sim.setpoints();                    // what the servo program received
//
// Every time stamp is CLOCK_MONOTONIC in seconds, the clock of
// std::chrono::steady_clock (see Simulator::now()), so tests can relate
// them to their own measurements.
//
// What the simulator does, in short (the README's "Simulator" section has
// the whole list of options and control commands):
// - 30001: the version message first (a text message before it with
//   primaryFirstText(true)), then state messages; 30002: the version message,
//   then state messages (robot mode, joint, tool, masterboard, cartesian info
//   sub-packages) at state_hz; 30003: realtime packets at rt_hz. Layouts are
//   those of the chosen controller version.
// - URScript received on 30001-30003 is recorded unit by unit (a def/sec
//   block or a single line; scripts()) and as raw text per connection
//   (received()). A "def" program or a single statement replaces the running
//   program, as on a real controller; "sec" programs run beside it. IO, flag,
//   tool-voltage and payload calls change the simulated IO (io()), in the
//   controller's dialect: a 1.x controller refuses set_standard_digital_out.
// - URScript is interpreted, the node's two trajectory programs as every
//   other: a program connects back from the simulator's own address to the
//   address and port it names, and the simulator records what it reads
//   (setpoints, waypoint answers), sends (waypoint requests), its brakes
//   (stopj), servoj executions, textmsg lines and program events. A unit
//   that does not compile for the controller's generation is refused with
//   its line and column ("refused: line 3, column 7: ..." in events()).
// - The arm moves as a servoing arm does: it tracks each servoj target a
//   little behind (about one servoj period while it follows a stream), at
//   most pi rad/s (base, shoulder, elbow) or 2 pi rad/s (wrists) and 40
//   rad/s^2, all joints scaled together so that it keeps its direction; it
//   never jumps. Positions and velocities in every stream come from that
//   motion. A far setpoint is approached at the joints' limits, not reached
//   in one servo period.
// - The servo program brakes (its stopj, recorded in brakes()) when a servoj
//   period passes without a new setpoint, from the speed the arm has, at
//   1 rad/s²: cut off at speed it coasts on (v²/2); easing into its last
//   setpoint it stops within a fraction of a milliradian of it. The brake
//   ends the program (its last line on the connection says so), as does a
//   keep-alive 0; it executes only a setpoint numbered above the last it
//   took. A program that ends by itself ends once the arm is at rest; the
//   end of any program brakes the arm at its joints' limits.
// - While emergency or protective stopped, or not in the running robot mode,
//   the arm does not move (motion commands are recorded, not executed) and
//   new programs are not started; a running program keeps its connection. A
//   stop halts the arm at once.
// - Knobs for the arm: stallArm(true) stops it where it is while the program
//   runs on and takes commands; setArmLag(s) makes it carry out every motion
//   command s seconds late (program ends and brakes included).
// - 29999 is the dashboard: a greeting line, then one answer line per
//   command line, in the commands of the version's generation, over the
//   power (POWER_OFF, POWER_ON, IDLE, RUNNING), protective-stop unlock
//   (after setProtectiveStopHold, 5 s by default) and loaded-program state
//   that the state stream reports; setDashboard closes or silences it, and
//   dashboardCommands() lists what it received.
// - The actual joint positions (jointPositions(), q_actual) differ from the
//   commanded ones (targetPositions(), q_target) by 1e-5 rad * (joint index
//   + 1), like a real arm's encoders; "--actual-offset 0" makes them equal.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "process.h"

namespace tessera_test
{
using SimJoints = std::array<double, 6>;

struct SimulatorOptions
{
  std::string version = "3.5";                  // controller version it reports, e.g. "1.8", "3.2", "5.1"
  std::string address = freeLoopbackAddress();  // its own 127.0.0.x
  int rt_hz = 125;                              // realtime packets per second (500 for e-series rates)
  int state_hz = 10;                            // state messages per second
  std::vector<std::string> extra_args;          // further command-line options, e.g. {"--euromap"}
};

struct SimSetpoint  // one 28-byte setpoint received by the servo program
{
  double t;
  SimJoints q;  // rad (the received integers divided by the program's MULT_jointstate)
  int32_t keepalive;
};
struct SimWaypointRequest  // a request line the low-bandwidth program sent
{
  double t;
  long number;
};
struct SimWaypointAnswer  // the numbers of one answer the low-bandwidth program read
{
  double t;
  std::vector<double> values;  // 14 for a proper answer: number, 6 positions, 6 velocities, time
};
struct SimPose  // a servoj target the program gave
{
  double t;
  SimJoints q;
};
struct SimBrake  // where the arm was when the program braked, and how fast it moved
{
  double t;
  SimJoints q;
  SimJoints qd;
};
struct SimEvent  // a program's life: "started", "connected to ...", "ended: keep-alive 0", ...
{
  double t;
  std::string program;
  std::string what;
};
struct SimText  // a textmsg() of a running program
{
  double t;
  std::string text;
};
struct SimScript  // one unit of URScript as received
{
  double t;
  int port;
  std::string text;
};
struct SimTaggedWrite  // a realtime packet of a simulator started with --tag-realtime, written to a client
{
  double t;      // just before the send that wrote its last byte
  uint64_t tag;  // its sequence number, also its last joint's actual current (joint_states effort[5])
};
struct SimDashboardCommand  // a line the dashboard server received
{
  double t;
  std::string command;
};
struct SimDelivery  // packets queued for one open connection of a port, and those it lost to a full backlog
{
  std::string peer;  // address:port of the client
  uint64_t queued = 0;
  uint64_t dropped = 0;
};
struct SimIo
{
  uint32_t digital_in = 0;  // masterboard numbering: 0-7 standard, 8-15 configurable, 16-17 tool (1.x: 0-9)
  uint32_t digital_out = 0;
  double analog_in[2] = {};
  double analog_out[2] = {};
  uint32_t flags = 0;  // set_flag bits
  int tool_voltage = 0;
  double payload = 0.0;  // kg
};

class Simulator
{
public:
  static constexpr int kPrimaryPort = 30001;
  static constexpr int kSecondaryPort = 30002;
  static constexpr int kRealtimePort = 30003;
  static constexpr int kControlPort = 30100;
  static constexpr int kDashboardPort = 29999;

  // Starts the simulator and waits (up to 10 s) until it serves its ports;
  // throws std::runtime_error with its output if it does not.
  explicit Simulator(SimulatorOptions options = SimulatorOptions());
  // Stops the process by its PID (SIGTERM, then SIGKILL).
  ~Simulator();

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::string& address() const
  {
    return options_.address;
  }
  const SimulatorOptions& options() const
  {
    return options_;
  }
  Process& process()
  {
    return *process_;
  }
  // CLOCK_MONOTONIC now, in seconds: the clock of every time stamp.
  static double now();

  // One control command; the whole reply: data lines beginning "- ", then a
  // line beginning "OK" or "ERR". An empty string if the simulator is gone.
  std::string command(const std::string& line);
  // A command that must succeed; the failure names the command and reply.
  ::testing::AssertionResult run(const std::string& line);

  // Controller state. Each adds a test failure if the command fails.
  void setEmergencyStop(bool on);
  void setProtectiveStop(bool on);
  void setRobotMode(int mode);    // 1.x: 0 running; 3.x: 7 running, 5 idle, 3 power off, ...
  void setControlMode(int mode);  // 0 position, 1 teach, 2 force, 3 torque
  void setDigitalInputs(uint32_t bits);
  void setAnalogInput(int pin, double value);
  // The operator's speed slider (0 to 1): the program's motions run at that
  // share of their speed, the streams report it as the speed scaling.
  void setSpeedSlider(double fraction);
  // The safety system's reduced mode: motions at half their speed.
  void setReducedMode(bool on);
  // An emergency or protective stop also ends the running program, its
  // connections with it, as a controller does.
  void stopEndsProgram(bool on);

  // Faults.
  void dropConnections(int port);             // ends every connection on the port
  void refusePort(int port, double seconds);  // ends them and refuses new ones for a while
  // Sends nothing on the port for a while (0: ends it); its connections stay
  // open and new ones are accepted, their greeting held back until the end.
  void stallPort(int port, double seconds);
  // Sends a faulty packet to every client of the port: "oversized" (optionally
  // with `length`), "tiny-length", "truncated", "long-subpackage",
  // "bad-subpackage", "program-state", "text".
  void sendMalformed(int port, const std::string& kind, int length = 0);
  void sendRaw(int port, const std::vector<uint8_t>& bytes);
  // The next packet on the port (to the clients there are, or the greeting of
  // the next one) stops after `bytes`, and those connections end mid-packet.
  void cutNextPacket(int port, size_t bytes);
  void primaryFirstText(bool on);        // 30001 sends a text message before the version
  void ignorePrograms(bool on);          // uploaded programs are recorded, never run
  bool dropReverseConnection();          // false when no program runs
  void dropReverseAfter(long messages);  // next program connection ends after n messages
  void setConnectDelay(double seconds);  // programs connect back this long after they start
  void stallArm(bool on);                // the arm stands still, its program runs on
  void setArmLag(double seconds);        // the arm moves this long after it is commanded (0 to 60, 0: off)
  void stopProgram();
  // The dashboard port: "open", "closed" (connections refused, as without a
  // dashboard) or "silent" (greets, reads, never answers).
  void setDashboard(const std::string& mode);
  void setProtectiveStopHold(double seconds);  // how long a protective stop lasts before it can be unlocked
  void clear();                                // forget every record

  // State queries.
  SimJoints jointPositions();   // actual (q_actual)
  SimJoints targetPositions();  // the controller's target (q_target): where the arm is, without the encoder offset
  SimJoints jointVelocities();
  SimIo io();
  uint32_t digitalOutputs()
  {
    return io().digital_out;
  }
  bool programRunning();
  // The robot program has let its goal go: it ended (either follower's
  // program, and any replaced by a statement such as a stopj), or it braked
  // after the last setpoint it got (the servo program, which ends then).
  bool programLetGo();
  // A value of the "state" reply: "robot_mode_name" (POWER_OFF, RUNNING, ...),
  // "safety_mode", "program_state", "loaded_program", "pstop", ...
  std::string state(const std::string& key);
  int clients(int port);
  std::vector<SimDelivery> deliveries(int port);  // one per open connection

  // Records, oldest first.
  std::vector<SimScript> scripts(int port);
  std::vector<SimScript> scripts();
  std::vector<std::string> scriptTexts(int port);
  // Whether a unit recorded on the port is `script` with a newline at its
  // end, as the node sends a URScript message on.
  bool receivedScript(int port, const std::string& script);
  // Whether a unit recorded on the port contains `text`.
  bool receivedScriptContaining(int port, const std::string& text);
  std::vector<std::string> received(int port);  // raw text, one string per connection
  std::vector<SimSetpoint> setpoints();
  std::vector<SimWaypointRequest> waypointRequests();
  std::vector<SimWaypointAnswer> waypointAnswers();
  std::vector<SimBrake> brakes();
  std::vector<SimPose> servos();
  std::vector<SimEvent> events();
  std::vector<SimText> textMessages();
  std::vector<SimTaggedWrite> realtimeWrites();  // empty without --tag-realtime
  std::vector<SimDashboardCommand> dashboardCommands();
  // Whether the dashboard received `command` (the line as sent).
  bool dashboardReceived(const std::string& command);

private:
  bool connectControl();
  std::vector<std::string> dataLines(const std::string& cmd);
  SimJoints jointsOf(const std::string& cmd);

  SimulatorOptions options_;
  std::unique_ptr<Process> process_;
  std::mutex control_mutex_;
  int control_fd_ = -1;
  std::string pending_;
};

// Undoes the simulator's escapes (\\ \n \r \t \xHH).
std::string simUnescape(const std::string& text);
}  // namespace tessera_test
