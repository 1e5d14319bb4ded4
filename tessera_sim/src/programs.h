#pragma once

// The controller's script runtime: runs what arrives on the client ports.
// Robot programs ("def") replace one another, as on a real controller; a
// secondary program ("sec") runs beside them and only sets IO. The two
// programs the corvid node uploads for trajectories are recognised by their
// function names and emulated statement by statement, with the values the
// node filled in read back from the program text.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "arm.h"
#include "record.h"
#include "script.h"
#include "version.h"

namespace tessera_sim
{
// Settings and fault switches shared by the runtime and its programs.
struct RuntimeConfig
{
  ControllerVersion version;
  std::string bind_address;  // local address of the connections programs open
  double cycle = 0.008;      // controller cycle, s (what sync() takes)
};

// A TCP connection opened by a robot program (socket_open).
class ReverseSocket
{
public:
  ~ReverseSocket();
  // Connects from `bind_address` (port chosen by the system) to ip:port.
  bool open(const std::string& ip, int port, const std::string& bind_address, std::string& error);
  // Ends the connection; wakes any reader. True if it was open. The
  // descriptor itself is released by the destructor, after every thread
  // using it has ended, so it can never be reused under a reader's feet.
  bool close();
  std::string localAddress() const;
  bool send(const std::string& bytes);
  // Exactly n bytes; false on end of stream, error or close.
  bool readExact(char* buf, size_t n);
  // One byte, waiting until `deadline` (monotonic s): 1 read, 0 time-out, -1 closed.
  int readByte(char& c, double deadline);

private:
  int fd_ = -1;
  std::atomic<bool> open_{ false };
};

class Runtime;

// A running robot program: its threads, its connection, its halting.
class Program
{
public:
  Program(Runtime& runtime, std::string name, std::string text);
  virtual ~Program();

  void start();
  // Stops every thread of the program and waits for them; records `why`.
  void halt(const std::string& why);
  bool finished() const
  {
    return finished_;
  }
  const std::string& name() const
  {
    return name_;
  }
  // Fault injection: ends the program's connection now, as a network fault
  // would; a connection still being opened is ended as soon as it is open.
  void dropConnection();

protected:
  // The program's main body; returns how it ended. Derived classes must
  // call halt() in their destructors, before their own members go.
  virtual std::string run() = 0;

  // Paces one thread's motion commands on absolute deadlines, so that
  // servoj periods do not drift by the time the emulation itself takes.
  struct Pacer
  {
    double next = 0.0;
    // A thread that can be killed on its own (URScript "kill") stops
    // waiting when this turns true; see kill().
    const std::atomic<bool>* killed = nullptr;
  };

  bool halted() const
  {
    return halted_;
  }
  // URScript built-ins; each returns false once the program is halted.
  bool sleep(double seconds);
  bool sleepUntil(double deadline, const std::atomic<bool>* killed = nullptr);
  // Sets `flag` and wakes every waiting thread, so the one paced with it ends.
  void kill(std::atomic<bool>& flag);
  bool sync(Pacer& pacer);
  bool servoj(const Joints& q, double t, Pacer& pacer);
  // Brakes the arm from the speed it has to rest; returns once it is there.
  // `given`, when set, is called with the arm's state at the step the brake
  // was given, also when the robot cannot move.
  bool stopj(double a, Pacer& pacer, const std::function<void(const ArmSnapshot&)>& given = nullptr);
  bool speedj(const Joints& qd, double a, double t, Pacer& pacer);
  void textmsg(const std::string& text);
  // Runs one statement of a generic program or a secondary program.
  bool statement(const std::string& line, bool motion_allowed, Pacer& pacer);
  // Stops the program from inside (URScript halt, or a runtime error).
  void haltFromInside(const std::string& why);
  // Called for every message received on the connection; closes it when the
  // "drop the reverse connection after N messages" fault says so.
  void countMessage();
  void event(const std::string& what);
  // Opens the program's connection from the simulator's address; applies a
  // drop that was asked for meanwhile. False with `error` set.
  bool openConnection(const std::string& ip, int port, std::string& error);

  Runtime& rt_;
  const std::string name_;
  const std::string text_;
  ReverseSocket socket_;

private:
  void main();

  std::thread thread_;
  std::atomic<bool> halted_{ false };
  std::atomic<bool> finished_{ false };
  std::atomic<bool> drop_requested_{ false };
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::string halt_reason_;
};

class Runtime
{
public:
  Runtime(const RuntimeConfig& config, Arm& arm, Recorder& recorder);
  ~Runtime();

  // Runs one unit of URScript received on `port`; called on the thread of
  // the connection it came from. A secondary program runs to its end on that
  // thread; a robot program is started on threads of its own.
  void submit(int port, const std::string& unit);
  bool programRunning() const;
  // The name of the program that runs, or "" when none does.
  std::string runningProgram() const;
  // Halts the current program, if any.
  void stopProgram(const std::string& why);
  // Starts the program loaded on the controller (dashboard "play"), which
  // runs until it is halted or replaced. False with `why` while the robot
  // cannot move.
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
  // Ends the current program's connection now (true if there was one).
  bool dropReverseConnection();
  // Ends the next program connection after it has received n messages
  // (setpoints or waypoints); n < 0 turns this off.
  void dropReverseAfter(long n)
  {
    drop_after_ = n;
  }
  // Programs wait this long (s) before they connect back; 0 by default.
  void setConnectDelay(double seconds)
  {
    connect_delay_ = seconds;
  }
  double connectDelay() const
  {
    return connect_delay_;
  }

  const RuntimeConfig& config() const
  {
    return config_;
  }
  Arm& arm()
  {
    return arm_;
  }
  Recorder& recorder()
  {
    return recorder_;
  }
  // True when the message just received should be the last (drop fault).
  bool takeDropCountdown();
  // True when the drop fault asks to drop a connection as soon as it opens.
  bool takeDropCountdownAtConnect();

private:
  void runSecondary(const Script& script);

  const RuntimeConfig config_;
  Arm& arm_;
  Recorder& recorder_;
  std::atomic<bool> ignore_programs_{ false };
  std::atomic<long> drop_after_{ -1 };
  std::atomic<double> connect_delay_{ 0.0 };
  mutable std::mutex switch_mutex_;  // held while one program replaces another
  std::shared_ptr<Program> current_;
};
}  // namespace tessera_sim
