#pragma once

// Everything the simulated controller received or did that tests assert on,
// each entry with a CLOCK_MONOTONIC timestamp in seconds (the clock of
// std::chrono::steady_clock on Linux, so tests can compare with their own).

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kinematics.h"

namespace tessera_sim
{
double monotonicNow();

struct ScriptRecord
{
  double t;
  int port;
  std::string text;
};
struct SetpointRecord
{
  double t;
  Joints q;
  int32_t keepalive;
};
struct WaypointRequestRecord
{
  double t;
  long number;
};
struct WaypointAnswerRecord
{
  double t;
  std::vector<double> values;  // the numbers read; their count is the read's count
};
struct PoseRecord  // a position a servoj executed
{
  double t;
  Joints q;
};
struct BrakeRecord  // where the servo program's brake found the arm
{
  double t;   // the arm's step at which the brake was given
  Joints q;   // target positions then
  Joints qd;  // and velocities: the speed it braked from
};
struct EventRecord  // a program's life: started, connected, ended, ...
{
  double t;
  std::string program;
  std::string what;
};
struct TextRecord  // textmsg() of a running program
{
  double t;
  std::string text;
};
struct TaggedWriteRecord  // a tagged realtime packet handed to a client's socket (--tag-realtime)
{
  double t;  // just before the send that wrote its last byte
  uint64_t tag;
};

// Thread-safe lists, each bounded (oldest entries dropped) so that a long run
// does not grow without end.
class Recorder
{
public:
  static constexpr size_t kMaxEntries = 1000000;

  void script(int port, const std::string& text);
  void setpoint(const Joints& q, int32_t keepalive);
  void waypointRequest(long number);
  void waypointAnswer(const std::vector<double>& values);
  void brake(double t, const Joints& q, const Joints& qd);
  void servo(const Joints& q);
  void event(const std::string& program, const std::string& what);
  void text(const std::string& text);
  void taggedWrite(uint64_t tag, double t);
  void clear();

  std::vector<ScriptRecord> scripts() const;
  std::vector<SetpointRecord> setpoints() const;
  std::vector<WaypointRequestRecord> waypointRequests() const;
  std::vector<WaypointAnswerRecord> waypointAnswers() const;
  std::vector<BrakeRecord> brakes() const;
  std::vector<PoseRecord> servos() const;
  std::vector<EventRecord> events() const;
  std::vector<TextRecord> texts() const;
  std::vector<TaggedWriteRecord> taggedWrites() const;

private:
  template <typename T>
  static void push(std::deque<T>& list, T entry)
  {
    if (list.size() >= kMaxEntries)
      list.pop_front();
    list.push_back(std::move(entry));
  }
  template <typename T>
  std::vector<T> copy(const std::deque<T>& list) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<T>(list.begin(), list.end());
  }

  mutable std::mutex mutex_;
  std::deque<ScriptRecord> scripts_;
  std::deque<SetpointRecord> setpoints_;
  std::deque<WaypointRequestRecord> requests_;
  std::deque<WaypointAnswerRecord> answers_;
  std::deque<BrakeRecord> brakes_;
  std::deque<PoseRecord> servos_;
  std::deque<EventRecord> events_;
  std::deque<TextRecord> texts_;
  std::deque<TaggedWriteRecord> tagged_writes_;
};
}  // namespace tessera_sim
