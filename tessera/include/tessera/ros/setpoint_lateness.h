#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

// How late the setpoints of one trajectory went out, for monitoring.
struct SetpointLateness
{
  uint64_t setpoints = 0;
  std::chrono::microseconds p99{ 0 };  // 99 % of the setpoints were at most this late
  std::chrono::microseconds worst{ 0 };
};

// The lateness of every setpoint of one trajectory in fixed buckets, so that
// recording one costs a few instructions and no allocation, however long the
// trajectory runs. Buckets are 10 us wide below 1 ms and keep two
// significant digits above (100 us wide up to 10 ms, 1 ms up to 100 ms, 10 ms
// up to 1 s); one bucket holds all from 1 s on. A quantile is the upper edge
// of its bucket: never below the true value, at most 10 us or 10 % above it
// (the worst lateness itself for the last bucket).
//
// Thread: the one thread that streams the setpoints.
class LatenessHistogram
{
public:
  void clear();
  // A send before its time counts as on time.
  void record(std::chrono::steady_clock::duration lateness);
  // The setpoints recorded, their 99th percentile and the worst.
  SetpointLateness summary() const;

private:
  static constexpr int64_t FINE_LIMIT_US = 1000;       // below: 10 us buckets
  static constexpr int64_t COARSE_LIMIT_US = 1000000;  // from here: one bucket
  static constexpr size_t FINE_BUCKETS = 100;
  static constexpr size_t BUCKETS_PER_DECADE = 90;
  static constexpr size_t BUCKETS = FINE_BUCKETS + 3 * BUCKETS_PER_DECADE + 1;

  static size_t bucketOf(int64_t us);
  static int64_t upperEdgeOf(size_t bucket);

  std::array<uint64_t, BUCKETS> counts_{};
  uint64_t total_ = 0;
  int64_t worst_us_ = 0;
};
