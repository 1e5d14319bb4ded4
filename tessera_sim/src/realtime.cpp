/*
 * Gives the calling thread a fixed SCHED_FIFO priority unless the shared atomic switch is off;
 * switching off leaves earlier threads unchanged.
 */
#include "realtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

namespace tessera_sim
{
namespace
{
std::atomic<bool> g_enabled{ true };
constexpr int kPriority = 20;
}  // namespace

void preferRealtime()
{
  if (!g_enabled)
    return;
  sched_param p{};
  p.sched_priority = kPriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

void disableRealtime()
{
  g_enabled = false;
}
}  // namespace tessera_sim
