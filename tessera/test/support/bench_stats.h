#pragma once

// Order statistics of a benchmark's samples (latencies, intervals).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace tessera_bench
{
// The nearest-rank percentile, p in [0, 1]: the smallest sample that at least
// p of all samples do not exceed; p = 1 is the maximum. NaN without samples.
inline double percentile(std::vector<double> samples, double p)
{
  if (samples.empty())
    return std::numeric_limits<double>::quiet_NaN();
  std::sort(samples.begin(), samples.end());
  const double rank = std::ceil(p * static_cast<double>(samples.size()));
  const size_t index = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}
}  // namespace tessera_bench
