/*
 * Keeps the arrival count and last arrival time of two streams in atomics, so that recording and
 * reading need no lock. One side calls record per arrival; the other asks latest or age and can
 * compare the age with staleAfter.
 */
#include "tessera/ros/stream_freshness.h"

#include <algorithm>

StreamFreshness::Clock::duration staleAfter(double expected_rate)
{
  using Seconds = std::chrono::duration<double>;
  // Ten periods, but at least half a second: 125 per second gives 0.5 s, since ten periods are
  // only 0.08 s; 10 per second gives 1 s.
  const Seconds limit(std::max(0.5, 10.0 / expected_rate));
  return std::chrono::duration_cast<StreamFreshness::Clock::duration>(limit);
}

StreamFreshness::Counter& StreamFreshness::counter(Stream stream)
{
  return stream == Stream::Realtime ? realtime_ : state_;
}

const StreamFreshness::Counter& StreamFreshness::counter(Stream stream) const
{
  return stream == Stream::Realtime ? realtime_ : state_;
}

void StreamFreshness::record(Stream stream, Clock::time_point now)
{
  Counter& c = counter(stream);
  // The time goes first: a reader that sees the new count sees this time or
  // a later one.
  c.at.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  c.count.fetch_add(1, std::memory_order_release);
}

StreamFreshness::Arrival StreamFreshness::latest(Stream stream) const
{
  const Counter& c = counter(stream);
  Arrival arrival;
  arrival.count = c.count.load(std::memory_order_acquire);
  arrival.at = Clock::time_point(Clock::duration(c.at.load(std::memory_order_relaxed)));
  return arrival;
}

bool StreamFreshness::age(Stream stream, Clock::duration& age, Clock::time_point now) const
{
  const Arrival arrival = latest(stream);
  // Nothing has arrived yet: `age` is left untouched.
  if (arrival.count == 0)
    return false;
  age = now - arrival.at;
  return true;
}
