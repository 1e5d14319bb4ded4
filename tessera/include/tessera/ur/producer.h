#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ros/console.h>

#include "tessera/bin_parser.h"
#include "tessera/log_throttle.h"
#include "tessera/pipeline.h"
#include "tessera/ur/backoff.h"
#include "tessera/ur/parser.h"
#include "tessera/ur/ros_shutdown.h"
#include "tessera/ur/stream.h"

// Feeds packets from a controller stream: each tryGet reads exactly one
// length-prefixed packet, retrying with a growing pause and reconnecting for as
// long as reading fails, and hands it to the version's parser.
//
// A packet too long for the buffer is skipped without a pause: the
// connection it came on still works.
//
// The pause (Backoff) grows after every failed connection attempt, and only
// a packet read successfully brings it back to 1 s. It counts from the start
// of the attempt that failed: an attempt that waited out its connect
// time-out (a link that drops everything) has paused long enough, and the
// next one begins at once, so a link that returns is found within the
// stream's SYN resend interval, not a time-out and a pause later. A failure
// is logged with what is left of the pause: "Failed to connect to ..." after a connection
// attempt (the socket's line before it says why), "Failed to read from
// stream, ..." after a read (the stream's line before it says why when it was
// not the controller ending the connection). While the controller stays away
// the same line would come with every attempt: each is logged once, then
// once a minute with the count of those held back (LogThrottle::RETRY_PERIOD).
//
// A stop (stopProducer, or ROS shutting down while ROS is initialised) ends
// tryGet with false in every stream state: at once while pausing, and within
// the read, name resolution or connection attempt in progress otherwise, also
// when it comes just before one begins. A stopped producer stays stopped.
template <typename T>
class URProducer final : public IProducer<T>
{
public:
  // `second` is how long one second of the pause lasts; tests shorten it.
  URProducer(URStream& stream, URParser<T>& parser, std::chrono::nanoseconds second = std::chrono::seconds(1))
    : stream_(stream), parser_(parser), second_(second)
  {
  }

  // Producer thread. A failed connection is left to the first read's retries.
  void setupProducer() override
  {
    attempt_started_ = std::chrono::steady_clock::now();
    stream_.connect(&stopped_);
  }

  // Producer thread.
  void teardownProducer() override
  {
    stream_.disconnect();
  }

  // Any thread, also while tryGet runs.
  void stopProducer() override
  {
    {
      // Set under the pause's lock, so a pause cannot miss the wake-up between
      // its test of the flag and its wait.
      std::lock_guard<std::mutex> lock(pause_mutex_);
      stopped_ = true;
    }
    pause_cv_.notify_all();
    // The flag alone would not end a read blocked on a connected stream:
    // disconnecting wakes it, and the stream then reports itself closed.
    stream_.disconnect();
  }

  // Producer thread. The parser's result for one packet, or false on a stop.
  bool tryGet(std::vector<std::unique_ptr<T>>& products) override
  {
    uint8_t buf[BUFFER_SIZE];
    size_t total = 0;
    for (;;)
    {
      if (stopping())
        return false;
      if (stream_.read(buf, sizeof(buf), total))
      {
        backoff_.succeeded();
        retry_log_.reset();
        break;
      }
      // Closed means this side disconnected: a stop, never a reason to retry.
      if (stream_.closed() || stopping())
        return false;
      // A packet too long for the buffer was skipped and the connection is
      // at the next one. It is read at once: during a pause the packets
      // behind it would pile up in the connection and then reach the queue
      // faster than the consumer takes them, and the queue drops what does
      // not fit.
      if (stream_.skippedPacket())
        continue;

      const bool connect_failed = stream_.lastConnectFailed();
      // After a failed read the pause starts now; after a failed connect,
      // when that attempt began.
      const auto until = (connect_failed ? attempt_started_ : std::chrono::steady_clock::now()) +
                         backoff_.pause().count() * second_;
      const long pause_s = secondsUntil(until);
      if (auto held = retry_log_.admit((connect_failed ? "connect " : "read ") + std::to_string(pause_s)))
      {
        if (connect_failed)
          ROS_WARN("Failed to connect to %s:%d, reconnecting in %ld seconds...%s", stream_.host().c_str(),
                   stream_.port(), pause_s, held->c_str());
        else
          ROS_WARN("Failed to read from stream, reconnecting in %ld seconds...%s", pause_s, held->c_str());
      }
      if (!pause(until))
        return false;
      // The stop flag goes with the connect: a stop that comes after this
      // test but before the connect begins still ends it.
      if (stopping())
        return false;
      attempt_started_ = std::chrono::steady_clock::now();
      // A connection alone does not reset the pause: only a packet does.
      if (stream_.connect(&stopped_))
        continue;
      backoff_.failed();
    }

    BinParser bp(buf, total);
    return parser_.parse(bp, products);
  }

  // Any thread. While the producer waits before its next connection attempt:
  // when that wait ends (steady clock, ns, as StreamCounters::now); 0 otherwise.
  int64_t reconnectingAt() const
  {
    return reconnect_at_ns_.load(std::memory_order_relaxed);
  }

private:
  static constexpr size_t BUFFER_SIZE = 4096;
  // How often a pause looks at ROS, which cannot wake it.
  static constexpr std::chrono::milliseconds ROS_POLL{ 50 };

  bool stopping() const
  {
    return stopped_ || rosShuttingDown();
  }

  // The whole seconds (of `second_`) from now to `until`, rounded up.
  long secondsUntil(std::chrono::steady_clock::time_point until) const
  {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return 0;
    return static_cast<long>((left + second_ - std::chrono::nanoseconds(1)) / second_);
  }

  // Sleeps until `until`; false when a stop came first.
  bool pause(std::chrono::steady_clock::time_point until)
  {
    reconnect_at_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count(),
                           std::memory_order_relaxed);
    struct ClearOnReturn
    {
      std::atomic<int64_t>& at;
      ~ClearOnReturn()
      {
        at.store(0, std::memory_order_relaxed);
      }
    } clear_on_return{ reconnect_at_ns_ };
    std::unique_lock<std::mutex> lock(pause_mutex_);
    for (;;)
    {
      if (stopped_ || rosShuttingDown())
        return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until)
        return true;
      const std::chrono::steady_clock::duration left = until - now;
      pause_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, ROS_POLL));
    }
  }

  URStream& stream_;
  URParser<T>& parser_;
  Backoff backoff_;
  // Producer thread: when the last connection attempt began.
  std::chrono::steady_clock::time_point attempt_started_{};
  // Producer thread. The lines of an outage: each of its kinds once, then a
  // reminder now and then; a packet ends the outage.
  LogThrottle retry_log_{ LogThrottle::RETRY_PERIOD };

  const std::chrono::nanoseconds second_;
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  std::atomic<bool> stopped_{ false };
  std::atomic<int64_t> reconnect_at_ns_{ 0 };
};
