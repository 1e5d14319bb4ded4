/*
 * Appends timestamped entries to one bounded list per kind of entry and hands out copies of them.
 * One mutex guards all the lists: the writers take it before they call push(), which does not
 * lock, while the getters leave the locking to copy(). Where the time is taken here, the clock is
 * read with the lock already held, so the entries of such a list stand in time order.
 */
#include "record.h"

#include <time.h>

namespace tessera_sim
{
double monotonicNow()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Recorder::script(int port, const std::string& text)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(scripts_, ScriptRecord{ monotonicNow(), port, text });
}

void Recorder::setpoint(const Joints& q, int32_t keepalive)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(setpoints_, SetpointRecord{ monotonicNow(), q, keepalive });
}

void Recorder::waypointRequest(long number)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(requests_, WaypointRequestRecord{ monotonicNow(), number });
}

void Recorder::waypointAnswer(const std::vector<double>& values)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(answers_, WaypointAnswerRecord{ monotonicNow(), values });
}

// The time comes from the caller, so entries stand in order of arrival and t need not rise.
void Recorder::brake(double t, const Joints& q, const Joints& qd)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(brakes_, BrakeRecord{ t, q, qd });
}

void Recorder::servo(const Joints& q)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(servos_, PoseRecord{ monotonicNow(), q });
}

void Recorder::event(const std::string& program, const std::string& what)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(events_, EventRecord{ monotonicNow(), program, what });
}

void Recorder::text(const std::string& text)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(texts_, TextRecord{ monotonicNow(), text });
}

// The record holds t before tag, the reverse of the parameters here.
void Recorder::taggedWrite(uint64_t tag, double t)
{
  std::lock_guard<std::mutex> lock(mutex_);
  push(tagged_writes_, TaggedWriteRecord{ t, tag });
}

void Recorder::clear()
{
  // One lock spans all the lists, so no entry slips in halfway; two getter calls in a row may
  // still straddle a clear().
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
  setpoints_.clear();
  requests_.clear();
  answers_.clear();
  brakes_.clear();
  servos_.clear();
  events_.clear();
  texts_.clear();
  tagged_writes_.clear();
}

std::vector<ScriptRecord> Recorder::scripts() const
{
  // The mutex must not be held here: copy() locks it, and std::mutex is not recursive.
  return copy(scripts_);
}
std::vector<SetpointRecord> Recorder::setpoints() const
{
  return copy(setpoints_);
}
std::vector<WaypointRequestRecord> Recorder::waypointRequests() const
{
  return copy(requests_);
}
std::vector<WaypointAnswerRecord> Recorder::waypointAnswers() const
{
  return copy(answers_);
}
std::vector<BrakeRecord> Recorder::brakes() const
{
  return copy(brakes_);
}
std::vector<PoseRecord> Recorder::servos() const
{
  return copy(servos_);
}
std::vector<EventRecord> Recorder::events() const
{
  return copy(events_);
}
std::vector<TextRecord> Recorder::texts() const
{
  return copy(texts_);
}
std::vector<TaggedWriteRecord> Recorder::taggedWrites() const
{
  return copy(tagged_writes_);
}
}  // namespace tessera_sim
