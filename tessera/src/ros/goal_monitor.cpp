#include "goal_monitor.h"

#include <algorithm>
#include <cmath>

bool withinTolerances(const ToleranceTable& table, const Joints& position_error, const Joints& velocity_error,
                      Deviation& worst)
{
  // Each checked quantity's error relative to its tolerance: within it up to
  // 1, and the largest is the worst, beyond or not. A value that is not a
  // number is beyond any tolerance.
  double worst_excess = -1.0;
  auto check = [&](size_t joint, bool velocity, double error, double tolerance) {
    // Written so that a NaN tolerance is skipped as well, like zero and negative ones.
    if (!(tolerance > 0.0))
      return;
    // An error of -0.03 against a tolerance of 0.02 gives 1.5, which is beyond it.
    const double excess = std::isnan(error) ? INFINITY : std::fabs(error) / tolerance;
    if (excess > worst_excess)
    {
      worst_excess = excess;
      worst = { joint, velocity, error, tolerance };
    }
  };
  for (size_t j = 0; j < table.size(); ++j)
  {
    check(j, false, position_error[j], table[j].position);
    check(j, true, velocity_error[j], table[j].velocity);
  }
  // With nothing checked this is still -1, so the result is true and `worst` stays as the caller
  // left it. Otherwise `worst` is filled in even when the result is true.
  return worst_excess <= 1.0;
}

GoalMonitor::GoalMonitor(std::vector<TrajectoryPoint> trajectory, const GoalTolerances& tolerances,
                         const ControllerPace* pace, double time_scale)
  : trajectory_(std::move(trajectory))
  , tolerances_(tolerances)
  , clock_(pace, time_scale)
  , sampler_(trajectory_)
  , lagged_sampler_(trajectory_)
{
  report_.latest.desired_positions = trajectory_.front().positions;
  report_.latest.desired_velocities = trajectory_.front().velocities;
}

void GoalMonitor::begin(Clock::time_point t0)
{
  clock_.start(t0);
  begun_.store(true, std::memory_order_release);
}

bool GoalMonitor::begun() const
{
  return begun_.load(std::memory_order_acquire);
}

double GoalMonitor::targetDistance(const Observed& arm) const
{
  const Joints& last = trajectory_.back().positions;
  double distance = 0.0;
  for (size_t j = 0; j < last.size(); ++j)
    distance = std::max(distance, std::fabs(arm.target_positions[j] - last[j]));
  return distance;
}

bool GoalMonitor::targetStalled(const Observed& arm, std::chrono::nanoseconds t, double rate)
{
  // The target follows the path a servoj period and the lookahead behind
  // (some 40 ms): against the slower of the path's speeds now and a while
  // before, an arm that speeds up along the path is not taken for one that
  // stalls. Below a hundredth of a rad/s there is nothing to tell.
  constexpr std::chrono::milliseconds TARGET_LAG(100);
  constexpr double SLOWEST = 0.01;  // rad/s
  if (t < TARGET_LAG || t >= std::chrono::nanoseconds(trajectory_.back().time_from_start))
    return false;
  Joints positions, now_velocities, then_velocities;
  sampler_.at(t, positions, now_velocities);
  lagged_sampler_.at(t - TARGET_LAG, positions, then_velocities);
  double now_speed = 0.0, then_speed = 0.0, target = 0.0;
  for (size_t j = 0; j < now_velocities.size(); ++j)
  {
    now_speed = std::max(now_speed, std::fabs(now_velocities[j]) * rate);
    then_speed = std::max(then_speed, std::fabs(then_velocities[j]) * rate);
    target = std::max(target, std::fabs(arm.target_velocities[j]));
  }
  const double path = std::min(now_speed, then_speed);
  // A target already at rest at the last point has not stalled short of it.
  return path > SLOWEST && target < 0.5 * path && targetDistance(arm) > TARGET_AT_POINT;
}

std::chrono::nanoseconds GoalMonitor::pastEnd(Clock::time_point now)
{
  return clock_.at(now) - std::chrono::nanoseconds(trajectory_.back().time_from_start);
}

