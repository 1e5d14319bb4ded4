#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <ros/ros.h>

namespace tessera_test
{
// A real subscriber that keeps every message it receives, for tests to read.
template <typename M>
class Inbox
{
public:
  explicit Inbox(const std::string& topic, uint32_t queue_size = 100)
  {
    sub_ = nh_.subscribe(topic, queue_size, &Inbox::receive, this);
  }

  // True once a publisher of the topic is linked to this subscriber.
  bool connected() const
  {
    return sub_.getNumPublishers() > 0;
  }
  size_t size() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  std::vector<M> messages() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  M last() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.back();
  }
  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

private:
  void receive(const typename M::ConstPtr& msg)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(*msg);
  }

  ros::NodeHandle nh_;
  mutable std::mutex mutex_;
  std::vector<M> messages_;
  // Declared last, so destroyed first: its destruction unsubscribes and waits
  // for a callback in progress on a spinner thread, which would otherwise
  // append to a vector already destroyed.
  ros::Subscriber sub_;
};
}  // namespace tessera_test
