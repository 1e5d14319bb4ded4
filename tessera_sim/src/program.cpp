#include "program.h"

#include "builtins.h"
#include "log.h"
#include "realtime.h"
#include "record.h"
#include "runtime.h"

namespace tessera_sim
{
namespace
{
// Longer than any stop at the joints' limits takes (a sixth of a second
// from top speed), for the wait at a program's end.
constexpr double kLongestStop = 1.0;  // s
}  // namespace

RunningProgram::RunningProgram(Runtime& runtime, std::string name, std::shared_ptr<const urscript::Program> program)
  : runtime_(runtime)
  , name_(std::move(name))
  , program_(std::move(program))
  , scheduler_(runtime.config().origin, runtime.period(), program_->kind == urscript::Program::Kind::Sec)
  , globals_(program_->globals.size())
  , assigned_(program_->globals.size(), 0)
{
}

RunningProgram::~RunningProgram()
{
  halt("");
}

void RunningProgram::start()
{
  thread_ = std::thread([this] { main(); });
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return first_step_done_; });
}

void RunningProgram::event(const std::string& what)
{
  runtime_.recorder().event(name_, what);
  logLine("program " + name_ + ": " + what);
}

void RunningProgram::stop(const std::string& why)
{
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = stop_reason_.empty();
    if (first)
      stop_reason_ = why;
  }
  wake_.notify_all();
  scheduler_.stop();
}

std::string RunningProgram::endReason()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (scheduler_.overran() && stop_reason_.empty())
    return "runtime error: a secondary program must end within the controller step it begins in (" +
           std::to_string(urscript::Scheduler::kStatementsPerStep) + " statements)";
  return stop_reason_.empty() ? "finished" : stop_reason_;
}

void RunningProgram::halt(const std::string& why)
{
  if (!halted_.exchange(true))
    stop("halted: " + why);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

void RunningProgram::dropConnections()
{
  // The flag first: a connection that opens after it was read is dropped
  // by socket_open, one that opened before by the shutdown here.
  drop_requested_ = true;
  if (sockets_.shutdownAll() > 0)
    event("connection dropped (fault injection)");
}

bool RunningProgram::callBuiltin(const urscript::Builtin& builtin, urscript::Strand& strand,
                                 const urscript::Position& at, std::vector<urscript::Value>& arguments,
                                 urscript::Value& result)
{
  Call call{ builtin, *this, runtime_, strand, at, arguments, result };
  return builtin.run(call);
}

bool RunningProgram::runHere()
{
  scheduler_.run([this](urscript::Strand& strand) {
    urscript::Evaluator evaluator(*program_, *this, strand);
    urscript::Value ignored;
    evaluator.call(program_->main, {}, ignored);
  });
  const std::string reason = endReason();
  if (reason == "finished")
  {
    runtime_.recorder().event(name_, "secondary program done");
    return true;
  }
  event("ended: " + reason);
  return false;
}

void RunningProgram::main()
{
  preferRealtime();
  event("started");
  scheduler_.run(
      [this](urscript::Strand& strand) {
        urscript::Evaluator evaluator(*program_, *this, strand);
        urscript::Value ignored;
        evaluator.call(program_->main, {}, ignored);
      },
      [this] {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          first_step_done_ = true;
        }
        wake_.notify_all();
      });
  const std::string reason = endReason();
  if (reason.compare(0, 7, "halted:") != 0 && reason != "finished")
    logLine("program " + name_ + " stopped: " + reason);
  sockets_.shutdownAll();
  // A program that ends leaves no motion command in effect: the controller
  // stops the arm along its path as fast as the joints allow, the shortest
  // stop there is. One that ends by itself ends once the arm is at rest;
  // one that is halted leaves it braking, so that whoever halts it (and
  // may hold the runtime's lock meanwhile) is not kept waiting.
  Arm& arm = runtime_.arm();
  arm.hold();
  const double deadline = monotonicNow() + arm.lag() + kLongestStop;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!halted_ && !arm.atRest() && monotonicNow() < deadline)
      wake_.wait_for(lock, std::chrono::duration<double>(runtime_.period()));
  }
  event("ended: " + reason);
  finished_ = true;
}
}  // namespace tessera_sim
