/*
 * Counts how late setpoints went out, in buckets that widen with the lateness. The pacer records
 * each send, and the summary walks the counts for the 99th percentile, while total and worst are
 * kept apart from the buckets. Nothing here locks: the follower clears, fills and summarises it on
 * the streaming thread.
 */
#include "tessera/ros/setpoint_lateness.h"

#include <algorithm>

void LatenessHistogram::clear()
{
  counts_.fill(0);
  total_ = 0;
  worst_us_ = 0;
}

void LatenessHistogram::record(std::chrono::steady_clock::duration lateness)
{
  // An early send counts as 0: -37 us would otherwise give -3, a huge index as size_t.
  const int64_t us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(lateness).count());
  ++counts_[bucketOf(us)];
  ++total_;
  worst_us_ = std::max(worst_us_, us);
}

size_t LatenessHistogram::bucketOf(int64_t us)
{
  if (us < FINE_LIMIT_US)
    return static_cast<size_t>(us / 10);
  size_t base = FINE_BUCKETS;
  for (int64_t low = FINE_LIMIT_US, step = 100; low < COARSE_LIMIT_US; low *= 10, step *= 10)
  {
    if (us < low * 10)
      return base + static_cast<size_t>((us - low) / step);
    base += BUCKETS_PER_DECADE;
  }
  return BUCKETS - 1;
}

// Inverse of bucketOf, with an exclusive edge: 37 us falls in fine bucket 3, whose edge is 40.
int64_t LatenessHistogram::upperEdgeOf(size_t bucket)
{
  if (bucket < FINE_BUCKETS)
    return static_cast<int64_t>(bucket + 1) * 10;
  size_t within = bucket - FINE_BUCKETS;
  int64_t low = FINE_LIMIT_US;
  int64_t step = 100;
  while (within >= BUCKETS_PER_DECADE)
  {
    within -= BUCKETS_PER_DECADE;
    low *= 10;
    step *= 10;
  }
  return low + static_cast<int64_t>(within + 1) * step;
}

SetpointLateness LatenessHistogram::summary() const
{
  SetpointLateness summary;
  summary.setpoints = total_;
  summary.worst = std::chrono::microseconds(worst_us_);
  // Without setpoints, rank would be 0 and the first bucket would match.
  if (total_ == 0)
    return summary;
  // The smallest count that holds 99 % of the setpoints, in whole numbers:
  // 0.99 * 100 in floating point may round up past 99.
  const uint64_t rank = (total_ * 99 + 99) / 100;
  uint64_t seen = 0;
  for (size_t b = 0; b < BUCKETS; ++b)
  {
    seen += counts_[b];
    if (seen >= rank)
    {
      // The last bucket has no upper edge; no bucket's edge is beyond the worst seen.
      const int64_t edge = b + 1 == BUCKETS ? worst_us_ : std::min(upperEdgeOf(b), worst_us_);
      summary.p99 = std::chrono::microseconds(edge);
      break;
    }
  }
  return summary;
}
