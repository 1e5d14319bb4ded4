#pragma once

// What a running process costs the machine, read from /proc: CPU time as a
// share of one core, and resident memory; and per thread, CPU time and how
// often it went to sleep and was woken again.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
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

// User + system seconds from a stat file of /proc (a process's or a
// thread's); -1 when unreadable.
inline double cpuSecondsOf(const std::string& stat_path)
{
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted
  // from the last ')', after which comes field 3 (the state).
  const size_t end = text.rfind(')');
  if (end == std::string::npos)
    return -1;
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
      return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

// The number after `key` in a status file of /proc; -1 when there is none.
inline long statusValue(const std::string& status_path, const std::string& key)
{
  std::ifstream status(status_path);
  for (std::string line; std::getline(status, line);)
  {
    if (line.compare(0, key.size(), key) == 0)
      return std::stol(line.substr(key.size()));
  }
  return -1;
}

inline ProcessSample sampleProcess(pid_t pid)
{
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessSample s;
  s.cpu_seconds = cpuSecondsOf(dir + "/stat");
  s.rss_kb = statusValue(dir + "/status", "VmRSS:");
  return s;
}

struct ThreadSample
{
  std::string name;         // as the thread set it (15 characters at most)
  double cpu_seconds = -1;  // user + system time
  long wakeups = -1;        // voluntary context switches: each one a sleep that ended in a wake-up
};

// Every thread of a process, by thread id. A thread that ends while it is
// read is left out.
inline std::map<pid_t, ThreadSample> sampleThreads(pid_t pid)
{
  std::map<pid_t, ThreadSample> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir)
    return threads;
  while (dirent* entry = readdir(dir))
  {
    if (entry->d_name[0] == '.')
      continue;
    const std::string path = tasks + "/" + entry->d_name;
    ThreadSample t;
    std::ifstream comm(path + "/comm");
    std::getline(comm, t.name);
    t.cpu_seconds = cpuSecondsOf(path + "/stat");
    t.wakeups = statusValue(path + "/status", "voluntary_ctxt_switches:");
    if (t.cpu_seconds >= 0 && t.wakeups >= 0)
      threads[static_cast<pid_t>(std::stol(entry->d_name))] = t;
  }
  closedir(dir);
  return threads;
}

// What a group of threads cost over a window.
struct ThreadGroupCost
{
  double cpu_percent = 0;    // of one core
  double wakeups_per_s = 0;  // sleeps that ended in a wake-up, per second
};

// CPU and memory of one process over a measuring window: begin, any number
// of samples, finish. Times are CLOCK_MONOTONIC seconds.
class ProcessCost
{
public:
  explicit ProcessCost(pid_t pid) : pid_(pid)
  {
  }

  pid_t pid() const
  {
    return pid_;
  }

  bool begin(double now)
  {
    first_ = sampleProcess(pid_);
    first_threads_ = sampleThreads(pid_);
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
    last_threads_ = sampleThreads(pid_);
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

  // The threads alive at the end of the window, in groups named by
  // `group_of(thread id, thread name)`; a thread started within the window
  // counts from its start.
  std::map<std::string, ThreadGroupCost>
  threadCost(const std::function<std::string(pid_t, const std::string&)>& group_of) const
  {
    std::map<std::string, ThreadGroupCost> groups;
    const double seconds = end_time_ - begin_time_;
    for (const auto& [tid, last] : last_threads_)
    {
      const auto first = first_threads_.find(tid);
      const double cpu = last.cpu_seconds - (first == first_threads_.end() ? 0 : first->second.cpu_seconds);
      const long wakeups = last.wakeups - (first == first_threads_.end() ? 0 : first->second.wakeups);
      ThreadGroupCost& group = groups[group_of(tid, last.name)];
      group.cpu_percent += 100.0 * cpu / seconds;
      group.wakeups_per_s += static_cast<double>(wakeups) / seconds;
    }
    return groups;
  }

private:
  pid_t pid_;
  ProcessSample first_, last_;
  std::map<pid_t, ThreadSample> first_threads_, last_threads_;
  double begin_time_ = 0, end_time_ = 0;
  std::vector<std::pair<double, long>> rss_samples_;  // (time, VmRSS kB), one per sample
};
}  // namespace tessera_bench
