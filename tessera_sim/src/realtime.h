#pragma once

namespace tessera_sim
{
// Asks for real-time (SCHED_FIFO) scheduling of the calling thread, so that
// the controller's periodic work (realtime packets, servoj periods, the
// reverse connections) keeps its timing on a busy machine, as it would on a
// real controller. Best effort: without the privilege nothing changes.
// Threads that call it only ever wait on sockets, clocks or conditions.
void preferRealtime();
// Turns preferRealtime into a no-op (--no-realtime).
void disableRealtime();
}  // namespace tessera_sim
