#pragma once

// A robot program running on the simulated controller: its compiled text,
// its threads under the controller's scheduler, its sockets, and its end.
// The runtime (runtime.h) starts, replaces and halts programs.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program_socket.h"
#include "urscript/evaluator.h"
#include "urscript/scheduler.h"
#include "urscript/syntax.h"

namespace tessera_sim
{
class Runtime;

class RunningProgram : public urscript::Host
{
public:
  // `name` is what records and logs call it (the text of a statement, the
  // name of a def, a file played through the dashboard).
  RunningProgram(Runtime& runtime, std::string name, std::shared_ptr<const urscript::Program> program);
  ~RunningProgram() override;

  // Runs it on threads of its own; returns once it has run the controller
  // step it begins in, so that a program replaced at once by the next has
  // still done what that step does (a statement that sets an output).
  void start();
  // Runs a secondary program to its end on the calling thread; true when
  // it ended without an error.
  bool runHere();
  // From outside: ends every thread and waits until the program has ended;
  // records `why`.
  void halt(const std::string& why);
  bool finished() const
  {
    return finished_;
  }
  const std::string& name() const
  {
    return name_;
  }
  // A fault: ends the program's connections now; one still being opened
  // is ended as soon as it is open.
  void dropConnections();
  bool dropRequested() const
  {
    return drop_requested_;
  }

  // For the built-ins.
  Runtime& runtime()
  {
    return runtime_;
  }
  ProgramSockets& sockets()
  {
    return sockets_;
  }
  void event(const std::string& what);

  // urscript::Host
  std::vector<urscript::Value>& globals() override
  {
    return globals_;
  }
  std::vector<char>& assignedGlobals() override
  {
    return assigned_;
  }
  void stop(const std::string& why) override;
  bool callBuiltin(const urscript::Builtin& builtin, urscript::Strand& strand, const urscript::Position& at,
                   std::vector<urscript::Value>& arguments, urscript::Value& result) override;

private:
  // The scheduler's loop, then the end: the arm is stopped, the end recorded.
  void main();
  std::string endReason();

  Runtime& runtime_;
  const std::string name_;
  const std::shared_ptr<const urscript::Program> program_;
  urscript::Scheduler scheduler_;
  std::vector<urscript::Value> globals_;
  std::vector<char> assigned_;
  ProgramSockets sockets_;
  std::thread thread_;
  std::atomic<bool> finished_{ false };
  std::atomic<bool> drop_requested_{ false };
  std::atomic<bool> halted_{ false };  // from outside

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string stop_reason_;  // the first
  bool first_step_done_ = false;
};
}  // namespace tessera_sim
