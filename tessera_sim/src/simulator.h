#pragma once

// The simulated controller: the arm, the three client ports with their
// packet streams, the script runtime and the control interface for tests.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arm.h"
#include "dashboard.h"
#include "packets.h"
#include "ports.h"
#include "runtime.h"
#include "record.h"
#include "supervisor.h"
#include "version.h"

namespace tessera_sim
{
struct Options
{
  std::string address = "127.0.0.1";
  // Where robot programs connect back from; empty: `address`. Another
  // address stands for a controller behind NAT or in a container network.
  std::string reverse_from;
  ControllerVersion version;
  double rt_hz = 125.0;
  double state_hz = 10.0;
  int control_port = 30100;
  bool euromap = false;
  bool primary_text_first = false;
  bool ignore_programs = false;
  bool emergency_stop = false;
  bool protective_stop = false;
  int robot_mode = -1;       // -1: the running mode of the version
  bool powered_off = false;  // start in the version's powered-off robot mode
  bool dashboard = true;     // serve the dashboard port; false: it is closed, as on a controller without one
  int control_mode = 0;
  bool tag_realtime = false;  // realtime packets carry a sequence number; their writes are recorded
  Joints joints{ { 0.125, -1.5, 1.25, -1.375, -1.5625, 0.5 } };
  double actual_offset = 1e-5;  // rad per joint index; actual = target + offset * (j + 1)
};

class Simulator
{
public:
  explicit Simulator(const Options& options);
  ~Simulator();

  // Binds every port and starts serving. False with `error` set.
  bool start(std::string& error);
  void stop();

  // Runs one control command; returns the reply: data lines beginning with
  // "- ", then one line beginning with "OK" or "ERR". Any thread: each
  // control connection calls it from a thread of its own.
  std::string handle(const std::string& command);

private:
  class ControlServer;
  ControllerStatus status(double time) const;
  // Sends one packet of the realtime or the state stream, stamped with the
  // moment of the arm's state in it.
  void tick(bool realtime);
  PortServer* portServer(int port);
  void sendMalformed(int port, const std::vector<std::string>& args, std::string& reply);

  const Options options_;
  Arm arm_;
  // The controller's clock starts with the arm's motion grid: a packet sent
  // on time then shows the arm at its period's start, and one sent late shows
  // the arm of that later step, stamped so.
  const double start_time_;
  Recorder recorder_;
  Runtime runtime_;
  Supervisor supervisor_;
  std::atomic<bool> primary_text_first_;
  std::atomic<bool> euromap_;
  // An emergency or protective stop also ends the running program, as a
  // controller does (its connections close with it).
  std::atomic<bool> stop_ends_program_{ false };
  std::unique_ptr<PortServer> primary_, secondary_, realtime_;
  std::unique_ptr<DashboardServer> dashboard_;
  std::unique_ptr<ControlServer> control_;
  std::atomic<bool> stopping_{ false };
  uint64_t realtime_sequence_ = 0;  // realtime thread only
  std::thread rt_thread_, state_thread_;
};
}  // namespace tessera_sim