void GoalMonitor::desiredAt(Clock::time_point now, Clock::time_point when, Joints& positions, Joints& velocities)
{
  std::chrono::nanoseconds t = begun() ? clock_.at(now) : std::chrono::nanoseconds(0);
  if (begun() && when > now)
    t += std::chrono::nanoseconds(
        std::llround(std::chrono::duration<double>(when - now).count() * clock_.scaledRate() * clock_.brake() * 1e9));
  trajectory_path::Sampler sampler(trajectory_);
  sampler.at(std::max(std::chrono::nanoseconds(0), t), positions, velocities);
}

bool GoalMonitor::observe(const Observed& arm, Clock::time_point now)
{
  const Joints& positions = arm.positions;
  const Joints& velocities = arm.velocities;
  Sample sample;
  sample.actual_positions = positions;
  sample.actual_velocities = velocities;
  const bool running = begun();
  if (running)
  {
    sample.time = std::max(std::chrono::nanoseconds(0), clock_.at(now));
    sampler_.at(sample.time, sample.desired_positions, sample.desired_velocities);
    // The trajectory's own velocity on its scaled clock: the arm moves at
    // the share of the path's speed the clock runs at.
    const double rate = clock_.scaledRate() * clock_.brake();
    for (double& v : sample.desired_velocities)
      v *= rate;
  }
  else
  {
    sample.desired_positions = trajectory_.front().positions;
    sample.desired_velocities = trajectory_.front().velocities;
  }

  if (running && start_distance_ < 0.0)
    start_distance_ = targetDistance(arm);
  // A stop the node makes slows the path itself; the controller's target
  // is judged only while the path runs at the controller's pace.
  const bool stalled = running && clock_.brake() >= 1.0 && previous_packet_ != Clock::time_point{} &&
                       targetStalled(arm, sample.time, clock_.scaledRate());
  const auto since_previous = now - previous_packet_;
  previous_packet_ = now;

  Joints position_error, velocity_error;
  for (size_t j = 0; j < position_error.size(); ++j)
  {
    position_error[j] = sample.desired_positions[j] - positions[j];
    velocity_error[j] = sample.desired_velocities[j] - velocities[j];
  }

  // Before its last point's time the arm must keep to the path; from then
  // on it must come to rest at the last point, which is what the follower
  // commands then (desired velocity 0).
  const bool after_end = running && sample.time >= trajectory_.back().time_from_start;
  Deviation deviation;
  bool act_now = false;
  std::lock_guard<std::mutex> lock(mutex_);
  ++report_.samples;
  report_.latest = sample;
  if (!stalled)
  {
    stall_spell_ = std::chrono::nanoseconds(0);
    stall_spell_counted_ = false;
  }
  else if (stall_spell_counted_)
  {
    report_.target_stalled += since_previous;
  }
  else
  {
    // A spell counts whole once it is long enough, and then every packet it
    // goes on.
    stall_spell_ += since_previous;
    if (stall_spell_ >= STALL_SPELL)
    {
      report_.target_stalled += stall_spell_;
      stall_spell_counted_ = true;
    }
  }
  if (running && !after_end && !report_.path_violated &&
      !withinTolerances(tolerances_.path, position_error, velocity_error, deviation))
  {
    report_.path_violated = true;
    report_.path = deviation;
    act_now = true;
  }
  if (after_end)
  {
    bool within = withinTolerances(tolerances_.goal, position_error, velocity_error, deviation);
    report_.goal_checked = true;
    report_.goal = deviation;
    // Arrived means gone there and settled there: a goal that began within
    // its tolerance of its last point is not done before the arm has moved
    // there and stopped.
    const double distance = targetDistance(arm);
    within = within && (distance <= TARGET_AT_POINT || distance <= start_distance_ - TARGET_AT_POINT);
    for (size_t j = 0; j < velocities.size() && within; ++j)
      within = std::fabs(arm.target_velocities[j]) <= tolerances_.at_rest[j] &&
               std::fabs(velocities[j]) <= tolerances_.at_rest[j];
    if (within && !report_.arrived)
    {
      report_.arrived = true;
      act_now = true;
    }
  }
  return act_now;
}

GoalMonitor::Report GoalMonitor::report() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return report_;
}
