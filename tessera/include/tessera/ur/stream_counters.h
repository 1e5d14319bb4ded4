#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// What a controller stream has seen, for monitoring. Counted by the thread
// that reads the stream and by connect, with relaxed atomics: no lock and no
// allocation on the reading path. Read from any thread as a snapshot, whose
// fields may come from neighbouring moments (a monitor reading once a
// second does not mind).
struct StreamCounts
{
  uint64_t packets = 0;            // packets delivered whole
  int64_t last_packet_ns = 0;      // steady clock of the latest delivered packet; 0 before the first
  uint64_t connections = 0;        // connections established
  int64_t connected_since_ns = 0;  // steady clock of the latest connection; 0 before the first
  uint64_t oversized = 0;          // packets skipped as too long for the reader's buffer
  uint64_t bad_lengths = 0;        // connections dropped on a length field that no packet has
};

class StreamCounters
{
public:
  static int64_t now()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Reading thread.
  void packet()
  {
    packets_.fetch_add(1, std::memory_order_relaxed);
    last_packet_ns_.store(now(), std::memory_order_relaxed);
  }
  void oversized()
  {
    oversized_.fetch_add(1, std::memory_order_relaxed);
  }
  void badLength()
  {
    bad_lengths_.fetch_add(1, std::memory_order_relaxed);
  }
  // The thread that connects.
  void connected()
  {
    connected_since_ns_.store(now(), std::memory_order_relaxed);
    connections_.fetch_add(1, std::memory_order_relaxed);
  }

  // Any thread.
  StreamCounts snapshot() const
  {
    StreamCounts c;
    c.packets = packets_.load(std::memory_order_relaxed);
    c.last_packet_ns = last_packet_ns_.load(std::memory_order_relaxed);
    c.connections = connections_.load(std::memory_order_relaxed);
    c.connected_since_ns = connected_since_ns_.load(std::memory_order_relaxed);
    c.oversized = oversized_.load(std::memory_order_relaxed);
    c.bad_lengths = bad_lengths_.load(std::memory_order_relaxed);
    return c;
  }

private:
  std::atomic<uint64_t> packets_{ 0 };
  std::atomic<int64_t> last_packet_ns_{ 0 };
  std::atomic<uint64_t> connections_{ 0 };
  std::atomic<int64_t> connected_since_ns_{ 0 };
  std::atomic<uint64_t> oversized_{ 0 };
  std::atomic<uint64_t> bad_lengths_{ 0 };
};
