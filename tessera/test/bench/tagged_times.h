#pragma once

// Time stamps of tagged joint states, as bench_corvid's helper processes
// record them. A message's tag is its last joint's effort: the simulator
// started with --tag-realtime numbers its realtime packets there, and the
// bare publisher numbers its messages the same way, so one subscriber serves
// both. The bare publisher also carries the time of its publish in the
// effort of the joint before, so that it records nothing itself and its
// memory stays its own. Every time is CLOCK_MONOTONIC in seconds, the clock
// of the simulator's records.
//
// File format: one "tag time" pair per line.

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tessera_bench
{
struct TaggedTime
{
  uint64_t tag;
  double t;
};

inline double monotonicSeconds()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr size_t TAG_JOINT = 5;
constexpr size_t SEND_TIME_JOINT = 4;

// The tag of a sensor_msgs/JointState; false for one that carries none.
template <typename JointState>
bool tagOf(const JointState& msg, uint64_t& tag)
{
  if (msg.effort.size() <= TAG_JOINT || !(msg.effort[TAG_JOINT] >= 1.0))
    return false;
  tag = static_cast<uint64_t>(msg.effort[TAG_JOINT]);
  return true;
}

inline bool writeTaggedTimes(const std::string& path, const std::vector<TaggedTime>& times)
{
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file)
    return false;
  for (const auto& t : times)
    std::fprintf(file, "%llu %.9f\n", static_cast<unsigned long long>(t.tag), t.t);
  return std::fclose(file) == 0;
}

// Empty when the file is missing.
inline std::vector<TaggedTime> readTaggedTimes(const std::string& path)
{
  std::vector<TaggedTime> times;
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file)
    return times;
  unsigned long long tag = 0;
  double t = 0;
  while (std::fscanf(file, "%llu %lf", &tag, &t) == 2)
    times.push_back({ tag, t });
  std::fclose(file);
  return times;
}
}  // namespace tessera_bench
