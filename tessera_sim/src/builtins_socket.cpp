// The socket built-ins: a program's own TCP connections, by name. A read
// returns at once when what it asks for has arrived; otherwise it waits,
// taking controller time, until it has, or its time-out passes. A read on
// a connection that has ended (or was never opened) finds nothing and
// waits out its time-out, as a controller's does, rather than return at
// once: a program that reads in a loop does not spin.

#include <poll.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "builtins.h"
#include "program.h"
#include "runtime.h"

namespace tessera_sim
{
namespace
{
using urscript::kEveryGeneration;
using urscript::Readiness;
using urscript::Strand;
using urscript::Value;

const char* kDefaultSocket = "socket_0";
// How long socket_open waits for the connection to be made.
constexpr double kConnectTimeout = 2.0;  // s
// The most values one read may ask for.
constexpr int64_t kMostValues = 30;

bool socketName(Call& c, size_t i, std::string& name)
{
  name = kDefaultSocket;
  return !c.given(i) || c.text(i, name);
}

// The arguments every socket read takes: how many values (1 to
// kMostValues), the socket's name, and the time-out (2 s when not given).
bool readArguments(Call& c, int64_t& number, ProgramSocket*& socket, double& timeout)
{
  std::string name;
  timeout = 2.0;
  if (!c.integer(0, number, 1, kMostValues) || !socketName(c, 1, name) || (c.given(2) && !c.number(2, timeout)))
    return false;
  socket = c.program.sockets().find(name);
  return true;
}

// The step by which a wait of `timeout` seconds ends; none for 0 or less.
int64_t deadline(Call& c, double timeout)
{
  if (timeout <= 0)
    return std::numeric_limits<int64_t>::max();
  return c.strand.step() + c.stepsFor(timeout);
}

// Waits until `whole` finds what the read asks for in the socket's buffer
// (at once if it is there). False when the program is ending; `got` says
// whether the read has its message.
template <typename Whole>
bool awaitMessage(Call& c, ProgramSocket* s, double timeout, Whole whole, bool& got)
{
  got = false;
  if (s && s->open())
  {
    s->receive();
    if (whole(s->received()))
    {
      got = true;
      return true;
    }
  }
  auto check = [&]() {
    if (!s)
      return Readiness::Idle;
    const bool more = s->receive();
    if (whole(s->received()))
      return Readiness::Ready;
    return more ? Readiness::Waiting : Readiness::Idle;
  };
  const int fd = s && s->open() ? s->fd() : -1;
  switch (c.strand.waitIo(fd, POLLIN, deadline(c, timeout), check))
  {
    case Strand::Wake::Ready:
      got = true;
      return true;
    case Strand::Wake::TimedOut:
      return true;
    case Strand::Wake::Ending:
      break;
  }
  return false;
}

// The drop fault counts every message a program reads.
void counted(Call& c)
{
  if (c.runtime.takeDropCountdown())
    c.program.dropConnections();
}

bool socketOpen(Call& c)
{
  std::string ip, name;
  int64_t port = 0;
  if (!c.text(0, ip) || !c.integer(1, port, 1, 65535) || !socketName(c, 2, name))
    return false;
  // A controller that is slow to start the program connects back late, or
  // not at all when it is halted meanwhile.
  const double delay = c.runtime.connectDelay();
  if (delay > 0 && !c.wait(c.stepsFor(delay)))
    return false;
  ProgramSocket& s = c.program.sockets().open(name);
  bool pending = false;
  std::string error;
  bool connected = s.connect(ip, static_cast<int>(port), c.runtime.config().bind_address, pending, error);
  if (connected && pending)
  {
    auto writable = [&]() {
      pollfd p{ s.fd(), POLLOUT, 0 };
      return ::poll(&p, 1, 0) > 0 ? Readiness::Ready : Readiness::Waiting;
    };
    switch (c.strand.waitIo(s.fd(), POLLOUT, deadline(c, kConnectTimeout), writable))
    {
      case Strand::Wake::Ready:
        connected = s.finishConnect(error);
        break;
      case Strand::Wake::TimedOut:
        connected = false;
        error = "no connection within " + urscript::numberText(kConnectTimeout) + " s";
        break;
      case Strand::Wake::Ending:
        return false;
    }
  }
  const std::string target = ip + ":" + std::to_string(port);
  if (!connected)
  {
    c.program.event("socket_open failed: " + target + ": " + error);
    c.result = Value::boolean(false);
    return true;
  }
  c.program.event("connected to " + target + " from " + s.localAddress());
  if ((c.runtime.takeDropCountdownAtConnect() || c.program.dropRequested()) && s.shutdown())
    c.program.event("connection dropped (fault injection)");
  c.result = Value::boolean(true);
  return true;
}

bool socketClose(Call& c)
{
  std::string name;
  if (!socketName(c, 0, name))
    return false;
  c.program.sockets().close(name);
  return true;
}

bool readBinaryIntegers(Call& c)
{
  int64_t number = 0;
  ProgramSocket* s = nullptr;
  double timeout = 0;
  if (!readArguments(c, number, s, timeout))
    return false;
  const size_t size = static_cast<size_t>(number) * 4;
  bool got = false;
  if (!awaitMessage(
          c, s, timeout, [size](const std::string& b) { return b.size() >= size; }, got))
    return false;
  if (!got)
  {
    c.result = Value::list({ Value::integer(0) });
    return true;
  }
  // Big-endian, signed 32 bits each.
  std::string& buffer = s->received();
  std::vector<Value> values{ Value::integer(number) };
  std::vector<int32_t> ints;
  for (size_t k = 0; k < static_cast<size_t>(number); ++k)
  {
    uint32_t u = 0;
    for (size_t b = 0; b < 4; ++b)
      u = (u << 8) | static_cast<uint8_t>(buffer[4 * k + b]);
    ints.push_back(static_cast<int32_t>(u));
    values.push_back(Value::integer(ints.back()));
  }
  buffer.erase(0, size);
  if (ints.size() == 7)
  {
    // Recorded as the servo protocol reads it: six positions in millionths
    // of a radian, and the keep-alive.
    Joints q;
    for (size_t j = 0; j < 6; ++j)
      q[j] = ints[j] / 1000000.0;
    c.runtime.recorder().setpoint(q, ints[6]);
  }
  c.result = Value::list(std::move(values));
  counted(c);
  return true;
}

// The numbers between a '(' and its ')', separated by commas: false with
// `values` empty when one is not a number.
bool parseFloats(const std::string& inner, std::vector<double>& values)
{
  size_t start = 0;
  for (;;)
  {
    const size_t comma = inner.find(',', start);
    const std::string item = inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    const std::string rest(end);
    if (end == item.c_str() || rest.find_first_not_of(" \t\r\n") != std::string::npos)
    {
      values.clear();
      return false;
    }
    values.push_back(v);
    if (comma == std::string::npos)
      return true;
    start = comma + 1;
  }
}

bool readAsciiFloats(Call& c)
{
  int64_t number = 0;
  ProgramSocket* s = nullptr;
  double timeout = 0;
  if (!readArguments(c, number, s, timeout))
    return false;
  // A message is "(" numbers ")"; what comes before its "(" (the line end of
  // the one before) is passed over.
  auto whole = [](std::string& b) {
    const size_t open = b.find('(');
    b.erase(0, open == std::string::npos ? b.size() : open);
    return !b.empty() && b.find(')') != std::string::npos;
  };
  bool got = false;
  if (!awaitMessage(c, s, timeout, whole, got))
    return false;
  std::vector<double> values;
  if (got)
  {
    std::string& buffer = s->received();
    const size_t close = buffer.find(')');
    parseFloats(buffer.substr(1, close - 1), values);
    buffer.erase(0, close + 1);
  }
  std::vector<Value> out{ Value::number(static_cast<double>(values.size())) };
  for (double v : values)
    out.push_back(Value::number(v));
  // The waypoint protocol's heartbeat (a negative number first) is neither
  // an answer nor a message the drop fault counts.
  if (!values.empty() && values[0] >= 0)
  {
    c.runtime.recorder().waypointAnswer(values);
    counted(c);
  }
  c.result = Value::list(std::move(out));
  return true;
}

bool send(Call& c, size_t name_index, const std::string& bytes)
{
  std::string name;
  if (!socketName(c, name_index, name))
    return false;
  ProgramSocket* s = c.program.sockets().find(name);
  c.result = Value::boolean(s && s->send(bytes));
  return true;
}

bool sendString(Call& c)
{
  // Numbers too, in their text: the waypoint program sends its request
  // numbers so.
  const std::string text = c.args[0].text();
  if (!send(c, 1, text))
    return false;
  if (c.args[0].kind() == Value::Kind::Int)
    c.runtime.recorder().waypointRequest(static_cast<long>(c.args[0].asInt()));
  return true;
}

bool sendByte(Call& c)
{
  int64_t byte = 0;
  return c.integer(0, byte, 0, 255) && send(c, 1, std::string(1, static_cast<char>(byte)));
}

bool sendInt(Call& c)
{
  int64_t value = 0;
  if (!c.integer(0, value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
    return false;
  const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(value));
  std::string bytes(4, '\0');
  for (size_t b = 0; b < 4; ++b)
    bytes[b] = static_cast<char>(u >> (24 - 8 * b));
  return send(c, 1, bytes);
}
}  // namespace

std::vector<urscript::Builtin> socketBuiltins()
{
  return {
    { "socket_open",
      kEveryGeneration,
      { { "address", true }, { "port", true }, { "socket_name", false } },
      true,
      false,
      socketOpen },
    { "socket_close", kEveryGeneration, { { "socket_name", false } }, false, false, socketClose },
    { "socket_read_binary_integer",
      kEveryGeneration,
      { { "number", true }, { "socket_name", false }, { "timeout", false } },
      true,
      false,
      readBinaryIntegers },
    { "socket_read_ascii_float",
      kEveryGeneration,
      { { "number", true }, { "socket_name", false }, { "timeout", false } },
      true,
      false,
      readAsciiFloats },
    { "socket_send_string", kEveryGeneration, { { "str", true }, { "socket_name", false } }, false, false, sendString },
    { "socket_send_byte", kEveryGeneration, { { "value", true }, { "socket_name", false } }, false, false, sendByte },
    { "socket_send_int", kEveryGeneration, { { "value", true }, { "socket_name", false } }, false, false, sendInt },
  };
}
}  // namespace tessera_sim
