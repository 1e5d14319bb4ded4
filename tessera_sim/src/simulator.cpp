/*
 * Turns one set of options into a running controller: an arm, a runtime, a supervisor and the
 * servers that expose them. Script units read by a client port go to the runtime; in the other
 * direction, two timer threads snapshot the arm, stamp it with the controller's clock and
 * broadcast it, one thread for the realtime port and one for the primary and secondary ports. A
 * text command from the control socket is run to completion by handle, which changes or reads the
 * same objects, so the flags it shares with the streams are atomic. The constructor only builds
 * and wires; start binds the ports before the timer threads exist, and stop joins those threads
 * before it closes the client ports.
 */
#include "simulator.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "log.h"
#include "realtime.h"
#include "script.h"

namespace tessera_sim
{
namespace
{
constexpr int kPrimaryPort = 30001;
constexpr int kSecondaryPort = 30002;
constexpr int kRealtimePort = 30003;

// Sleeps until `deadline` (CLOCK_MONOTONIC s), in pieces of at most 20 ms so
// that `stop` is seen soon.
void sleepUntil(double deadline, const std::atomic<bool>& stop)
{
  // The flag is tested before each piece, so a stop cuts the wait short by returning before the
  // deadline. Callers have to test the flag again themselves.
  while (!stop)
  {
    double now = monotonicNow();
    if (now >= deadline)
      return;
    double until = std::min(deadline, now + 0.02);
    timespec ts{};
    // Whole seconds and the rest are split, so 12.34 becomes 12 s and about 340000000 ns.
    ts.tv_sec = static_cast<time_t>(until);
    ts.tv_nsec = static_cast<long>((until - static_cast<double>(ts.tv_sec)) * 1e9);
    // The wake-up time is absolute, so time lost between computing it and sleeping does not add
    // up. A signal that ends the sleep early only causes another round of the loop.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
}

std::string num(double v)
{
  char buf[40];
  // 17 significant digits bring back the same double when the text is parsed, at the price of
  // output such as 0.10000000000000001 for 0.1. The longest result, about 24 characters, fits the
  // buffer.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Seconds with a fixed nine decimals, so 1.5 gives 1.500000000.
std::string time(double t)
{
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9f", t);
  return buf;
}

// One line of text with backslash escapes: \\ \n \r \t and \xHH for other
// control bytes.
std::string escape(const std::string& s)
{
  std::string out;
  // Unsigned, because a plain char may be negative: bytes from 0x80 up would then compare below
  // 0x20 and be escaped. As it is, UTF-8 text passes through unchanged.
  for (unsigned char c : s)
  {
    switch (c)
    {
      // The backslash is doubled so that the escaping can be undone: a backslash followed by n in
      // the input stays distinct from a line feed.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
        {
          // Four characters and the terminator are needed, for example \x1b for an escape byte.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string joints(const Joints& q)
{
  std::string s;
  // The separator goes before each value but the first, which leaves no blank at either end of the
  // six numbers.
  for (int j = 0; j < 6; ++j)
    s += (j ? " " : "") + num(q[j]);
  return s;
}

// Case matters, and an unknown or empty word returns false with `out` left as it was.
bool onOff(const std::string& s, bool& out)
{
  if (s == "on" || s == "1" || s == "true")
    out = true;
  else if (s == "off" || s == "0" || s == "false")
    out = false;
  else
    return false;
  return true;
}

bool toNumber(const std::string& s, double& out)
{
  return parseNumber(s, out);
}

bool toInt(const std::string& s, long& out)
{
  // Accepts decimal and 0x-prefixed hexadecimal.
  if (s.empty())
    return false;
  // Base 0 below lets the prefix choose the base: "31" and "0x1f" both give 31, while a leading
  // zero means octal, so "010" gives 8.
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  out = std::strtol(s.c_str(), &end, 0);
  // The end pointer must have reached the terminator, which turns away "12a" and "abc". `out` has
  // been written even when the result is false.
  return errno == 0 && *end == '\0';
}

// Text for the help command only. handle finds commands by its own comparisons, so a new command
// needs an entry in both places.
const char* kHelp[] = {
  "ping",
  "estop on|off | pstop on|off | robot-mode N | control-mode N | speed-fraction F | reduced on|off",
  "digital-in BITS | analog-in PIN VALUE | euromap on|off",
  "drop PORT | refuse PORT SECONDS | stall PORT SECONDS | send PORT KIND [LENGTH] | send PORT raw HEX",
  "  KIND: oversized tiny-length truncated long-subpackage bad-subpackage program-state text",
  "cut PORT BYTES | deliveries PORT",
  "primary-first text|version | ignore-programs on|off | drop-reverse | drop-reverse-after N | stop-program",
  "connect-delay SECONDS | arm-stall on|off | arm-lag SECONDS",
  "dashboard open|closed|silent | dashboard-received | pstop-hold SECONDS | stop-ends-program on|off",
  "joints | targets | velocities | io | state | clients PORT",
  "scripts [PORT] | received PORT | setpoints | waypoint-requests | waypoint-answers | brakes | servos",
  "events | texts | realtime-writes | clear",
};
}  // namespace

// ---------------------------------------------------------------------------
// Line-based control socket: one command per line, the reply of
// Simulator::handle per command.
class Simulator::ControlServer
{
public:
  // The callback keeps a reference to the simulator, which must therefore outlive this server.
  // That holds because the simulator owns it.
  ControlServer(Simulator& sim, std::string address, int port)
    : server_(
          "control", std::move(address), port, 8,
          [](int fd) { return std::make_shared<ListeningServer::Connection>(fd); },
          [&sim](ListeningServer::Connection& c) { serve(sim, c.fd()); })
  {
  }

  // Binds and, unlike the port servers' listen, also starts serving at once. Simulator::start
  // therefore calls it after every other port has been bound.
  bool listen(std::string& error)
  {
    if (!server_.listen(error))
    {
      error += " (control socket)";
      return false;
    }
    server_.start();
    return true;
  }

  void stop()
  {
    server_.stop();
  }

private:
  // Serves one connection until the peer closes it or recv fails. Bytes gather up to a line feed,
  // so "ping\r\n" reaches handle as "ping" and is answered with "OK pong". A last line without a
  // line feed is not run.
  static void serve(Simulator& sim, int fd)
  {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1)
    {
      if (c != '\n')
      {
        line.push_back(c);
        continue;
      }
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      std::string reply = sim.handle(line);
      line.clear();
      size_t done = 0;
      // send may take only part of a long listing, so the rest is offered again from where it
      // stopped.
      while (done < reply.size())
      {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the whole process.
        ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        // Leaves only the sending loop; the next recv decides whether the connection is over.
        if (n <= 0)
          break;
        done += static_cast<size_t>(n);
      }
    }
  }

  ListeningServer server_;
};

// ---------------------------------------------------------------------------

Simulator::Simulator(const Options& options)
  : options_(options)
  , arm_(options.version, options.joints, options.actual_offset)
  , start_time_(arm_.origin())
  , runtime_(RuntimeConfig{ options.version, options.reverse_from.empty() ? options.address : options.reverse_from,
                            start_time_ },
             arm_, recorder_)
  , supervisor_(options.version, arm_, runtime_, recorder_)
  , primary_text_first_(options.primary_text_first)
  , euromap_(options.euromap)
{
  arm_.setEmergencyStop(options.emergency_stop);
  arm_.setProtectiveStop(options.protective_stop);
  // A negative value keeps the mode the arm was built with.
  if (options.robot_mode >= 0)
    arm_.setRobotMode(static_cast<uint8_t>(options.robot_mode));
  arm_.setControlMode(static_cast<uint8_t>(options.control_mode));
  // Comes after the explicit robot mode, so powered_off wins when both options are given.
  if (options.powered_off)
    supervisor_.startPoweredOff();
  // A stop set at start-up began then.
  supervisor_.advance();
  runtime_.setIgnorePrograms(options.ignore_programs);

  // The lambdas below capture `this` and use the runtime and recorder. The servers holding them
  // are declared after those members and so are destroyed before them.
  auto script = [this](int port, const std::string& unit) { runtime_.submit(port, unit); };
  // The stamp is computed when the lambda is called, not here, so each message carries the time it
  // was made.
  auto version = [this] { return versionMessage(options_.version, status(monotonicNow() - start_time_).timestamp_ms); };
  primary_ = std::make_unique<PortServer>(
      options.address, kPrimaryPort,
      PortServer::Hooks{ [this, version] {
                          // The flag is read on each call, so the primary-first command affects
                          // later calls without rebuilding the server. The text message, if
                          // wanted, goes ahead of the version message in the same string.
                          std::string first;
                          if (primary_text_first_)
                            first = textMessage("Robot is booting", status(monotonicNow() - start_time_).timestamp_ms);
                          return first + version();
                        },
                         script, nullptr });
  secondary_ = std::make_unique<PortServer>(options.address, kSecondaryPort,
                                            PortServer::Hooks{ version, script, nullptr });
  PortServer::Hooks realtime_hooks{ nullptr, script, nullptr };
  // Writes are reported to the recorder only when packets are tagged; tick supplies a tag under
  // the same option.
  if (options.tag_realtime)
    realtime_hooks.written = [this](uint64_t tag, double t) { recorder_.taggedWrite(tag, t); };
  realtime_ = std::make_unique<PortServer>(options.address, kRealtimePort, realtime_hooks);
  dashboard_ = std::make_unique<DashboardServer>(options.version, options.address, supervisor_,
                                                 options.dashboard ? DashboardServer::Mode::Open :
                                                                     DashboardServer::Mode::Closed);
  control_ = std::make_unique<ControlServer>(*this, options.address, options.control_port);
}

// Harmless after an explicit stop, which has already done the work, and after a failed start,
// whose stream threads do not exist.
Simulator::~Simulator()
{
  stop();
}

bool Simulator::start(std::string& error)
{
  // All three ports are bound before any of them is started, so a port already in use is reported
  // through `error` while no stream is running yet.
  for (PortServer* p : { primary_.get(), secondary_.get(), realtime_.get() })
    if (!p->listen(error))
      return false;
  if (!dashboard_->listen(error))
    return false;
  if (!control_->listen(error))
    return false;
  for (PortServer* p : { primary_.get(), secondary_.get(), realtime_.get() })
    p->start();
  dashboard_->start();
  // Both stream threads run this one loop. They differ only in their period, 8 ms at 125 Hz or 100
  // ms at 10 Hz, and in what tick sends.
  auto loop = [this](bool realtime) {
    preferRealtime();
    double period = 1.0 / (realtime ? options_.rt_hz : options_.state_hz);
    // Deadlines are counted from the clock's origin and not from the previous wake-up, so small
    // delays do not accumulate.
    double next = start_time_;
    while (!stopping_)
    {
      next += period;
      double now = monotonicNow();
      // With an 8 ms period and a packet due at 1.000 s, waking at 1.005 keeps the grid: it is
      // sent at once and the next is due at 1.008. At 1.020 the deadline moves to 1.020, and later
      // ones count from there.
      if (next < now - period)
        next = now;  // fell behind by more than a period: skip, do not burst
      sleepUntil(next, stopping_);
      // sleepUntil also returns early on a stop, and without this test one more packet would go
      // out ahead of its time.
      if (stopping_)
        break;
      tick(realtime);
    }
  };
  rt_thread_ = std::thread(loop, true);
  state_thread_ = std::thread(loop, false);
  return true;
}

void Simulator::stop()
{
  // exchange lets exactly one caller through; a second one returns at once, without waiting for
  // the first to finish. The flag is never set back, so a stopped simulator cannot be started
  // again.
  if (stopping_.exchange(true))
    return;
  // Joining a thread that was never started would throw, hence the test. Once both are joined, no
  // tick can be broadcasting while the ports are stopped.
  if (rt_thread_.joinable())
    rt_thread_.join();
  if (state_thread_.joinable())
    state_thread_.join();
  control_->stop();
  dashboard_->stop();
  // The program is ended while the client ports are still up.
  runtime_.stopProgram("simulator stopping");
  for (PortServer* p : { primary_.get(), secondary_.get(), realtime_.get() })
    p->stop();
}

// `time` is in seconds on the controller's clock, zero at start_time_. The millisecond stamp is
// rounded, not cut: 1.2346 s gives 1235. The realtime tag is left for tick to fill in.
ControllerStatus Simulator::status(double time) const
{
  ControllerStatus s;
  s.time = time;
  s.timestamp_ms = static_cast<uint64_t>(std::llround(time * 1000.0));
  s.program_running = runtime_.programRunning();
  s.program_paused = supervisor_.programPaused();
  s.euromap = euromap_;
  return s;
}

void Simulator::tick(bool realtime)
{
  // A thread held back by a busy machine sends its packet late, and the arm
  // has moved on meanwhile: the stamp is that of the state sent, not of the
  // period the packet was due in.
  ArmSnapshot arm = arm_.snapshot();
  ControllerStatus s = status(arm.time - start_time_);
  if (realtime)
  {
    std::optional<uint64_t> tag;
    // The same number goes into the packet and along with the broadcast, so a recorded write can
    // be matched to its packet. The first tag is 1; only the realtime thread gets here, so the
    // counter needs no lock.
    if (options_.tag_realtime)
      tag = s.realtime_tag = ++realtime_sequence_;
    realtime_->broadcast(realtimePacket(options_.version, arm, s), tag);
    return;
  }
  // Power-up and brake release move on at the pace of the state stream.
  supervisor_.advance();
  // Built once for both ports, from the snapshot taken before the supervisor advanced. A mode
  // change made just above therefore shows in the next state message.
  std::string message = stateMessage(options_.version, arm, s);
  secondary_->broadcast(message);
  primary_->broadcast(message);
}

// Returns null for any other number, including the dashboard's port; callers turn that into a
// usage error.
PortServer* Simulator::portServer(int port)
{
  switch (port)
  {
    case kPrimaryPort:
      return primary_.get();
    case kSecondaryPort:
      return secondary_.get();
    case kRealtimePort:
      return realtime_.get();
  }
  return nullptr;
}

// `args` is the whole command, so args[1] is the port and args[2] the kind. `reply` is set on
// every path, and nothing is sent unless all checks pass.
void Simulator::sendMalformed(int port, const std::vector<std::string>& args, std::string& reply)
{
  PortServer* server = portServer(port);
  if (!server || args.size() < 3)
  {
    reply = "ERR usage: send 30001|30002|30003 KIND [LENGTH] | send PORT raw HEX\n";
    return;
  }
  std::string packet;
  if (args[2] == "raw")
  {
    std::string hex = args.size() > 3 ? args[3] : "";
    if (hex.size() % 2 != 0)
    {
      reply = "ERR raw needs an even number of hex digits, got " + std::to_string(hex.size()) + "\n";
      return;
    }
    // Two digits make one byte: "00ff" becomes 0x00 and 0xff. The 0x prefix makes toInt read base
    // 16, and two digits cannot exceed 255, so the cast loses nothing.
    for (size_t i = 0; i < hex.size(); i += 2)
    {
      long b = 0;
      if (!toInt("0x" + hex.substr(i, 2), b))
      {
        reply = "ERR not hex: " + hex.substr(i, 2) + "\n";
        return;
      }
      packet.push_back(static_cast<char>(b));
    }
  }
  else
  {
    Malformed kind;
    if (!parseMalformed(args[2], kind))
    {
      reply = "ERR unknown packet kind: " + args[2] + "\n";
      return;
    }
    // Used when no length is given. The value reaches malformedPacket as a size_t, so negative
    // numbers must be refused before the cast.
    long length = 5000;
    if (args.size() > 3 && (!toInt(args[3], length) || length < 4))
    {
      reply = "ERR bad length: " + args[3] + " (a whole number of at least 4)\n";
      return;
    }
    packet = malformedPacket(kind, port == kRealtimePort, options_.version, arm_.snapshot(),
                             status(monotonicNow() - start_time_), static_cast<size_t>(length));
  }
  // Counted before the broadcast: the reply tells how many clients were connected, not how many
  // received the bytes.
  size_t n = server->clients();
  server->broadcast(packet);
  reply = "OK " + std::to_string(n) + "\n";
}

std::string Simulator::handle(const std::string& command)
{
  std::istringstream in(command);
  std::vector<std::string> a;
  // Words are split at blanks, so an argument cannot contain one, and the commands ignore surplus
  // words.
  for (std::string w; in >> w;)
    a.push_back(w);
  if (a.empty())
    return "ERR empty command\n";
  const std::string& cmd = a[0];
  // A missing argument reads as an empty string, which onOff and toInt refuse, so commands using
  // them need no separate count check.
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  std::string out;
  size_t lines = 0;
  // Data lines collect in `out` and are put ahead of the final line by `ok`. Two of them, a and b,
  // closed with their count, give "- a", "- b", "OK 2". The text must not hold a raw line feed, or
  // the reader would see an extra line.
  auto line = [&](const std::string& s) {
    out += "- " + s + "\n";
    ++lines;
  };
  auto ok = [&](const std::string& s = "") { return out + "OK" + (s.empty() ? "" : " " + s) + "\n"; };
  auto err = [&](const std::string& s) { return "ERR " + s + "\n"; };
  bool flag = false;
  double value = 0.0;
  long n = 0;

  if (cmd == "ping")
    return ok("pong");
  if (cmd == "help")
  {
    for (const char* h : kHelp)
      line(h);
    return ok();
  }
  if (cmd == "version")
    return ok(options_.version.text());
  if (cmd == "estop" || cmd == "pstop")
  {
    // The argument is checked before anything changes, so a mistyped command leaves the arm and
    // the program alone.
    if (!onOff(arg(1), flag))
      return err(cmd + " on|off");
    if (cmd == "estop")
      arm_.setEmergencyStop(flag);
    else
      arm_.setProtectiveStop(flag);
    // The protective stop's hold time counts from now.
    supervisor_.advance();
    logLine(std::string(cmd == "estop" ? "emergency stop " : "protective stop ") + (flag ? "on" : "off"));
    // After the flags: the streams' next packets show the stop that ended it.
    if (flag && stop_ends_program_)
      runtime_.stopProgram(cmd == "estop" ? "emergency stop" : "protective stop");
    return ok();
  }
  if (cmd == "stop-ends-program")
  {
    if (!onOff(arg(1), flag))
      return err("stop-ends-program on|off");
    stop_ends_program_ = flag;
    return ok();
  }
  if (cmd == "robot-mode" || cmd == "control-mode")
  {
    // The range is tested on the long, since casting 256 to uint8_t would silently give mode 0.
    if (!toInt(arg(1), n) || n < 0 || n > 255)
      return err(cmd + " N (0..255)");
    if (cmd == "robot-mode")
      arm_.setRobotMode(static_cast<uint8_t>(n));
    else
      arm_.setControlMode(static_cast<uint8_t>(n));
    return ok();
  }
  if (cmd == "speed-fraction")
  {
    // The arm checks the range itself and reports a refusal as false; text that is no number never
    // reaches it.
    if (!toNumber(arg(1), value) || !arm_.setSpeedFraction(value))
      return err("speed-fraction F: the speed slider, a number from 0 to 1, got '" + arg(1) + "'");
    logLine("speed slider " + arg(1));
    return ok();
  }
  if (cmd == "reduced")
  {
    if (!onOff(arg(1), flag))
      return err("reduced on|off");
    arm_.setReducedMode(flag);
    logLine(std::string("reduced mode ") + (flag ? "on" : "off"));
    return ok();
  }
  if (cmd == "digital-in")
  {
    // Hexadecimal is handy here: 0x5 sets inputs 0 and 2.
    if (!toInt(arg(1), n) || n < 0)
      return err("digital-in BITS");
    arm_.setDigitalInputs(static_cast<uint32_t>(n));
    return ok();
  }
  if (cmd == "analog-in")
  {
    if (!toInt(arg(1), n) || n < 0 || n > 1 || !toNumber(arg(2), value))
      return err("analog-in 0|1 VALUE");
    arm_.setAnalogInput(static_cast<unsigned>(n), value);
    return ok();
  }
  if (cmd == "euromap")
  {
    if (!onOff(arg(1), flag))
      return err("euromap on|off");
    euromap_ = flag;
    return ok();
  }
  // Must come before the group of port commands below, whose lookup does not know the dashboard's
  // port and would answer with a usage error.
  if (cmd == "clients" && arg(1) == std::to_string(DashboardServer::kPort))
    return ok(std::to_string(dashboard_->clients()));
  if (cmd == "dashboard")
  {
    DashboardServer::Mode mode;
    if (!DashboardServer::parseMode(arg(1), mode))
      return err("dashboard open|closed|silent, got '" + arg(1) + "'");
    dashboard_->setMode(mode);
    return ok();
  }
  if (cmd == "dashboard-received")
  {
    for (const auto& r : dashboard_->received())
      line(time(r.t) + "\t" + escape(r.command));
    return ok(std::to_string(lines));
  }
  if (cmd == "pstop-hold")
  {
    // Written as a negated comparison so that a NaN fails it as well.
    if (!toNumber(arg(1), value) || !(value >= 0))
      return err("pstop-hold SECONDS: a number of at least 0, got '" + arg(1) + "'");
    supervisor_.setProtectiveStopHold(value);
    return ok();
  }
  // These commands share one port lookup and one usage error. Each returns on its own, leaving
  // only refuse and stall to reach the parsing of SECONDS.
  if (cmd == "drop" || cmd == "refuse" || cmd == "stall" || cmd == "clients" || cmd == "received" || cmd == "cut" ||
      cmd == "deliveries")
  {
    long port = 0;
    PortServer* server = toInt(arg(1), port) ? portServer(static_cast<int>(port)) : nullptr;
    if (!server)
      return err(cmd + " 30001|30002|30003" +
                 (cmd == "refuse" || cmd == "stall" ? " SECONDS" :
                  cmd == "cut"                      ? " BYTES" :
                                                      ""));
    if (cmd == "drop")
      return ok(std::to_string(server->dropAll()));
    if (cmd == "cut")
    {
      if (!toInt(arg(2), n) || n < 0)
        return err("cut PORT BYTES: BYTES must be a whole number of at least 0, got '" + arg(2) + "'");
      server->cutNextPacket(static_cast<size_t>(n));
      return ok();
    }
    if (cmd == "deliveries")
    {
      for (const auto& d : server->deliveries())
        line(d.peer + " queued=" + std::to_string(d.queued) + " dropped=" + std::to_string(d.dropped));
      return ok(std::to_string(lines));
    }
    if (cmd == "clients")
      return ok(std::to_string(server->clients()));
    if (cmd == "received")
    {
      for (const auto& r : server->received())
        line(escape(r));
      return ok(std::to_string(lines));
    }
    if (!toNumber(arg(2), value) || value < 0)
      return err(cmd + " PORT SECONDS");
    if (cmd == "stall")
    {
      server->stall(value);
      logLine("port " + std::to_string(port) + (value > 0 ? ": stalled for " + arg(2) + " s" : ": stall ended"));
      return ok();
    }
    server->refuse(value);
    return ok();
  }
  if (cmd == "send")
  {
    long port = 0;
    std::string reply;
    // A port that is no number becomes 0, which no server has, so sendMalformed answers with the
    // usage line.
    sendMalformed(toInt(arg(1), port) ? static_cast<int>(port) : 0, a, reply);
    return reply;
  }
  if (cmd == "primary-first")
  {
    if (arg(1) != "text" && arg(1) != "version")
      return err("primary-first text|version");
    primary_text_first_ = arg(1) == "text";
    return ok();
  }
  if (cmd == "ignore-programs")
  {
    if (!onOff(arg(1), flag))
      return err("ignore-programs on|off");
    runtime_.setIgnorePrograms(flag);
    return ok();
  }
  if (cmd == "drop-reverse")
    return runtime_.dropReverseConnection() ? ok() : err("no program is running");
  if (cmd == "drop-reverse-after")
  {
    // Negative numbers are let through on purpose: they switch the function off.
    if (!toInt(arg(1), n))
      return err("drop-reverse-after N (N < 0: off)");
    runtime_.dropReverseAfter(n);
    return ok();
  }
  if (cmd == "connect-delay")
  {
    if (!toNumber(arg(1), value) || value < 0)
      return err("connect-delay SECONDS: a number of at least 0, got '" + arg(1) + "'");
    runtime_.setConnectDelay(value);
    return ok();
  }
  if (cmd == "arm-stall")
  {
    if (!onOff(arg(1), flag))
      return err("arm-stall on|off, got '" + arg(1) + "'");
    arm_.setStalled(flag);
    logLine(std::string("arm stall ") + (flag ? "on" : "off"));
    return ok();
  }
  if (cmd == "arm-lag")
  {
    // The limit in the message is taken from the arm's own constant, so the two cannot drift
    // apart.
    if (!toNumber(arg(1), value) || !arm_.setLag(value))
      return err("arm-lag SECONDS: a number from 0 to " + num(Arm::kMaxLag) + ", got '" + arg(1) + "'");
    logLine("arm lag " + num(value) + " s");
    return ok();
  }
  if (cmd == "stop-program")
  {
    runtime_.stopProgram("stopped through the control interface");
    return ok();
  }
  // Empties the recorder's lists and the dashboard's. The lists behind received and deliveries
  // belong to the port servers and are not touched here.
  if (cmd == "clear")
  {
    recorder_.clear();
    dashboard_->clearReceived();
    return ok();
  }
  if (cmd == "joints")
    return ok(joints(arm_.actual()));
  if (cmd == "targets")
    return ok(joints(arm_.target()));
  if (cmd == "velocities")
    return ok(joints(arm_.velocity()));
  if (cmd == "io")
  {
    // One snapshot, so all the values printed belong to the same moment.
    IoState io = arm_.snapshot().io;
    std::ostringstream s;
    s << "digital_in=" << io.digital_in << " digital_out=" << io.digital_out << " analog_in=" << num(io.analog_in[0])
      << "," << num(io.analog_in[1]) << " analog_out=" << num(io.analog_out[0]) << "," << num(io.analog_out[1])
      << " flags=" << io.flags << " tool_voltage=" << io.tool_voltage << " payload=" << num(io.payload);
    return ok(s.str());
  }
  if (cmd == "state")
  {
    // The arm's values come from one snapshot, but those of the runtime, the supervisor and the
    // atomics are read afterwards and may be slightly newer.
    ArmSnapshot s = arm_.snapshot();
    // Only there because programState needs somewhere to put the program's name; it is not
    // printed.
    std::string program;
    std::ostringstream o;
    // A uint8_t would be written to the stream as a character, so the modes are widened to print
    // as numbers.
    o << "robot_mode=" << unsigned(s.robot_mode) << " control_mode=" << unsigned(s.control_mode)
      << " estop=" << s.emergency_stopped << " pstop=" << s.protective_stopped
      << " program_running=" << runtime_.programRunning() << " euromap=" << euromap_.load()
      << " ignore_programs=" << runtime_.ignorePrograms() << " arm_stall=" << arm_.stalled()
      << " arm_lag=" << num(arm_.lag()) << " robot_mode_name=" << supervisor_.robotModeName()
      << " safety_mode=" << supervisor_.safetyModeName() << " program_state=" << supervisor_.programState(program)
      << " loaded_program=" << supervisor_.loadedProgram()
      << " dashboard=" << DashboardServer::modeName(dashboard_->mode()) << " speed_fraction=" << num(s.speed_fraction)
      << " reduced=" << s.reduced << " speed_scaling=" << num(s.speed_scaling)
      << " stop_ends_program=" << stop_ends_program_.load();
    return ok(o.str());
  }
  if (cmd == "scripts")
  {
    long port = 0;
    // Without an argument the scripts of all ports are listed; with one, only those that arrived
    // on that port.
    bool all = a.size() < 2;
    if (!all && !toInt(arg(1), port))
      return err("scripts [PORT]");
    for (const auto& r : recorder_.scripts())
      if (all || r.port == port)
        line(time(r.t) + "\t" + std::to_string(r.port) + "\t" + escape(r.text));
    return ok(std::to_string(lines));
  }
  if (cmd == "setpoints")
  {
    for (const auto& r : recorder_.setpoints())
      line(time(r.t) + " " + joints(r.q) + " " + std::to_string(r.keepalive));
    return ok(std::to_string(lines));
  }
  if (cmd == "waypoint-requests")
  {
    for (const auto& r : recorder_.waypointRequests())
      line(time(r.t) + " " + std::to_string(r.number));
    return ok(std::to_string(lines));
  }
  if (cmd == "waypoint-answers")
  {
    // The number of values may differ from one answer to the next, so the line is built up piece
    // by piece.
    for (const auto& r : recorder_.waypointAnswers())
    {
      std::string s = time(r.t);
      for (double v : r.values)
        s += " " + num(v);
      line(s);
    }
    return ok(std::to_string(lines));
  }
  if (cmd == "brakes")
  {
    for (const auto& r : recorder_.brakes())
      line(time(r.t) + " " + joints(r.q) + " " + joints(r.qd));
    return ok(std::to_string(lines));
  }
  if (cmd == "servos")
  {
    for (const auto& r : recorder_.servos())
      line(time(r.t) + " " + joints(r.q));
    return ok(std::to_string(lines));
  }
  if (cmd == "events")
  {
    // Tabs separate the fields. escape turns a tab inside a text into \t, so a raw tab is always a
    // separator.
    for (const auto& r : recorder_.events())
      line(time(r.t) + "\t" + escape(r.program) + "\t" + escape(r.what));
    return ok(std::to_string(lines));
  }
  if (cmd == "realtime-writes")
  {
    // Stays empty unless the tag_realtime option is set, since only then is the hook that records
    // writes installed.
    for (const auto& r : recorder_.taggedWrites())
      line(time(r.t) + " " + std::to_string(r.tag));
    return ok(std::to_string(lines));
  }
  if (cmd == "texts")
  {
    for (const auto& r : recorder_.texts())
      line(time(r.t) + "\t" + escape(r.text));
    return ok(std::to_string(lines));
  }
  // Reached only when no name matched, because every branch above returns.
  return err("unknown command: " + cmd + " (try help)");
}
}  // namespace tessera_sim
