/*
 * Reads a process's memory, descriptors, threads and CPU time from /proc, and formats or merges
 * such samples. sampleResources passes one /proc/<pid> path to three readers in turn and gives up
 * at the first that fails. The formatting and merging work on samples already taken and open no
 * files.
 */
#include "node_resources.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tessera_soak
{
namespace
{
// "VmRSS:" and "Threads:" of /proc/<pid>/status.
bool readStatus(const std::string& proc, ResourceSample& sample)
{
  std::ifstream in(proc + "/status");
  bool rss = false, threads = false;
  for (std::string line; std::getline(in, line);)
  {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "VmRSS:")
      rss = static_cast<bool>(fields >> sample.rss_kb);
    else if (key == "Threads:")
      threads = static_cast<bool>(fields >> sample.threads);
  }
  // A file that did not open gives no lines, so it ends here as false, like a status that lacks
  // either field.
  return rss && threads;
}

long countDescriptors(const std::string& proc)
{
  DIR* dir = opendir((proc + "/fd").c_str());
  if (!dir)
    return -1;
  long count = 0;
  while (dirent* entry = readdir(dir))
  {
    // Skips "." and "..", which readdir lists beside the numbered descriptors.
    if (entry->d_name[0] != '.')
      ++count;
  }
  closedir(dir);
  return count;
}

// utime and stime, fields 14 and 15 of /proc/<pid>/stat. The command name
// (field 2) may hold spaces, so counting starts after its closing bracket.
bool readCpu(const std::string& proc, double& seconds)
{
  std::ifstream in(proc + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return false;
  // After the bracket and a space comes field 3; dropping fields 3 to 13 leaves utime next.
  std::istringstream fields(stat.substr(close + 2));
  std::string skipped;
  for (int field = 3; field < 14; ++field)
    fields >> skipped;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime))
    return false;
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
  seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}
}  // namespace

bool sampleResources(pid_t pid, ResourceSample& sample)
{
  const std::string proc = "/proc/" + std::to_string(pid);
  ResourceSample s;
  if (!readStatus(proc, s) || !readCpu(proc, s.cpu_s))
    return false;
  s.descriptors = countDescriptors(proc);
  if (s.descriptors < 0)
    return false;
  // Copied last, so a failed reading leaves the caller's sample as it was.
  sample = s;
  return true;
}

std::string describe(const ResourceSample& sample)
{
  char text[160];
  std::snprintf(text, sizeof text, "VmRSS %ld kB, %ld descriptors, %ld threads, CPU %.2f s", sample.rss_kb,
                sample.descriptors, sample.threads, sample.cpu_s);
  return text;
}

void keepPeak(ResourceSample& peak, const ResourceSample& sample)
{
  // Fields peak separately, so the result may mix values of different moments.
  peak.rss_kb = std::max(peak.rss_kb, sample.rss_kb);
  peak.descriptors = std::max(peak.descriptors, sample.descriptors);
  peak.threads = std::max(peak.threads, sample.threads);
  peak.cpu_s = std::max(peak.cpu_s, sample.cpu_s);
}
}  // namespace tessera_soak
