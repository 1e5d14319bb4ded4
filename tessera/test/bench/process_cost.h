#pragma once

// What a running process costs the machine, read from /proc: CPU time as a
// share of one core, and resident memory.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessera_bench
{
struct ProcessSample
{
  double cpu_seconds = -1;  // user + system time of all its threads; -1 when unreadable
  long rss_kb = -1;         // VmRSS; -1 when unreadable
};

inline ProcessSample sampleProcess(pid_t pid)
{
  ProcessSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted
  // from the last ')', after which comes field 3 (the state).
  const size_t end = text.rfind(')');
  if (end != std::string::npos)
  {
    std::istringstream fields(text.substr(end + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
      if (i == 14)
        utime = std::stoull(field);
      if (i == 15)
      {
        stime = std::stoull(field);
        s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
      }
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
  {
    if (line.compare(0, 6, "VmRSS:") == 0)
      s.rss_kb = std::stol(line.substr(6));
  }
  return s;
}

// CPU and memory of one process over a measuring window: begin, any number
// of samples, finish. Times are CLOCK_MONOTONIC seconds.
class ProcessCost
{
public:
  explicit ProcessCost(pid_t pid) : pid_(pid)
  {
  }

  bool begin(double now)
  {
    first_ = sampleProcess(pid_);
    begin_time_ = now;
    rss_samples_ = { { now, first_.rss_kb } };
    return first_.cpu_seconds >= 0 && first_.rss_kb >= 0;
  }
  void sample(double now)
  {
    rss_samples_.push_back({ now, sampleProcess(pid_).rss_kb });
  }
  bool finish(double now)
  {
    last_ = sampleProcess(pid_);
    end_time_ = now;
    rss_samples_.push_back({ now, last_.rss_kb });
    return last_.cpu_seconds >= 0 && last_.rss_kb >= 0 && end_time_ > begin_time_;
  }

  // Of one core, over the window.
  double cpuPercent() const
  {
    return 100.0 * (last_.cpu_seconds - first_.cpu_seconds) / (end_time_ - begin_time_);
  }
  long rssKb() const
  {
    return last_.rss_kb;
  }
  // Resident memory at the end of the window minus at its beginning.
  long rssGrowthKb() const
  {
    return last_.rss_kb - first_.rss_kb;
  }
  // How far the second half of the window rose above the peak of the first
  // half: a process that does not grow stays at or below it, give or take
  // the allocator's and the kernel's few pages.
  long rssRiseAfterFirstHalfKb() const
  {
    const double middle = (begin_time_ + end_time_) / 2;
    long first_peak = 0, second_peak = 0;
    for (const auto& [t, kb] : rss_samples_)
    {
      long& peak = t <= middle ? first_peak : second_peak;
      peak = std::max(peak, kb);
    }
    return second_peak - first_peak;
  }

private:
  pid_t pid_;
  ProcessSample first_, last_;
  double begin_time_ = 0, end_time_ = 0;
  std::vector<std::pair<double, long>> rss_samples_;  // (time, VmRSS kB), one per sample
};
}  // namespace tessera_bench
