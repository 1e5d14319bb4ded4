// The path that goals are checked against and that the followers command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "trajectory_path.h"

using namespace std::chrono_literals;
using trajectory_path::Joints;

// Checks peakSpeed against brute force: the segment's velocity is evaluated at 100001 evenly
// spaced times, both ends included, and the largest magnitude found is taken as the truth.
TEST(TrajectoryPath, PeakSpeedIsTheFastestAnywhereOnTheSegment)
{
  struct Case
  {
    const char* what;
    double T, p0, p1, v0, v1;
  };
  const std::vector<Case> cases = {
    // 1 rad in 0.1 s from rest to rest: 15 rad/s in the middle, though
    // neither end declares any speed.
    { "rest to rest", 0.1, 0.0, 1.0, 0.0, 0.0 },       { "fastest at an end", 1.0, 0.0, 1.0, 3.0, 0.0 },
    { "overshoot and back", 0.5, 0.0, 0.0, 2.0, 2.0 }, { "constant speed", 2.0, -1.0, 1.0, 1.0, 1.0 },
    { "backwards", 0.3, 2.0, 1.0, 0.0, -0.5 },
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Magnitudes are compared, so starting from zero is a correct lower bound even for the segment
    // that runs backwards.
    double sampled = 0.0;
    for (int i = 0; i <= 100000; ++i)
      sampled = std::max(sampled,
                         std::fabs(trajectory_path::velocity(c.T * i / 100000.0, c.T, c.p0, c.p1, c.v0, c.v1)));
    // Samples can fall just beside the true peak, so the match is not exact. The allowance grows
    // with the speed: for a peak of 15 it is 1e-6 * 16, or 0.000016.
    EXPECT_NEAR(trajectory_path::peakSpeed(c.T, c.p0, c.p1, c.v0, c.v1), sampled, 1e-6 * (1 + sampled));
  }
  // A check against a number worked out by hand, in case velocity and peakSpeed share a mistake:
  // the mean speed is 1 / 0.1 = 10 rad/s, and the peak is 1.5 times that.
  EXPECT_DOUBLE_EQ(trajectory_path::peakSpeed(0.1, 0.0, 1.0, 0.0, 0.0), 15.0);
}

TEST(TrajectoryPath, SamplerFollowsTheSegmentsThenHoldsTheLastPointAtRest)
{
  const Joints zero{}, one = { 1, 1, 1, 1, 1, 1 }, two = { 2, 2, 2, 2, 2, 2 }, slope = { 1, 1, 1, 1, 1, 1 };
  // The first segment covers 1 rad in 1 s with a speed of 1 at both ends, so position equals time
  // there: 0.5 at 500 ms. The second starts at speed 1 and ends at rest, and its expected values
  // come from position and velocity.
  const std::vector<TrajectoryPoint> points = { TrajectoryPoint(zero, slope, 0us), TrajectoryPoint(one, slope, 1s),
                                                TrajectoryPoint(two, zero, 2s) };
  // One sampler serves all the rows, so the step from 1500 ms back to 250 ms shows that an earlier
  // query does not affect a later one.
  trajectory_path::Sampler path(points);
  Joints q, qd;
  struct Case
  {
    std::chrono::nanoseconds t;
    double q, qd;
  };
  // In order, back in time, and past the end.
  for (const Case& c : { Case{ 0ns, 0.0, 1.0 }, Case{ 500ms, 0.5, 1.0 }, Case{ 1s, 1.0, 1.0 },
                         Case{ 1500ms, trajectory_path::position(0.5, 1.0, 1, 2, 1, 0),
                               trajectory_path::velocity(0.5, 1.0, 1, 2, 1, 0) },
                         Case{ 250ms, 0.25, 1.0 }, Case{ 2s, 2.0, 0.0 }, Case{ 10s, 2.0, 0.0 } })
  {
    SCOPED_TRACE(std::to_string(c.t.count()) + " ns");
    path.at(c.t, q, qd);
    for (size_t j = 0; j < 6; ++j)
    {
      // A point gives its six joints the same values, so one expected pair serves them all.
      EXPECT_NEAR(q[j], c.q, 1e-12);
      EXPECT_NEAR(qd[j], c.qd, 1e-12);
    }
  }
}
