/*
 * Runs trajectories one at a time on a thread of its own, so that the caller need not wait for the
 * robot. run() hands over a job and returns, loop() starts the follower, executes and stops it,
 * then stores the outcome and calls on_done. While a run is on, splice() can offer it a following
 * trajectory through handover_. The mutex guards the job, the busy and exit flags and the outcome.
 */
#include "follower_runner.h"

#include <algorithm>
#include <utility>

FollowerRunner::FollowerRunner(ActionTrajectoryFollowerInterface& follower, std::function<void()> on_done)
  : follower_(follower), on_done_(std::move(on_done))
{
}

FollowerRunner::~FollowerRunner()
{
  exit();
}

void FollowerRunner::start()
{
  thread_ = std::thread(&FollowerRunner::loop, this);
}

// Returns false while another run is on or after exit(). `interrupt` is kept by address and must
// outlive the run.
bool FollowerRunner::run(std::shared_ptr<GoalMonitor> monitor, std::atomic<bool>& interrupt,
                         GoalMonitor::Clock::time_point not_before)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ || exit_)
      return false;
    job_ = std::move(monitor);
    interrupt_ = &interrupt;
    not_before_ = not_before;
    busy_ = true;
  }
  cv_.notify_all();
  return true;
}

bool FollowerRunner::splice(std::shared_ptr<GoalMonitor> monitor, GoalMonitor::Clock::time_point at)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!busy_ || exit_ || !follower_.splices())
    return false;
  TrajectoryHandover::Next next;
  next.points = &monitor->trajectory();
  next.clock = &monitor->clock();
  next.at = at;
  // Taken before the monitor is moved into next.owner, which keeps the points, the clock and this
  // pointer valid.
  GoalMonitor* const begun = monitor.get();
  next.begin = [begun](GoalMonitor::Clock::time_point t0) { begun->begin(t0); };
  next.owner = std::move(monitor);
  handover_.offer(std::move(next));
  return true;
}

bool FollowerRunner::busy(Outcome& outcome) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // While busy this is still the outcome of the run before.
  outcome = outcome_;
  return busy_;
}

bool FollowerRunner::busy() const
{
  Outcome ignored;
  return busy(ignored);
}

void FollowerRunner::exit()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exit_ = true;
  }
  cv_.notify_all();
  // exit() may come twice, before start(), or from on_done on this very thread, which cannot join
  // itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

void FollowerRunner::loop()
{
  while (true)
  {
    std::shared_ptr<GoalMonitor> monitor;
    std::atomic<bool>* interrupt;
    GoalMonitor::Clock::time_point not_before;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return job_ || exit_; });
      // A job already accepted is still run after exit(); the loop ends once none is left.
      if (!job_)
        return;
      monitor = std::move(job_);
      job_.reset();
      interrupt = interrupt_;
      not_before = not_before_;
    }
    // Whatever was offered for an earlier run is not this one's.
    handover_.clear();

    Outcome outcome;
    outcome.started = follower_.start(*interrupt);
    if (outcome.started)
    {
      // A trajectory stamped for later begins then: a follower that commands
      // the arm holds it at the first point meanwhile (its clock stands
      // until then), one whose program keeps its own time is started then.
      const auto now = GoalMonitor::Clock::now();
      // Sleeps at most 10 ms at a time to notice an interrupt: 25 ms are waited as 10, 10 and 5.
      if (!follower_.splices())
        while (!*interrupt && GoalMonitor::Clock::now() < not_before)
          std::this_thread::sleep_for(std::min<GoalMonitor::Clock::duration>(std::chrono::milliseconds(10),
                                                                             not_before - GoalMonitor::Clock::now()));
      // A stamp already past begins now.
      monitor->begin(std::max(now, not_before));
      outcome.executed = follower_.execute(monitor->trajectory(), *interrupt, monitor->clock(), handover_);
      if (!outcome.executed)
      {
        outcome.failure = follower_.failure();
        outcome.loss = follower_.connectionLoss();
      }
      follower_.stop();
    }
    // Let go of the trajectory before the goal's end is told: its points
    // may be many.
    monitor.reset();
    handover_.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set together with busy_ under the lock, so whoever sees the runner idle gets this run's
      // outcome.
      outcome_ = outcome;
      busy_ = false;
    }
    // Called with the lock released and busy_ cleared, so the callback may call run() itself.
    on_done_();
  }
}
