#pragma once

// Controller time and the interleaving of a program's threads. The
// controller runs a program in steps of its control period (8 ms at 125 Hz,
// 2 ms at 500 Hz), on one clock with the rest of the simulator. Within a
// step the threads that are due run one at a time, in the order they were
// started (the program's own body first), each until it makes a call that
// takes controller time: it then waits for a later step, and the next
// thread runs. So threads interleave only at such calls, as on a
// controller, and what one thread does between two of them no other thread
// sees half done.
//
// Every URScript thread is an operating-system thread of its own (the
// evaluator walks the syntax tree recursively), but only the one holding
// the scheduler's turn runs; the others wait on it. The scheduler's own
// loop runs on the thread that calls run(): it waits for the next step and
// for the sockets that threads wait on, and begins each step; within it the
// turn passes from each thread to the next.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessera_sim
{
namespace urscript
{
class Scheduler;

// What a wait on a socket reports back from its check.
enum class Readiness
{
  Ready,    // the wait is over
  Waiting,  // not yet: try again when more arrives
  Idle      // nothing more can arrive (the connection ended): wait out the deadline
};

// One running thread of a program, as the code it runs sees it. Called only
// from that thread, while it has the turn.
class Strand
{
public:
  enum class Wake
  {
    Ready,
    TimedOut,
    Ending  // the thread is killed, or its program stops
  };

  // Waits `steps` (at least 1) controller steps. False when the thread is
  // to end instead: the caller unwinds.
  bool sleepSteps(int64_t steps);
  // Waits until `check` says Ready, or until the step `deadline`, whichever
  // comes first; it returns at a step. `check` is tried at every step, and
  // as soon as `fd` (unless -1) has `events`; it runs on the scheduler's
  // thread while no thread of the program runs, so it may use what they
  // use.
  Wake waitIo(int fd, short events, int64_t deadline, const std::function<Readiness()>& check);
  // Starts a thread of the same program; it first runs later in this step.
  // -1 when the program is ending.
  int start(std::function<void(Strand&)> body);
  // Waits until the thread `id` has ended (at once if it has); false when
  // this one is to end instead.
  bool join(int id);
  // Ends the thread `id` at its next statement or wait.
  void kill(int id);

  // Counts a statement. A thread that has run a whole step's share of
  // statements without taking controller time waits for the next step, as
  // a controller preempts it, unless it is in a critical section. False
  // when the thread is to end.
  bool statement(bool critical);
  bool ending() const;
  // The step being run.
  int64_t step() const;
  int id() const;
  Scheduler& scheduler()
  {
    return s_;
  }

private:
  friend class Scheduler;
  struct Thread;
  Strand(Scheduler& s, Thread& t) : s_(s), t_(t)
  {
  }
  Scheduler& s_;
  Thread& t_;
};

class Scheduler
{
public:
  // Steps are at origin + k * period on the CLOCK_MONOTONIC clock (s).
  // With `one_step`, a program must end within the step it starts in (a
  // secondary program): a thread that would be preempted stops it instead,
  // and overran() says so.
  Scheduler(double origin, double period, bool one_step = false);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `main` as the program's first thread, and the threads it starts
  // beside it, and returns once main has returned and every other thread
  // has ended with it (a program ends with its own body), or stop() was
  // called and every thread has ended. `first_step_done`, when set, is
  // called once the step main begins in has run.
  void run(std::function<void(Strand&)> main, const std::function<void()>& first_step_done = nullptr);
  // Any thread: every thread ends at its next statement or wait.
  void stop();
  bool stopping() const
  {
    return stopping_;
  }
  bool overran() const
  {
    return overran_;
  }

  double period() const
  {
    return period_;
  }
  // Steps that a call of `seconds` takes: whole steps, at least one.
  int64_t stepsFor(double seconds) const;
  double timeOf(int64_t step) const
  {
    return origin_ + static_cast<double>(step) * period_;
  }

  // Statements a thread may run in one step without taking controller time.
  static constexpr int kStatementsPerStep = 2000;

private:
  friend class Strand;
  using Thread = Strand::Thread;

  int64_t stepNow() const;
  void threadMain(Thread& t);
  int startLocked(std::function<void(Strand&)> body);
  bool dueLocked(Thread& t, int64_t step);
  // Runs the threads due at `step`, one after the other, and returns when
  // none is left.
  void runStepLocked(std::unique_lock<std::mutex>& lock, int64_t step);
  // Gives the turn to the next thread due in the step being run, or, when
  // there is none, back to the loop. Called by the loop to begin a step and
  // by each thread as it waits or ends, so that the turn goes from thread to
  // thread without waking the loop in between.
  void passTurnLocked();
  // Gives the turn back and waits for it again; false when the thread is to end.
  bool yieldLocked(std::unique_lock<std::mutex>& lock, Thread& t);
  void waitLocked(std::unique_lock<std::mutex>& lock);
  bool endingLocked(const Thread& t) const;

  const double origin_;
  const double period_;
  const bool one_step_;
  std::atomic<bool> overran_{ false };
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{ false };

  std::mutex mutex_;
  std::condition_variable loop_cv_;
  std::vector<std::unique_ptr<Thread>> threads_;
  int running_ = -1;      // the thread that has the turn; -1: none
  int64_t step_ = -1;     // the step being run, or last run
  size_t cursor_ = 0;     // the next thread to look at in that step
  bool in_step_ = false;  // a step is being run: the loop waits
};
}  // namespace urscript
}  // namespace tessera_sim
