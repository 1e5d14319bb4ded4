#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "tessera/pipeline.h"
#include "tessera/ur/rt_state.h"
#include "tessera/ur/state.h"

// When each controller data stream last delivered a packet to the node, and
// how many it has delivered since start-up: what tells data that is current
// from data that has stopped coming (a silent port, a pipeline stopped after a
// bad packet, a controller gone). The trajectory action server refuses and
// stops motion on it; reports of the streams' health read the same record.
//
// The state stream is counted by its robot mode data, the part that carries
// the emergency and protective stops.
//
// Not the same as the stream's own StreamCounters, which count packets as the
// socket delivers them: a packet counts here only once it has been parsed,
// queued and handed to every consumer before the recorder, so a pipeline
// that has stopped or drops packets shows here as silence while its socket
// still reads.
//
// Threads: record() on the stream's pipeline consumer thread: two atomic
// stores, no lock and no allocation. latest() on any thread; the count and the
// time it returns may belong to two packets in a row, never to none.
class StreamFreshness
{
public:
  using Clock = std::chrono::steady_clock;

  enum class Stream
  {
    Realtime,  // port 30003, every realtime packet
    State,     // port 30002, robot mode data
  };

  struct Arrival
  {
    uint64_t count = 0;      // packets so far; 0: none yet
    Clock::time_point at{};  // of the latest; meaningless while count is 0
  };

  void record(Stream stream, Clock::time_point now = Clock::now());
  Arrival latest(Stream stream) const;

  // How long ago the latest packet came, or nothing when none came yet.
  // `age` is left alone then and the result is false.
  bool age(Stream stream, Clock::duration& age, Clock::time_point now = Clock::now()) const;

private:
  struct Counter
  {
    std::atomic<uint64_t> count{ 0 };
    std::atomic<Clock::rep> at{ 0 };
  };
  Counter& counter(Stream stream);
  const Counter& counter(Stream stream) const;

  Counter realtime_;
  Counter state_;
};

// When the data of a controller stream counts as stale, for every use at
// once. The rule: ten of the controller's periods, and at least half a
// second, so that a busy host that reads packets in bunches does not count
// as a silent controller.
//
//   use                                          stream     limit
//   a goal starts or goes on (ActionServer)      state      staleAfter(10 Hz): 1 s
//   a goal starts or goes on (ActionServer)      realtime   ~realtime_max_age, 0.1 s: the arm is
//                                                           judged by its positions, a setting
//   a stream's status: "No packet for N s"       each       staleAfter(its rate): 1 s, 0.5 s
//   the robot's status: STALE                    state      staleAfter(10 Hz): 1 s
//
// (A dead link is another thing: a port silent for ~receive_timeout is
// taken for a pulled cable and connected anew.)
StreamFreshness::Clock::duration staleAfter(double expected_rate);

// Records every realtime packet. Put it after the other realtime consumers,
// so that a recorded packet has reached them all.
//
// Thread: the realtime pipeline's consumer thread.
class RealtimeFreshnessRecorder final : public IConsumer<RTPacket>
{
public:
  explicit RealtimeFreshnessRecorder(StreamFreshness& freshness) : freshness_(freshness)
  {
  }
  bool consume(std::shared_ptr<RTPacket>) override
  {
    freshness_.record(StreamFreshness::Stream::Realtime);
    return true;
  }

private:
  StreamFreshness& freshness_;
};

// Records the robot mode data of the state stream. Put it after the robot
// state watch, so that a recorded packet's stops have been delivered.
//
// Thread: the state pipeline's consumer thread.
class StateFreshnessRecorder final : public URStatePacketConsumer
{
public:
  explicit StateFreshnessRecorder(StreamFreshness& freshness) : freshness_(freshness)
  {
  }
  bool consume(MasterBoardData_V1_X&) override
  {
    return true;
  }
  bool consume(MasterBoardData_V3_0__1&) override
  {
    return true;
  }
  bool consume(MasterBoardData_V3_2&) override
  {
    return true;
  }
  bool consume(RobotModeData_V1_X&) override
  {
    return recorded();
  }
  bool consume(RobotModeData_V3_0__1&) override
  {
    return recorded();
  }
  bool consume(RobotModeData_V3_2&) override
  {
    return recorded();
  }
  using URStatePacketConsumer::consume;

private:
  bool recorded()
  {
    freshness_.record(StreamFreshness::Stream::State);
    return true;
  }

  StreamFreshness& freshness_;
};
