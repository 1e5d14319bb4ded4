#pragma once

// Small helpers for the simulator's own tests: the simulator as a child
// process, its control socket, loopback sockets and a big-endian reader. They
// share nothing with the corvid node or its test support, so these tests
// check the simulator against the layout tables on their own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sim_test
{
// A loopback address on which 30001-30003, the dashboard and the control port are free.
std::string freeAddress();

// The simulator on a free loopback address; stopped by its PID.
class Sim
{
public:
  explicit Sim(const std::string& version = "3.5", std::vector<std::string> extra = {});
  ~Sim();
  const std::string& address() const
  {
    return address_;
  }
  pid_t pid() const
  {
    return pid_;
  }
  std::string output() const;
  // Sends `signal` and waits; the exit status (128 + signal when killed), -1 on time-out.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // One control command: the data lines (without "- ") of a reply ending in OK.
  std::vector<std::string> lines(const std::string& command);
  // The text after "OK " of a command that must succeed.
  std::string ok(const std::string& command);
  // The last line of the reply, whatever it is.
  std::string status(const std::string& command);
  std::vector<double> numbers(const std::string& command);

private:
  std::string reply(const std::string& command);

  std::string address_;
  std::string log_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int control_fd_ = -1;
  std::string pending_;
};

// Client sockets, blocking, with time-outs.
int connectTo(const std::string& address, int port);
bool sendAll(int fd, const std::string& bytes);
bool readExact(int fd, std::string& out, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// One framed packet (the 4-byte length counts itself).
bool readPacket(int fd, std::string& packet, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// A line up to and including '\n'; false on end of stream or time-out.
bool readLine(int fd, std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when the peer ends the stream within the time-out (data before it is discarded).
bool closedByPeer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
bool connectionRefused(const std::string& address, int port);

// The host side of a reverse connection: listens on 127.0.0.1.
class Listener
{
public:
  Listener();
  ~Listener();
  int port() const
  {
    return port_;
  }
  // The accepted descriptor, or -1 on time-out; `peer` gets "a.b.c.d".
  int accept(std::chrono::milliseconds timeout, std::string* peer = nullptr);

private:
  int fd_ = -1;
  int port_ = 0;
};

// Big-endian values at an offset of a packet.
uint32_t u32(const std::string& p, size_t at);
uint16_t u16(const std::string& p, size_t at);
uint8_t u8(const std::string& p, size_t at);
uint64_t u64(const std::string& p, size_t at);
double f64(const std::string& p, size_t at);
float f32(const std::string& p, size_t at);
std::string be32(int32_t v);

// The numbers of a line of a reply (a record: time stamp, then values), from
// the one at index `from` on; none when the line has fewer.
std::vector<double> numbersOf(const std::string& line, size_t from);

// "line L, column C" of the first `needle` in `text` (after `after`, if
// given), as the simulator's errors name a place in a program.
std::string positionOf(const std::string& text, const std::string& needle, const std::string& after = "");

// Whether an event the simulator recorded so far contains `text`.
bool hasEvent(Sim& sim, const std::string& text);

// Real-time scheduling for the calling thread when the process may have it,
// so a test that streams setpoints keeps its pace on a busy machine.
void preferRealtime();

::testing::AssertionResult waitFor(const std::function<bool()>& condition, const std::string& what,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The two programs the corvid node uploads, read from the files it reads
// them from (tessera/resources), with their placeholders filled in as the
// node fills them.
std::string servoProgram(const std::string& ip, int port, const std::string& servoj_args);
// How long the servo program rides out a stream without setpoints before it
// brakes, s (the node's grace, filled in as whole servoj periods).
constexpr double kSetpointGrace = 0.024;
// The same at the default servoj time, 8 ms.
constexpr int kGracePeriods = 3;
// The servo program connecting back to `host`, with the servoj arguments
// every controller version takes ("t=0.0080").
std::string servoProgramTo(const Listener& host);
struct LowBandwidthSettings
{
  double time_interval = 0.008, servoj_time = 0.008, servoj_time_waiting = 0.001, max_waiting_time = 2.0, gain = 300,
         lookahead = 0.03, max_joint_difference = 0.01, stop_acceleration = 6.0, host_silence_time = 1.0;
};
std::string lowBandwidthProgram(const std::string& ip, int port, const LowBandwidthSettings& s = {});
}  // namespace sim_test
