#pragma once

#include <sys/types.h>

#include <string>

namespace tessera_soak
{
// What a process holds at one moment, read from /proc.
struct ResourceSample
{
  long rss_kb = 0;       // VmRSS
  long descriptors = 0;  // entries of /proc/<pid>/fd
  long threads = 0;
  double cpu_s = 0.0;  // user + system time so far
};

// False when the process is gone (or /proc cannot be read).
bool sampleResources(pid_t pid, ResourceSample& sample);

// "VmRSS 23456 kB, 31 descriptors, 14 threads, CPU 12.34 s"
std::string describe(const ResourceSample& sample);

// The largest value of each field seen so far.
void keepPeak(ResourceSample& peak, const ResourceSample& sample);
}  // namespace tessera_soak
