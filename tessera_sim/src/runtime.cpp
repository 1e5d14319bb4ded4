/*
 * Takes units of script, compiles them and decides what becomes of the program already running.
 * submit() records, classifies and compiles a unit; a secondary program then runs on the caller's
 * thread, while other units go to start(), as does the program of playLoaded(). start() halts the
 * current program and installs the new one under switch_mutex_, which the methods that read or
 * stop current_ also take. The countdown of the drop fault is a separate atomic, changed by
 * compare-and-exchange.
 */
#include "runtime.h"

#include "builtins.h"
#include "log.h"
#include "script.h"
#include "urscript/resolver.h"

namespace tessera_sim
{
namespace
{
// What the program file loaded through the dashboard does when played: it
// holds the arm where it is, step after step, until it is stopped.
const char* kLoadedProgram = "def loaded_program():\n  while True:\n    sync()\n  end\nend\n";
}  // namespace

Runtime::Runtime(const RuntimeConfig& config, Arm& arm, Recorder& recorder)
  : config_(config)
  , period_(config.version.major >= 5 ? 0.002 : 0.008)
  , builtins_(controllerBuiltins(), urscript::generationOf(config.version.major))
  , arm_(arm)
  , recorder_(recorder)
{
}

Runtime::~Runtime()
{
  // The current program was given a reference to this runtime, so it is halted while the members
  // still exist.
  stopProgram("simulator stopping");
}

bool Runtime::programRunning() const
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  return current_ && !current_->finished();
}

std::string Runtime::runningProgram() const
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  return current_ && !current_->finished() ? current_->name() : std::string();
}

void Runtime::stopProgram(const std::string& why)
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  if (current_)
    current_->halt(why);
}

bool Runtime::dropReverseConnection()
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  if (!current_ || current_->finished())
    return false;
  current_->dropConnections();
  return true;
}

bool Runtime::takeDropCountdown()
{
  long n = drop_after_.load();
  // A failed exchange reloads n, so the loop retries with the current count. Set to 3, the count
  // goes to 2, 1 and then -1, and the third message gets true. A count of 0 is left for
  // takeDropCountdownAtConnect().
  while (n > 0)
  {
    long next = n == 1 ? -1 : n - 1;
    if (drop_after_.compare_exchange_weak(n, next))
      return n == 1;
  }
  return false;
}

bool Runtime::takeDropCountdownAtConnect()
{
  long zero = 0;
  // Exchanging 0 for -1 lets a single connection take the fault.
  return drop_after_.compare_exchange_strong(zero, -1);
}

bool Runtime::playLoaded(const std::string& name, std::string& why)
{
  auto program = std::make_shared<urscript::Program>();
  urscript::SyntaxError error;
  if (!urscript::compile(kLoadedProgram, builtins_, *program, error))
  {
    why = "the loaded program does not compile: " + error.text();
    return false;
  }
  {
    // This lock ends before start(), which takes the same non-recursive mutex and asks the arm
    // again.
    std::lock_guard<std::mutex> lock(switch_mutex_);
    why = arm_.whyNotMoving();
  }
  if (!why.empty())
  {
    recorder_.event(name, "not started: robot is " + why);
    return false;
  }
  start(name, program);
  return true;
}

void Runtime::submit(int port, const std::string& unit)
{
  recorder_.script(port, unit);
  if (trim(unit).empty())
    return;
  const Script script = classify(unit);
  // A bare statement has no name, so its trimmed text stands in for one in the records.
  const std::string name = script.kind == ScriptKind::Statement ? trim(unit) : script.name;
  if (script.kind == ScriptKind::Program && ignore_programs_)
  {
    recorder_.event(name, "ignored (fault injection)");
    logLine("program " + name + ": ignored (fault injection)");
    return;
  }
  // Compiled whole before anything of it runs: a program the controller
  // would refuse leaves the running one as it is.
  auto program = std::make_shared<urscript::Program>();
  urscript::SyntaxError error;
  if (!urscript::compile(unit, builtins_, *program, error))
  {
    recorder_.event(name, "refused: " + error.text());
    logLine("program " + name + " refused: " + error.text());
    return;
  }
  if (program->kind == urscript::Program::Kind::Sec)
  {
    // Short and without motion, it runs right here, on the connection's thread.
    RunningProgram secondary(*this, name, program);
    secondary.runHere();
    return;
  }
  start(name, program);
}

void Runtime::start(const std::string& name, std::shared_ptr<const urscript::Program> program)
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  // Halting comes before the arm is asked, so the old program ends even when the new one cannot
  // start.
  if (current_)
    current_->halt("replaced by " + name);
  current_.reset();
  const std::string why = arm_.whyNotMoving();
  if (!why.empty())
  {
    recorder_.event(name, "not started: robot is " + why);
    logLine("program " + name + ": not started: robot is " + why);
    return;
  }
  current_ = std::make_shared<RunningProgram>(*this, name, std::move(program));
  current_->start();
}
}  // namespace tessera_sim
