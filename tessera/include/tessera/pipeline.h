#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <readerwriterqueue/readerwriterqueue.h>
#include <ros/console.h>

#include "tessera/log_throttle.h"

// Interfaces of a two-thread packet pipeline: one producer thread reads and
// parses packets, one consumer thread hands them to the consumers. The
// interfaces are never deleted through, so their destructors are protected and
// not virtual.

template <typename T>
class IProducer
{
public:
  // Producer thread.
  virtual void setupProducer()
  {
  }
  // Producer thread, after the last tryGet.
  virtual void teardownProducer()
  {
  }
  // Any thread, at any time, also while tryGet is in progress.
  virtual void stopProducer()
  {
  }
  // Producer thread. Appends zero or more packets; false ends the producer side.
  virtual bool tryGet(std::vector<std::unique_ptr<T>>& products) = 0;

protected:
  ~IProducer() = default;
};

template <typename T>
class IConsumer
{
public:
  // Consumer thread.
  virtual void setupConsumer()
  {
  }
  // Consumer thread, after the last consume.
  virtual void teardownConsumer()
  {
  }
  // Any thread, at any time, also while consume is in progress.
  virtual void stopConsumer()
  {
  }
  // Consumer thread, after a wait of 8 ms without a packet.
  virtual void onTimeout()
  {
  }
  // Consumer thread. False ends the consumer side.
  virtual bool consume(std::shared_ptr<T> product) = 0;

protected:
  ~IConsumer() = default;
};

class INotifier
{
public:
  // Called by Pipeline::run, on the thread that starts the pipeline. The
  // name is taken by value, as the notifiers of every pipeline have it.
  virtual void started(std::string name)  // NOLINT(performance-unnecessary-value-param)
  {
    (void)name;
  }
  // Called once per run of a pipeline, by whoever ends it first: a pipeline
  // thread that ends on its own, or Pipeline::stop.
  virtual void stopped(std::string name)  // NOLINT(performance-unnecessary-value-param)
  {
    (void)name;
  }

protected:
  ~INotifier() = default;
};

// Hands every packet to several consumers in list order.
template <typename T>
class MultiConsumer : public IConsumer<T>
{
public:
  explicit MultiConsumer(std::vector<IConsumer<T>*> consumers) : consumers_(std::move(consumers))
  {
  }

  void setupConsumer() override
  {
    for (auto* con : consumers_)
      con->setupConsumer();
  }
  void teardownConsumer() override
  {
    for (auto* con : consumers_)
      con->teardownConsumer();
  }
  void stopConsumer() override
  {
    for (auto* con : consumers_)
      con->stopConsumer();
  }
  void onTimeout() override
  {
    for (auto* con : consumers_)
      con->onTimeout();
  }

  // Every consumer sees the packet, also after one of them has returned false.
  bool consume(std::shared_ptr<T> product) override
  {
    bool res = true;
    for (auto* con : consumers_)
    {
      if (!con->consume(product))
        res = false;
    }
    return res;
  }

private:
  std::vector<IConsumer<T>*> consumers_;
};

namespace pipeline_detail
{
// Names the calling thread "<pipeline> <role>", the name that top -H, perf and
// /proc show, so that the cost of each side can be told apart. A thread name
// holds 15 characters: the pipeline's name is cut, never the role.
inline void nameThisThread(const std::string& pipeline, const std::string& role)
{
  constexpr size_t MAX_NAME = 15;
  const size_t room = MAX_NAME - role.size() - 1;
  const std::string name = pipeline.substr(0, room) + " " + role;
  pthread_setname_np(pthread_self(), name.c_str());
}
}  // namespace pipeline_detail

// Runs the producer side on a thread named "<name> in" and the consumer side
// on one named "<name> out".
template <typename T>
class Pipeline
{
public:
  Pipeline(IProducer<T>& producer, IConsumer<T>& consumer, std::string name, INotifier& notifier)
    : producer_(producer), consumer_(consumer), name_(std::move(name)), notifier_(notifier), queue_(32), running_(false)
  {
  }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  ~Pipeline()
  {
    stop();
  }

  // Main thread. Starts both threads once; later calls do nothing.
  void run()
  {
    if (running_)
      return;
    running_ = true;
    stop_told_ = false;
    pThread_ = std::thread(&Pipeline::run_producer, this);
    cThread_ = std::thread(&Pipeline::run_consumer, this);
    notifier_.started(name_);
  }

  // Main thread. Stops both sides and waits for their threads. A pipeline
  // that stopped on its own is only waited for: its other thread may still
  // be in its last pass (a consumer's last timed wait ends in onTimeout),
  // and must be done before its producer and consumer may go away.
  void stop()
  {
    if (!running_)
    {
      join();
      return;
    }

    ROS_DEBUG("Stopping pipeline! <%s>", name_.c_str());

    // The producer's stop disconnects its stream, which is what ends a read in progress.
    consumer_.stopConsumer();
    producer_.stopProducer();
    running_ = false;

    join();
    tellStopped();
  }

  // Any thread: packets lost so far because the queue was full.
  uint64_t overflows() const
  {
    return overflows_.load(std::memory_order_relaxed);
  }

private:
  void join()
  {
    // A side that ends the pipeline from its own thread cannot wait for itself.
    for (std::thread* t : { &pThread_, &cThread_ })
      if (t->joinable() && t->get_id() != std::this_thread::get_id())
        t->join();
  }

  void run_producer()
  {
    pipeline_detail::nameThisThread(name_, "in");
    producer_.setupProducer();
    std::vector<std::unique_ptr<T>> products;
    while (running_)
    {
      if (!producer_.tryGet(products))
        break;

      for (auto& p : products)
      {
        // Never waits for the consumer: a full queue drops the packet.
        if (!queue_.try_enqueue(std::move(p)))
        {
          overflows_.fetch_add(1, std::memory_order_relaxed);
          if (auto held = overflow_log_.admit())
            ROS_ERROR("Pipeline producer overflowed! <%s>%s", name_.c_str(), held->c_str());
        }
      }
      products.clear();
    }
    producer_.teardownProducer();
    ROS_DEBUG("Pipeline producer ended! <%s>", name_.c_str());
    consumer_.stopConsumer();
    running_ = false;
    tellStopped();
  }

  void run_consumer()
  {
    pipeline_detail::nameThisThread(name_, "out");
    consumer_.setupConsumer();
    std::unique_ptr<T> product;
    while (running_)
    {
      // The bounded wait is what lets this thread notice running_ going false.
      if (!queue_.wait_dequeue_timed(product, std::chrono::milliseconds(8)))
      {
        consumer_.onTimeout();
        continue;
      }
      if (!consumer_.consume(std::shared_ptr<T>(std::move(product))))
        break;
    }
    consumer_.teardownConsumer();
    ROS_DEBUG("Pipeline consumer ended! <%s>", name_.c_str());
    producer_.stopProducer();
    running_ = false;
    tellStopped();
  }

  // Both threads and stop may end the pipeline at nearly the same time;
  // only the first tells the notifier.
  void tellStopped()
  {
    if (!stop_told_.exchange(true))
      notifier_.stopped(name_);
  }

  IProducer<T>& producer_;
  IConsumer<T>& consumer_;
  std::string name_;
  INotifier& notifier_;
  moodycamel::BlockingReaderWriterQueue<std::unique_ptr<T>, 512> queue_;
  std::atomic<bool> running_;
  std::atomic<uint64_t> overflows_{ 0 };
  std::atomic<bool> stop_told_{ false };
  // A consumer that falls behind loses packet after packet.
  LogThrottle overflow_log_;
  std::thread pThread_;
  std::thread cThread_;
};
