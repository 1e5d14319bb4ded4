#pragma once

// The controller's script runtime: runs the URScript that arrives on the
// client ports. Each unit is compiled for the controller's generation
// first: one that does not compile, or calls what this controller lacks,
// is refused whole (nothing of it runs; the running program goes on) and
// the error is logged with its line and column. A robot program ("def"),
// or statements sent on their own, replace the running program, as on a
// controller; a secondary program ("sec") runs beside it, to its end, on
// the connection's own thread, and cannot move the arm or take controller
// time.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "arm.h"
#include "program.h"
#include "record.h"
#include "urscript/builtin.h"
#include "version.h"

namespace tessera_sim
{
struct RuntimeConfig
{
  ControllerVersion version;
  std::string bind_address;  // local address of the connections programs open
  double origin = 0.0;       // the controller clock's step 0 (CLOCK_MONOTONIC s)
};

class Runtime
{
public:
  Runtime(const RuntimeConfig& config, Arm& arm, Recorder& recorder);
  ~Runtime();

  // Runs one unit of URScript received on `port`; called on the thread of
  // the connection it came from.
  void submit(int port, const std::string& unit);
  bool programRunning() const;
  // The name of the program that runs, or "" when none does.
  std::string runningProgram() const;
  // Halts the current program, if any.
  void stopProgram(const std::string& why);
  // Starts the program loaded on the controller (dashboard "play"), which
  // holds the arm where it is and runs until it is halted or replaced.
  // False with `why` while the robot cannot move.
  bool playLoaded(const std::string& name, std::string& why);

  // Fault switches.
  void setIgnorePrograms(bool on)
  {
    ignore_programs_ = on;
  }
  bool ignorePrograms() const
  {
    return ignore_programs_;
  }
  // Ends the current program's connections now (true if a program runs).
  bool dropReverseConnection();
  // Ends the next program connection after it has received n messages
  // (reads of setpoints or waypoints); n < 0 turns this off.
  void dropReverseAfter(long n)
  {
    drop_after_ = n;
  }
  // socket_open waits this long (s) before it connects; 0 by default.
  void setConnectDelay(double seconds)
  {
    connect_delay_ = seconds;
  }
  double connectDelay() const
  {
    return connect_delay_;
  }
  // True when the message just received should be the last (drop fault).
  bool takeDropCountdown();
  // True when the drop fault asks to drop a connection as soon as it opens.
  bool takeDropCountdownAtConnect();

  const RuntimeConfig& config() const
  {
    return config_;
  }
  // The controller's control period: 8 ms (125 Hz) on 1.x and 3.x, 2 ms
  // (500 Hz) on e-series controllers.
  double period() const
  {
    return period_;
  }
  const urscript::BuiltinSet& builtins() const
  {
    return builtins_;
  }
  Arm& arm()
  {
    return arm_;
  }
  Recorder& recorder()
  {
    return recorder_;
  }

private:
  void start(const std::string& name, std::shared_ptr<const urscript::Program> program);

  const RuntimeConfig config_;
  const double period_;
  const urscript::BuiltinSet builtins_;
  Arm& arm_;
  Recorder& recorder_;
  std::atomic<bool> ignore_programs_{ false };
  std::atomic<long> drop_after_{ -1 };
  std::atomic<double> connect_delay_{ 0.0 };
  mutable std::mutex switch_mutex_;  // held while one program replaces another
  std::shared_ptr<RunningProgram> current_;
};
}  // namespace tessera_sim
