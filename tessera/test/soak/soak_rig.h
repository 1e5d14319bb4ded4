#pragma once

// What both soaks stand up: a private rosmaster, this process as a ROS node
// with a spinner, the controller simulator on a loopback address of its own
// and the corvid executable against it, each stopped by its PID when the rig
// goes (in reverse order).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ros/ros.h>

#include "corvid_node.h"
#include "ros_master.h"
#include "simulator.h"

namespace tessera_soak
{
// Command line of a soak: "--minutes M", "--seed S" (the time by default)
// and numeric "--name value" settings of its own.
class SoakArgs
{
public:
  SoakArgs(int argc, char** argv, double default_minutes);

  double minutes() const
  {
    return minutes_;
  }
  unsigned seed() const
  {
    return seed_;
  }
  // A numeric "--name value", or `fallback`.
  double number(const std::string& name, double fallback);
  // A "--name value", or an empty string.
  std::string text(const std::string& name) const;
  // Set when an argument could not be read; the soak then prints it and ends.
  const std::string& error() const
  {
    return error_;
  }

private:
  std::vector<std::string> args_;
  double minutes_;
  unsigned seed_;
  std::string error_;
};

// Set by SIGINT/SIGTERM: the soak ends its run early and still reports.
bool interrupted();
void stopOnSignals();

// Sleeps in short slices; false when the soak was interrupted first.
bool pause(std::chrono::milliseconds duration);

// ros::init as `name` against the rig's master, and a spinner for callbacks.
class RosSession
{
public:
  explicit RosSession(const std::string& name);
  ~RosSession();

private:
  std::unique_ptr<ros::AsyncSpinner> spinner_;
};

class SoakRig
{
public:
  SoakRig(const std::string& name, tessera_test::SimulatorOptions sim_options,
          const std::vector<std::string>& node_params = {});

  tessera_test::Simulator& sim()
  {
    return sim_;
  }
  tessera_e2e::CorvidNode& node()
  {
    return node_;
  }
  tessera_test::Process& nodeProcess()
  {
    return node_.process();
  }

private:
  bool logs_kept_;
  tessera_test::RosMaster master_;
  RosSession session_;
  tessera_test::Simulator sim_;
  tessera_e2e::CorvidNode node_;
};

// A subscriber that counts messages and keeps the last one and the longest
// time between two of them.
template <typename M>
class TopicWatch
{
public:
  using Clock = std::chrono::steady_clock;

  explicit TopicWatch(const std::string& topic)
  {
    sub_ = nh_.subscribe(topic, 10, &TopicWatch::receive, this);
  }

  size_t count() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // False until a message has come.
  bool last(M& message) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0)
      return false;
    message = last_;
    return true;
  }
  // Seconds since the last message (since the watch began without one).
  double silentFor() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return seconds(Clock::now() - (count_ ? last_at_ : created_));
  }
  // The longest silence between two messages so far.
  double longestGap() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return longest_gap_;
  }
  // Forget the longest silence so far (start-up is not part of a run).
  void resetGap()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    longest_gap_ = 0.0;
  }

private:
  static double seconds(Clock::duration d)
  {
    return std::chrono::duration<double>(d).count();
  }

  void receive(const typename M::ConstPtr& msg)
  {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0)
      longest_gap_ = std::max(longest_gap_, seconds(now - last_at_));
    ++count_;
    last_at_ = now;
    last_ = *msg;
  }

  ros::NodeHandle nh_;
  ros::Subscriber sub_;
  mutable std::mutex mutex_;
  const Clock::time_point created_ = Clock::now();
  Clock::time_point last_at_{};
  size_t count_ = 0;
  double longest_gap_ = 0.0;
  M last_;
};
}  // namespace tessera_soak
