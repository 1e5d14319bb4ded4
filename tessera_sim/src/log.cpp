/*
 * Writes prefixed lines to stdout under one process-wide mutex, with an atomic quiet flag that is
 * tested before the mutex is taken.
 */
#include "log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tessera_sim
{
namespace
{
std::mutex g_mutex;
std::atomic<bool> g_quiet{ false };
}  // namespace

void logLine(const std::string& text)
{
  if (g_quiet)
    return;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::fprintf(stdout, "[tessera_sim] %s\n", text.c_str());
  std::fflush(stdout);
}

void setQuiet(bool quiet)
{
  g_quiet = quiet;
}
}  // namespace tessera_sim
