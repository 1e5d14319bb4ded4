/*
 * Queues requests for one thread to take, and keeps the first reason given to end a running goal.
 */
#include "trajectory_inbox.h"

bool TrajectoryInbox::push(const Request& request)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
      return false;
    requests_.push_back(request);
  }
  cv_.notify_all();
  return true;
}

void TrajectoryInbox::ring()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    news_ = true;
  }
  cv_.notify_all();
}

bool TrajectoryInbox::take(Request& request)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (requests_.empty())
    return false;
  request = requests_.front();
  requests_.pop_front();
  return true;
}

void TrajectoryInbox::waitUntil(Clock::time_point until)
{
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before sleeping too, so a ring or push that came earlier makes this
  // return at once. The news is used up here; a request stays queued until take.
  cv_.wait_until(lock, until, [&] { return news_ || !requests_.empty(); });
  news_ = false;
}

void TrajectoryInbox::close()
{
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

void GoalEnding::begin()
{
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  reason_.reset();
  interrupt_ = false;
}

void GoalEnding::finished()
{
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

bool GoalEnding::request(const GoalEnd& end)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Refused before begin and after finished. finished leaves reason_ set, so it can be read until
  // the next begin.
  if (!running_ || reason_)
    return false;
  reason_ = end;
  interrupt_ = true;
  return true;
}

std::optional<GoalEnd> GoalEnding::reason() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return reason_;
}
