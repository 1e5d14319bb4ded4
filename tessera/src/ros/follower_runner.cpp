#include "follower_runner.h"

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

bool FollowerRunner::run(std::shared_ptr<GoalMonitor> monitor, std::atomic<bool>& interrupt)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ || exit_)
      return false;
    job_ = std::move(monitor);
    interrupt_ = &interrupt;
    busy_ = true;
  }
  cv_.notify_all();
  return true;
}

bool FollowerRunner::busy(Outcome& outcome) const
{
  std::lock_guard<std::mutex> lock(mutex_);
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
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

void FollowerRunner::loop()
{
  while (true)
  {
    std::shared_ptr<GoalMonitor> monitor;
    std::atomic<bool>* interrupt;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return job_ || exit_; });
      if (!job_)
        return;
      monitor = std::move(job_);
      job_.reset();
      interrupt = interrupt_;
    }

    Outcome outcome;
    outcome.started = follower_.start(*interrupt);
    if (outcome.started)
    {
      monitor->begin(GoalMonitor::Clock::now());
      outcome.executed = follower_.execute(monitor->trajectory(), *interrupt, monitor->clock());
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outcome_ = outcome;
      busy_ = false;
    }
    on_done_();
  }
}
