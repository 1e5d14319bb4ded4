#pragma once

// What a test sees of a running node from outside: whether its topics flow,
// and how many descriptors and how much memory its process holds.

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "inbox.h"
#include "wait.h"

namespace tessera_e2e
{
// Messages published from now on: `count` of them, more than could have been
// on their way before.
template <typename M>
::testing::AssertionResult flowing(tessera_test::Inbox<M>& inbox, size_t count, const std::string& topic,
                                   std::chrono::milliseconds within = std::chrono::seconds(15))
{
  inbox.clear();
  return tessera_test::waitFor([&] { return inbox.size() >= count; },
                               std::to_string(count) + " new messages on " + topic, within);
}

struct Resources
{
  long descriptors = -1;  // entries of /proc/<pid>/fd
  long rss_kib = -1;      // VmRSS of /proc/<pid>/status
};

inline Resources resourcesOf(pid_t pid)
{
  Resources r;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* dir = opendir((proc + "/fd").c_str()))
  {
    r.descriptors = 0;
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.')
        ++r.descriptors;
    closedir(dir);
  }
  std::ifstream status(proc + "/status");
  for (std::string key; status >> key;)
  {
    if (key == "VmRSS:")
    {
      status >> r.rss_kib;
      break;
    }
    std::getline(status, key);
  }
  return r;
}

inline std::ostream& operator<<(std::ostream& os, const Resources& r)
{
  return os << r.descriptors << " descriptors, " << r.rss_kib << " KiB resident";
}
}  // namespace tessera_e2e
