/*
 * Emulates robot programs from their script text, driving the arm as they would. Runtime::submit
 * classifies a text, runs a secondary program on the calling thread, and for anything else halts
 * the current program and starts a new one on a thread of its own. The servo and low-bandwidth
 * programs fetch targets over a connection back to the host; other texts are run line by line.
 * Motion calls pace their thread through a Pacer, and timed waits go through sleepUntil. A halt
 * sets halted_, closes the socket and wakes the waiters, so blocked threads come back and can be
 * joined.
 */
#include "programs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>

#include "log.h"
#include "realtime.h"

namespace tessera_sim
{
// ---------------------------------------------------------------------------
// ReverseSocket

ReverseSocket::~ReverseSocket()
{
  if (fd_ >= 0)
    ::close(fd_);
}

bool ReverseSocket::open(const std::string& ip, int port, const std::string& bind_address, std::string& error)
{
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &remote.sin_addr) != 1 || port <= 0 || port > 65535)
  {
    error = "not an IPv4 address and port: \"" + ip + "\", " + std::to_string(port);
    return false;
  }
  inet_pton(AF_INET, bind_address.c_str(), &local.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
  {
    error = std::strerror(errno);
    return false;
  }
  // A real controller's connection comes from the controller's own address;
  // bind before connecting so the host sees this simulator's address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
  {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before open_, because the other methods take open_ as the sign that fd_ can be used.
  fd_ = fd;
  open_ = true;
  return true;
}

bool ReverseSocket::close()
{
  // Only the caller that turns open_ false goes on to shut the connection down. The shutdown wakes
  // a thread blocked in recv or poll, while the descriptor stays allocated until the destructor,
  // so its number cannot be reused under that thread.
  if (!open_.exchange(false))
    return false;
  ::shutdown(fd_, SHUT_RDWR);
  return true;
}

std::string ReverseSocket::localAddress() const
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

bool ReverseSocket::send(const std::string& bytes)
{
  size_t done = 0;
  while (open_ && done < bytes.size())
  {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a broken
    // connection an error return instead of a signal that would end the process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

// Blocks without a time limit until n bytes are in; a close from another thread ends the wait, as
// recv then returns 0. A message cut off in the middle gives false, and so does one completed just
// as the socket was closed.
bool ReverseSocket::readExact(char* buf, size_t n)
{
  size_t done = 0;
  while (open_ && done < n)
  {
    ssize_t r = ::recv(fd_, buf + done, n - done, 0);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    done += static_cast<size_t>(r);
  }
  return open_ && done == n;
}

// Returns 1 with a byte in c, 0 when the deadline (on the monotonicNow clock) has passed, and -1
// when the socket is closed or fails.
int ReverseSocket::readByte(char& c, double deadline)
{
  while (open_)
  {
    double left = deadline - monotonicNow();
    if (left <= 0)
      return 0;
    pollfd p{ fd_, POLLIN, 0 };
    // Rounded up, so that 0.0004 s left waits 1 ms; rounded down it would be 0 and the loop would
    // spin until the deadline. A poll that times out goes round again and lets the check above
    // decide.
    int r = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return -1;
    if (r == 0)
      continue;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1)
      return open_ ? 1 : -1;
    if (n < 0 && errno == EINTR)
      continue;
    return -1;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Program

namespace
{
// Longer than any stop at the joints' limits takes (a sixth of a second
// from top speed), for the wait at a program's end.
constexpr double kLongestStop = 1.0;  // s

// The first number after `name =` in the text, e.g. "global SERVOJ_TIME = 0.008".
bool findAssignment(const std::string& text, const std::string& name, std::string& value)
{
  // The name goes into the pattern as it is, so it must hold no regex characters. The first group
  // keeps it from matching the tail of a longer identifier, and the "=" after it keeps SERVOJ_TIME
  // from matching SERVOJ_TIME_WAITING. The value is group 2: everything up to white space or a
  // "#", not yet checked to be a number.
  std::regex re("(^|[^A-Za-z0-9_])" + name + "\\s*=\\s*([^\\s#]+)");
  std::smatch m;
  if (!std::regex_search(text, m, re))
    return false;
  value = m[2];
  return true;
}

bool findNumber(const std::string& text, const std::string& name, double& value, std::string& error)
{
  std::string token;
  if (!findAssignment(text, name, token))
  {
    error = name + " is not defined";
    return false;
  }
  if (!parseNumber(token, value))
  {
    error = name + " is not a number: " + token;
    return false;
  }
  return true;
}

bool findString(const std::string& text, const std::string& name, std::string& value, std::string& error)
{
  std::regex re("(^|[^A-Za-z0-9_])" + name + "\\s*=\\s*\"([^\"]*)\"");
  std::smatch m;
  if (!std::regex_search(text, m, re))
  {
    error = name + " is not defined as a string";
    return false;
  }
  value = m[2];
  return true;
}

// The argument text of the first call of `function` in the text.
bool findCallArguments(const std::string& text, const std::string& function, std::string& args)
{
  std::regex re("(^|[^A-Za-z0-9_])" + function + "\\s*\\(");
  std::smatch m;
  if (!std::regex_search(text, m, re))
    return false;
  // The index just after the opening parenthesis, which is why depth starts at 1. Square brackets
  // count too: for "f([1, 2], 3)" depth goes 2, 1, 0 and args becomes "[1, 2], 3". A call not
  // closed on its own line is not found.
  size_t start = static_cast<size_t>(m.position(0) + m.length(0));
  int depth = 1;
  for (size_t i = start; i < text.size(); ++i)
  {
    if (text[i] == '(' || text[i] == '[')
      ++depth;
    else if (text[i] == ')' || text[i] == ']')
    {
      if (--depth == 0)
      {
        args = text.substr(start, i - start);
        return true;
      }
    }
    else if (text[i] == '\n')
      break;
  }
  return false;
}

// "t=0.0080, lookahead_time=0.0300, gain=300.0000": the value of one keyword.
bool keywordArgument(const std::string& args, const std::string& name, double& value)
{
  std::regex re("(^|[^A-Za-z0-9_])" + name + "\\s*=\\s*([-+0-9.eE]+)");
  std::smatch m;
  return std::regex_search(args, m, re) && parseNumber(m[2], value);
}
}  // namespace

Program::Program(Runtime& runtime, std::string name, std::string text)
  : rt_(runtime), name_(std::move(name)), text_(std::move(text))
{
}

Program::~Program()
{
  // The derived classes have already halted in their own destructors, so here the thread is
  // normally joined and this is a harmless repeat. The empty reason keeps main from reporting the
  // end as a halt with a cause.
  halt("");
}

void Program::start()
{
  thread_ = std::thread([this] { main(); });
}

void Program::main()
{
  preferRealtime();
  event("started");
  std::string reason = run();
  {
    // A reason given with the halt replaces what run returned, since run often sees only a closed
    // socket or an interrupted wait. With an empty reason run's own result stands.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (halted_ && !halt_reason_.empty())
      reason = "halted: " + halt_reason_;
  }
  socket_.close();
  // A program that ends by itself ends once its arm has come to rest; one
  // that is halted leaves the arm braking, so that whoever halts it (and
  // may hold the runtime's lock meanwhile) is not kept waiting.
  rt_.arm().hold();
  // Bounds the wait for an arm that does not come to rest. For a halted program sleep returns
  // false at once, which is what ends the loop early.
  const double deadline = monotonicNow() + rt_.arm().lag() + kLongestStop;
  while (!rt_.arm().atRest() && monotonicNow() < deadline)
    if (!sleep(rt_.config().cycle))
      break;
  event("ended: " + reason);
  // Set last, so the program still counts as running while its arm comes to rest.
  finished_ = true;
}

// Once this returns on another thread, the program's thread has ended. On the program's own thread
// the join is left out, as a thread cannot wait for itself.
void Program::halt(const std::string& why)
{
  haltFromInside(why);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

// Halts without joining, for use on the program's own threads. A helper thread that joined the
// main one would wait forever, because run in turn joins its helpers.
void Program::haltFromInside(const std::string& why)
{
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // The first halt keeps its reason; later ones change nothing. The flag is set under
    // wake_mutex_ because sleepUntil tests it under the same lock: otherwise it could change
    // between that test and the wait, and the notification would be lost.
    if (!halted_.exchange(true))
      halt_reason_ = why;
  }
  // Frees a thread blocked in a socket read, which the condition variable does not reach.
  socket_.close();
  wake_.notify_all();
}

void Program::dropConnection()
{
  // The flag first: a connection that opens after it was read is dropped
  // by openConnection, one that opened before by the close here.
  drop_requested_ = true;
  if (socket_.close())
    event("connection dropped (fault injection)");
}

bool Program::openConnection(const std::string& ip, int port, std::string& error)
{
  // A controller that is slow to start the program: it connects back late,
  // or not at all when it is halted meanwhile.
  const double delay = rt_.connectDelay();
  if (delay > 0 && !sleep(delay))
  {
    error = "halted before connecting";
    return false;
  }
  if (!socket_.open(ip, port, rt_.config().bind_address, error))
    return false;
  event("connected to " + ip + ":" + std::to_string(port) + " from " + socket_.localAddress());
  // A countdown standing at 0 asks for a drop right at the connect. It only sets the flag, so that
  // the test below treats it the same as a drop requested while the connection was being made.
  if (rt_.takeDropCountdownAtConnect())
    drop_requested_ = true;
  // close gives true to one caller only, so the drop is recorded once even when dropConnection
  // runs at the same moment. The result is still true afterwards: to the program, the connection
  // was made and then ended.
  if (drop_requested_ && socket_.close())
    event("connection dropped (fault injection)");
  return true;
}

// Called once for each message taken in; the one that uses up the countdown drops the connection.
void Program::countMessage()
{
  if (rt_.takeDropCountdown())
    dropConnection();
}

void Program::event(const std::string& what)
{
  rt_.recorder().event(name_, what);
  logLine("program " + name_ + ": " + what);
}

// True once the deadline has passed, false when the program is halted or `killed` is set; `killed`
// may be null. The flags are tested before the deadline, so a halted program gets false even for a
// deadline already past. The loop also absorbs wake-ups without a cause.
bool Program::sleepUntil(double deadline, const std::atomic<bool>* killed)
{
  std::unique_lock<std::mutex> lock(wake_mutex_);
  while (!halted_ && !(killed && *killed))
  {
    double left = deadline - monotonicNow();
    if (left <= 0)
      return true;
    wake_.wait_for(lock, std::chrono::duration<double>(left));
  }
  return false;
}

void Program::kill(std::atomic<bool>& flag)
{
  {
    // The flag changes under the lock for the same reason as halted_: a thread between its test
    // and its wait in sleepUntil would otherwise miss the notification and sleep out its whole
    // time.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    flag = true;
  }
  wake_.notify_all();
}

namespace
{
// The shortest wait a program's call takes: keeps a program with a tiny time
// argument from busying a processor (its threads may run with real-time
// priority).
constexpr double kMinimumWait = 0.0005;
}  // namespace

bool Program::sleep(double seconds)
{
  return sleepUntil(monotonicNow() + std::max(seconds, kMinimumWait));
}

namespace
{
// Steps from the previous deadline, not from now, so the time a thread spends working does not add
// up to drift. With a period of 0.008 and next at 10.000, a call at 10.003 gives 10.008; a call at
// 10.020 is more than a period late and gives 10.028. A next of 0 means no deadline was set yet.
double nextDeadline(double& next, double period)
{
  double now = monotonicNow();
  // After a stall of more than a period, start a fresh schedule instead of
  // catching up with a burst of short periods.
  if (next == 0.0 || next < now - period)
    next = now;
  next += period;
  return next;
}
}  // namespace

bool Program::sync(Pacer& pacer)
{
  return sleepUntil(nextDeadline(pacer.next, rt_.config().cycle), pacer.killed);
}

// Gives the arm one target and returns when its time is up on the pacer's schedule; false when
// halted or killed. A t of 0 or less stands for one control cycle.
bool Program::servoj(const Joints& q, double t, Pacer& pacer)
{
  if (halted_)
    return false;
  if (t <= 0)
    t = rt_.config().cycle;
  t = std::max(t, kMinimumWait);
  rt_.arm().servo(q, t);
  rt_.recorder().servo(q);
  return sleepUntil(nextDeadline(pacer.next, t), pacer.killed);
}

// A deceleration of 0 or less is replaced by 1.0. `given` is called with the snapshot before the
// wait for rest, and also when the arm did not start braking. False means that a halt or a kill
// cut the wait short.
bool Program::stopj(double a, Pacer& pacer, const std::function<void(const ArmSnapshot&)>& given)
{
  if (a <= 0)
    a = 1.0;
  ArmSnapshot at;
  const bool braking = rt_.arm().brake(a, &at);
  if (given)
    given(at);
  // stopj returns once the arm has stopped; a robot that cannot move at all
  // has nothing to stop.
  if (!braking)
    return !halted_;
  while (!rt_.arm().atRest())
    if (!sleepUntil(nextDeadline(pacer.next, rt_.config().cycle), pacer.killed))
      return false;
  return true;
}

bool Program::speedj(const Joints& qd, double a, double t, Pacer& pacer)
{
  rt_.arm().speed(qd, a);
  // Waits at least one cycle, so a call without a time (t = 0) still keeps the calling thread to
  // the control rate.
  return sleepUntil(nextDeadline(pacer.next, std::max(t, rt_.config().cycle)), pacer.killed);
}

void Program::textmsg(const std::string& text)
{
  if (halted_)
    return;
  rt_.recorder().text(text);
  logLine("textmsg: " + text);
}

namespace
{
// Executes the IO, flag, tool-voltage and payload calls. False with `error`
// set when the call is not valid on this controller; true for calls that are
// not IO (the caller handles or ignores them) with `handled` false.
bool ioCall(const Call& c, Arm& arm, bool v1, bool& handled, std::string& error)
{
  // Taken as handled until the last else says otherwise, so a call rejected with an error also
  // counts as one of these.
  handled = true;
  long pin = 0;
  bool on = false;
  double value = 0.0;
  // The helpers below build on one another and leave their results in pin, on and value. The
  // argument count is checked first, so that args[0] and args[1] exist when they are parsed.
  auto needs = [&](size_t n) {
    if (c.args.size() == n)
      return true;
    error = c.name + " takes " + std::to_string(n) + " arguments, got " + std::to_string(c.args.size());
    return false;
  };
  // Two arguments, the first a pin in 0..max.
  auto pinOf = [&](long max) {
    if (!needs(2))
      return false;
    if (!parseInt(c.args[0], pin) || pin < 0 || pin > max)
    {
      error = c.name + ": pin " + c.args[0] + " is not in 0.." + std::to_string(max);
      return false;
    }
    return true;
  };
  auto pinAndBool = [&](long max) {
    if (!pinOf(max))
      return false;
    if (!parseBool(c.args[1], on))
    {
      error = c.name + ": " + c.args[1] + " is not True or False";
      return false;
    }
    return true;
  };
  auto pinAndNumber = [&](long max) {
    if (!pinOf(max))
      return false;
    if (!parseNumber(c.args[1], value))
    {
      error = c.name + ": " + c.args[1] + " is not a number";
      return false;
    }
    return true;
  };
  // True unless this is a 1.x controller. It is asked before the arguments are looked at, so there
  // the error names the function and not a pin.
  auto only3 = [&]() {
    if (!v1)
      return true;
    error = c.name + " is not a function of a 1.x controller";
    return false;
  };

  if (c.name == "set_digital_out")
  {
    // A 1.x controller takes pins 0 to 9 here, the others 0 to 7, as they reach further outputs
    // through calls of their own.
    if (!pinAndBool(v1 ? 9 : 7))
      return false;
    arm.setDigitalOutput(static_cast<unsigned>(pin), on);
  }
  else if (c.name == "set_standard_digital_out")
  {
    if (!only3() || !pinAndBool(7))
      return false;
    arm.setDigitalOutput(static_cast<unsigned>(pin), on);
  }
  else if (c.name == "set_configurable_digital_out")
  {
    if (!only3() || !pinAndBool(7))
      return false;
    // The arm numbers its digital outputs in one row: standard ones 0 to 7, configurable ones from
    // 8. Configurable pin 3 is output 11.
    arm.setDigitalOutput(static_cast<unsigned>(8 + pin), on);
  }
  else if (c.name == "set_tool_digital_out")
  {
    if (!only3() || !pinAndBool(1))
      return false;
    // Tool outputs follow the configurable ones, so tool pin 1 is output 17.
    arm.setDigitalOutput(static_cast<unsigned>(16 + pin), on);
  }
  else if (c.name == "set_analog_out")
  {
    if (!pinAndNumber(1))
      return false;
    arm.setAnalogOutput(static_cast<unsigned>(pin), value);
  }
  else if (c.name == "set_standard_analog_out")
  {
    if (!only3() || !pinAndNumber(1))
      return false;
    arm.setAnalogOutput(static_cast<unsigned>(pin), value);
  }
  else if (c.name == "set_flag")
  {
    if (!pinAndBool(31))
      return false;
    arm.setFlag(static_cast<unsigned>(pin), on);
  }
  else if (c.name == "set_tool_voltage")
  {
    long volts = 0;
    if (!needs(1))
      return false;
    if (!parseInt(c.args[0], volts) || (volts != 0 && volts != 12 && volts != 24))
    {
      error = "set_tool_voltage: " + c.args[0] + " is not 0, 12 or 24";
      return false;
    }
    arm.setToolVoltage(static_cast<int>(volts));
  }
  else if (c.name == "set_payload")
  {
    if (c.args.empty() || c.args.size() > 2)
    {
      error = "set_payload takes a mass and an optional centre of gravity, got " + std::to_string(c.args.size()) +
              " arguments";
      return false;
    }
    if (!parseNumber(c.args[0], value) || value < 0)
    {
      error = "set_payload: " + c.args[0] + " is not a mass in kg (a number, 0 or more)";
      return false;
    }
    arm.setPayload(value);
  }
  else
    handled = false;
  return true;
}

std::string unquote(const std::string& s)
{
  std::string t = trim(s);
  // The size test keeps a lone quote, which is both front and back, from being taken for a pair.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
    return t.substr(1, t.size() - 2);
  return t;
}
}  // namespace

// False means the program must end: the line was in error and has halted it, or a halt cut its
// wait short. True goes on to the next line, and is also the answer for a call that has no branch
// here.
bool Program::statement(const std::string& line, bool motion_allowed, Pacer& pacer)
{
  Call c;
  if (!parseCall(line, c))
    return true;  // assignments, control flow: not emulated
  bool handled = false;
  std::string error;
  bool v1 = rt_.config().version.isV1();
  // Tried first. A call it rejects halts the whole program, while one it does not know comes back
  // with handled false and goes on to the branches below.
  if (!ioCall(c, rt_.arm(), v1, handled, error))
  {
    event("error: " + error);
    haltFromInside("error: " + error);
    return false;
  }
  if (handled)
    return true;
  if (c.name == "textmsg")
  {
    std::string text;
    for (const auto& a : c.args)
      text += unquote(a);
    textmsg(text);
    return true;
  }
  bool motion = c.name == "stopj" || c.name == "speedj" || c.name == "servoj" || c.name == "movej" ||
                c.name == "movel" || c.name == "speedl" || c.name == "stopl";
  if (motion && !motion_allowed)
  {
    // Recorded but not fatal: the rest of the program still runs.
    event("error: " + c.name + " is a motion command, not allowed in a secondary program");
    return true;
  }
  if (c.name == "stopj")
  {
    double a = 0.0;
    if (c.args.size() != 1 || !parseNumber(c.args[0], a))
    {
      event("error: stopj takes one deceleration");
      haltFromInside("error in stopj");
      return false;
    }
    return stopj(a, pacer);
  }
  if (c.name == "speedj")
  {
    double qd[6], a = 0.0, t = 0.0;
    size_t max_args = 3;
    // The count is tested first, so the arguments exist when they are parsed. With two arguments t
    // stays 0, which speedj raises to one cycle.
    if (c.args.size() < 2 || c.args.size() > max_args || !parseJoints(c.args[0], qd) || !parseNumber(c.args[1], a) ||
        (c.args.size() == 3 && !parseNumber(c.args[2], t)))
    {
      event("error: speedj takes joint speeds, an acceleration and an optional time");
      haltFromInside("error in speedj");
      return false;
    }
    Joints v;
    for (int j = 0; j < 6; ++j)
      v[j] = qd[j];
    return speedj(v, a, t, pacer);
  }
  if (c.name == "sync")
    return sync(pacer);
  if (c.name == "sleep")
  {
    double s = 0.0;
    // An argument that is not a number is no error here: the line is passed over without a wait.
    return parseNumber(c.args.empty() ? "" : c.args[0], s) ? sleep(s) : true;
  }
  return true;
}

namespace
{
// ---------------------------------------------------------------------------
// Any other robot program, or a single statement: its calls run in order.
class StatementProgram : public Program
{
public:
  StatementProgram(Runtime& rt, std::string name, std::string text, bool block)
    : Program(rt, std::move(name), std::move(text)), block_(block)
  {
  }
  ~StatementProgram() override
  {
    // Halting here joins the thread while run and this class's fields still exist; in the base
    // destructor they would already be gone.
    halt("");
  }

protected:
  std::string run() override
  {
    // A whole program contributes the lines of its body; a statement sent on its own is the only
    // line.
    std::vector<std::string> lines = block_ ? bodyLines(text_) : std::vector<std::string>{ text_ };
    Pacer pacer;
    for (const auto& l : lines)
      if (!statement(l, true, pacer))
        break;
    // Also returned when a line failed; main then reports the halt's reason instead.
    return "done";
  }

private:
  bool block_;
};

// ---------------------------------------------------------------------------
// The program loaded through the dashboard: it holds the arm where it is and
// runs until it is stopped, paused or replaced, so that the program state
// the controller reports follows play and stop.
class LoadedProgram : public Program
{
public:
  using Program::Program;
  ~LoadedProgram() override
  {
    halt("");
  }

protected:
  std::string run() override
  {
    // A halt wakes the sleep at once, so the 0.1 s only sets how often an idle program turns over
    // and does not delay its stop.
    while (sleep(0.1))
    {
    }
    return "stopped";
  }
};

// ---------------------------------------------------------------------------
// The servo program: reads setpoints of seven big-endian 32-bit integers
// (six positions times MULT_jointstate, then a keep-alive) and executes the
// newest one once per servoj period; brakes when a period passes without one.
class ServoProgram : public Program
{
public:
  using Program::Program;
  ~ServoProgram() override
  {
    halt("");
  }

protected:
  // This thread receives and the servo thread moves the arm; they share only cmd_q_ and
  // cmd_state_, under cmd_mutex_. A setpoint that arrives before the last one was taken overwrites
  // it. The loop ends on a keep-alive of 0 or less, a closed connection or a halt.
  std::string run() override
  {
    std::string error;
    if (!parse(error))
    {
      event("error: " + error);
      return "error: " + error;
    }
    std::ostringstream params;
    params << "socket_open(\"" << ip_ << "\", " << port_ << "), servoj t=" << servoj_t_;
    event(params.str());
    if (!openConnection(ip_, port_, error))
    {
      event("socket_open failed: " + error);
      return "socket_open failed";
    }

    // Started only once the connection was made, so the early returns above leave no thread to
    // join.
    std::thread servo([this] { servoThread(); });
    std::string reason = "connection closed";
    int32_t keepalive = 1;
    while (keepalive > 0 && !halted())
    {
      char buf[28];
      if (!socket_.readExact(buf, sizeof buf))
        break;
      int32_t v[7];
      for (size_t i = 0; i < 7; ++i)
      {
        // The cast to uint8_t comes first, since a negative char would otherwise fill the upper
        // bits with ones. Bytes 00 0F 42 40 give 1000000, which with the default mult_ is a
        // position of 1.0; FF FF FF FE gives -2.
        uint32_t u = (uint32_t(uint8_t(buf[4 * i])) << 24) | (uint32_t(uint8_t(buf[4 * i + 1])) << 16) |
                     (uint32_t(uint8_t(buf[4 * i + 2])) << 8) | uint32_t(uint8_t(buf[4 * i + 3]));
        v[i] = static_cast<int32_t>(u);
      }
      Joints q;
      for (int j = 0; j < 6; ++j)
        q[j] = v[j] / mult_;
      keepalive = v[6];
      rt_.recorder().setpoint(q, keepalive);
      {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        cmd_state_ = kRunning;
        cmd_q_ = q;
      }
      // The positions of this last message have already been handed over, so the servo thread can
      // still execute them.
      if (keepalive <= 0)
        reason = "keep-alive " + std::to_string(keepalive);
      // Counted after the hand-over, so the message that triggers a drop still takes effect.
      countMessage();
    }
    // The program's epilogue: sleep(.1), socket_close(), kill thread_servo.
    // The servo thread keeps running through the sleep, so an arm that was
    // moving brakes before the program ends.
    sleep(0.1);
    socket_.close();
    // Must come before the join: without a halt, this flag is what ends the servo thread's loop.
    kill(stop_servo_);
    servo.join();
    return reason;
  }

private:
  static constexpr int kIdle = 0;
  static constexpr int kRunning = 1;

  // Takes the address, port and servoj period from the text and fails without them. The other
  // parameters are optional and keep the defaults of their fields when the text does not have
  // them.
  bool parse(std::string& error)
  {
    std::smatch m;
    if (!std::regex_search(text_, m, std::regex("socket_open\\s*\\(\\s*\"([^\"]*)\"\\s*,\\s*([0-9]+)")))
    {
      error = "no socket_open(\"<address>\", <port>)";
      return false;
    }
    ip_ = m[1];
    long port = 0;
    if (!parseInt(m[2], port) || port <= 0 || port > 65535)
    {
      error = "socket_open port " + std::string(m[2]) + " is not a TCP port";
      return false;
    }
    port_ = static_cast<int>(port);
    std::string args;
    // The arguments must be found before the keyword is searched, or a "t=" elsewhere in the text
    // could match.
    if (!findCallArguments(text_, "servoj", args) || !keywordArgument(args, "t", servoj_t_) || servoj_t_ <= 0)
    {
      error = "no servoj(q, t=<period>, ...) call";
      return false;
    }
    keywordArgument(args, "lookahead_time", lookahead_);
    keywordArgument(args, "gain", gain_);
    std::string token;
    if (findAssignment(text_, "MULT_jointstate", token) && !parseNumber(token, mult_))
    {
      error = "MULT_jointstate is not a number: " + token;
      return false;
    }
    // mult_ divides every received position.
    if (mult_ == 0)
    {
      error = "MULT_jointstate is 0";
      return false;
    }
    if (findCallArguments(text_, "stopj", args))
      parseNumber(args, brake_a_);
    return true;
  }

  // Looks for a new setpoint once per period. Each wait goes through the one pacer, so servoj,
  // stopj and sync keep a common schedule and all end when stop_servo_ is set.
  void servoThread()
  {
    preferRealtime();
    int state = kIdle;
    Pacer pacer;
    pacer.killed = &stop_servo_;
    while (!halted() && !stop_servo_)
    {
      Joints q;
      bool brake;
      {
        std::lock_guard<std::mutex> lock(cmd_mutex_);
        q = cmd_q_;
        // True only on the first turn without a setpoint. A setpoint makes state kRunning; on the
        // next turn, with none, brake is true and state becomes kIdle; on the turn after, brake is
        // false and the thread only syncs. So one gap gives one brake.
        brake = state == kRunning && cmd_state_ == kIdle;
        state = cmd_state_;
        // Marks the setpoint as taken, so it is not executed again on the next turn.
        cmd_state_ = kIdle;
      }
      if (brake)
      {
        logLine("program " + name_ + ": brake (no setpoint within a servoj period)");
        // Recorded from the state the brake was given in: a thread held back
        // between a look at the arm and the brake would record the arm
        // where it no longer was.
        auto record = [this](const ArmSnapshot& at) { rt_.recorder().brake(at.time, at.q_target, at.qd_target); };
        // stopj returns once the arm is at rest. Setpoints that arrive meanwhile only replace one
        // another, and the newest is taken on the next turn.
        if (!stopj(brake_a_, pacer, record) || !sync(pacer))
          return;
      }
      else if (state == kRunning)
      {
        if (!servoj(q, servoj_t_, pacer))
          return;
      }
      else if (!sync(pacer))
        return;
    }
  }

  std::string ip_;
  int port_ = 0;
  double servoj_t_ = 0.008, lookahead_ = 0.0, gain_ = 0.0;
  double mult_ = 1000000.0;
  double brake_a_ = 1.0;

  std::mutex cmd_mutex_;  // the program's enter_critical ... exit_critical
  // kRunning while a setpoint waits that the servo thread has not yet taken.
  int cmd_state_ = kIdle;
  Joints cmd_q_{};
  std::atomic<bool> stop_servo_{ false };
};

// ---------------------------------------------------------------------------
// The low-bandwidth program: asks for waypoints by number, interpolates the
// segments on the controller, holds position while a waypoint is missing.
class LowBandwidthProgram : public Program
{
public:
  using Program::Program;
  ~LowBandwidthProgram() override
  {
    halt("");
  }

protected:
  std::string run() override
  {
    std::string error;
    if (!parse(error))
    {
      event("error: " + error);
      return "error: " + error;
    }
    // Not fatal here: the program goes on, its reads find no open socket, and it gives up after
    // the 2 s time-out as it would with a silent host.
    if (!openConnection(ip_, port_, error))
      event("socket_open failed: " + error);
    // The receiving part runs on this thread, starts the sending one, and that starts the
    // controlling one. Each joins the thread it started, so on return all of them have ended and
    // the socket can be closed.
    receivingThread();
    if (halted())
      return "halted";
    socket_.close();
    textmsg("Exiting the program");
    return "done";
  }

private:
  struct Slot
  {
    Joints position{};
    Joints velocity{};
    double time = 0.0;
    long number = -1;
  };

  bool parse(std::string& error)
  {
    double port = 0;
    // The terms run in order and stop at the first that fails, so error names the first constant
    // that is missing or malformed.
    if (!findNumber(text_, "TIME_INTERVAL", time_interval_, error) ||
        !findNumber(text_, "SERVOJ_TIME_WAITING", servoj_time_waiting_, error) ||
        !findNumber(text_, "SERVOJ_TIME", servoj_time_, error) ||
        !findNumber(text_, "MAX_WAITING_TIME", max_waiting_time_, error) ||
        !findNumber(text_, "SERVOJ_GAIN", gain_, error) ||
        !findNumber(text_, "SERVOJ_LOOKAHEAD_TIME", lookahead_, error) ||
        !findNumber(text_, "MAX_JOINT_DIFFERENCE", max_joint_difference_, error) ||
        !findString(text_, "REVERSE_IP", ip_, error) || !findNumber(text_, "REVERSE_PORT", port, error))
      return false;
    // Written as a negated range so that a NaN is refused too; the floor test refuses a fraction
    // such as 50001.5.
    if (!(port >= 1 && port <= 65535) || port != std::floor(port))
    {
      error = "REVERSE_PORT is not a TCP port: " + std::to_string(port);
      return false;
    }
    port_ = static_cast<int>(port);
    // The waiting time is subtracted from the remaining allowance on each turn of the controlling
    // thread; at 0 that countdown would not end.
    if (servoj_time_ <= 0 || servoj_time_waiting_ <= 0)
    {
      std::ostringstream text;
      text << "SERVOJ_TIME (" << servoj_time_ << ") and SERVOJ_TIME_WAITING (" << servoj_time_waiting_
           << ") must be positive";
      error = text.str();
      return false;
    }
    std::ostringstream params;
    params << "REVERSE_IP \"" << ip_ << "\", REVERSE_PORT " << port_ << ", TIME_INTERVAL " << time_interval_
           << ", SERVOJ_TIME " << servoj_time_ << ", SERVOJ_TIME_WAITING " << servoj_time_waiting_
           << ", MAX_WAITING_TIME " << max_waiting_time_ << ", MAX_JOINT_DIFFERENCE " << max_joint_difference_;
    event(params.str());
    return true;
  }

  // socket_read_ascii_float(n): the numbers between "(" and ")", separated by
  // commas; an empty list on time-out (2 s), a closed connection or a
  // message that does not parse.
  std::vector<double> readAsciiFloats()
  {
    // One deadline for the whole message, so bytes that trickle in do not extend it.
    double deadline = monotonicNow() + 2.0;
    char c = 0;
    int r;
    // Skips whatever comes before the opening parenthesis, such as the line end of the previous
    // message.
    while ((r = socket_.readByte(c, deadline)) == 1 && c != '(')
      ;
    if (r != 1)
    {
      if (r < 0 && !halted())
        sleepUntil(deadline);  // a closed socket reads nothing until the time-out
      return {};
    }
    std::string inner;
    while ((r = socket_.readByte(c, deadline)) == 1 && c != ')')
      inner.push_back(c);
    if (r != 1)
      return {};
    std::vector<double> values;
    // "(1, 2.5)" gives two values. "()" gives none, which the caller cannot tell from a time-out
    // and treats the same way.
    std::stringstream ss(inner);
    std::string item;
    while (std::getline(ss, item, ','))
    {
      double v = 0.0;
      if (!parseNumber(item, v))
        return {};
      values.push_back(v);
    }
    return values;
  }

  // Call with mutex_ held and with 14 numbers: the waypoint's number, six positions, six
  // velocities and its time. The window moves up by one, so after waypoints 0, 1 and 2 previous_
  // is 0, target_ is 1 and next_ is 2: a segment can run only when the waypoint after its end has
  // arrived.
  void addNextWaypointLocked(const std::vector<double>& w)
  {
    previous_ = target_;
    target_ = next_;
    next_.number = static_cast<long>(w[0]);
    for (int j = 0; j < 6; ++j)
    {
      next_.position[j] = w[1 + j];
      next_.velocity[j] = w[7 + j];
    }
    next_.time = w[13];
    received_ = next_.number;
  }

  // A waypoint whose values are all zero, whatever its number, marks the end of the trajectory.
  static bool isSentinel(const std::vector<double>& w)
  {
    for (size_t i = 1; i < w.size(); ++i)
      if (w[i] != 0.0)
        return false;
    return true;
  }

  void receivingThread()
  {
    std::thread sending([this] { sendingThread(); });
    while (!halted())
    {
      std::vector<double> w = readAsciiFloats();
      if (halted())
        break;
      if (!w.empty())
      {
        rt_.recorder().waypointAnswer(w);
        countMessage();
      }
      if (w.empty())
      {
        textmsg("Not received trajectory for the last 2 seconds. Quitting");
        std::lock_guard<std::mutex> lock(mutex_);
        // Ends the requests. The controlling thread looks at this flag only when it takes a
        // segment, so it first completes the one it is on; if the waypoint it needs next is
        // missing, it waits until its own allowance runs out.
        stopping_ = true;
        break;
      }
      if (w.size() != 14)
      {
        textmsg("Received wrong number of floats in trajectory. This is certainly not OK.");
        textmsg(std::to_string(w.size()));
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      addNextWaypointLocked(w);
      if (isSentinel(w))
      {
        // The program sets the flag in a critical section of its own, but
        // URScript threads only yield at time-consuming calls, so no other
        // thread can run between the two; one lock here keeps that.
        stopping_ = true;
        // Counts one number past the sentinel as received, so the controlling thread does not wait
        // for a waypoint that will not come.
        received_ += 1;
        break;
      }
    }
    sending.join();
  }

  void sendingThread()
  {
    preferRealtime();
    std::thread controlling([this] { controllingThread(); });
    // sent is the last number asked for. It starts equal to requested_, so nothing goes out until
    // the controlling thread raises that to 2; then 0, 1 and 2 are requested one after the other
    // without waiting for answers.
    long sent = -1, requested;
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested = requested_;
      stopping = stopping_;
    }
    while (!stopping && !halted())
    {
      // Everything wanted has been asked for: look again every servoj_time_waiting_ until more is
      // wanted or the program ends.
      while (sent == requested && !stopping && !halted())
      {
        if (!sleep(servoj_time_waiting_))
          break;
        std::lock_guard<std::mutex> lock(mutex_);
        requested = requested_;
        stopping = stopping_;
      }
      if (stopping || halted())
        break;
      // send_message: socket_send_string, then socket_send_byte(10).
      socket_.send(std::to_string(sent + 1));
      socket_.send("\n");
      rt_.recorder().waypointRequest(sent + 1);
      sent += 1;
    }
    controlling.join();
  }

  // The cubic that passes p0 with speed v0 at t = 0 and p1 with speed v1 at t = T. From 0 to 1 in
  // T = 2 with both speeds 0, c is 0.75 and d is -0.25, so t = 1 gives 0.5. T must not be 0, which
  // the caller checks.
  double interpolate(double t, double T, double p0, double p1, double v0, double v1)
  {
    double a = p0, b = v0;
    double c = (-3 * p0 + 3 * p1 - 2 * T * v0 - T * v1) / (T * T);
    double d = (2 * p0 - 2 * p1 + T * v0 + T * v1) / (T * T * T);
    return a + b * t + c * t * t + d * t * t * t;
  }

  bool finalPositionReached(const Joints& position)
  {
    Joints actual = rt_.arm().actual();
    for (int j = 0; j < 6; ++j)
      if (std::fabs(position[j] - actual[j]) > max_joint_difference_)
        return false;
    return true;
  }

  void controllingThread()
  {
    preferRealtime();
    Pacer pacer;
    // Until the first segment, the target is where the arm stands now, so waiting does not move
    // it.
    Joints hold = rt_.arm().actual();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Waypoint 2 must be in before the segment from 0 to 1 stands in previous_ and target_. This
      // also sets the sending thread going.
      requested_ = 2;
    }
    while (!halted())
    {
      long requested, received;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requested = requested_;
        received = received_;
      }
      // Counted in turns of servoj_time_waiting_, not by the clock: 2 s in steps of 0.008 is about
      // 250 turns. The allowance starts afresh for each segment.
      double left = max_waiting_time_;
      while (received < requested && left > 0)
      {
        if (!servoj(hold, servoj_time_waiting_, pacer))
          return;
        std::lock_guard<std::mutex> lock(mutex_);
        received = received_;
        left -= servoj_time_waiting_;
      }
      if (left <= 0)
      {
        textmsg("Closing the connection on waiting too long.");
        socket_.close();
        // Not halt, which would join the main thread while that waits for this one.
        haltFromInside("waited too long for a waypoint");
        return;
      }
      Slot start, end;
      double total;
      bool stop_after;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied, because asking for the next waypoint lets the receiving thread move the window
        // while this segment is still running.
        start = previous_;
        end = target_;
        total = total_elapsed_;
        stop_after = stopping_;
        // Asked for as the segment starts, so that the next waypoint can arrive while the arm is
        // moving and no gap appears between segments.
        requested_ += 1;
      }
      hold = start.position;
      double duration = end.time - start.time;
      // The time runs on over the whole trajectory. With steps of 0.008 and a segment that ends at
      // 0.1, the last target is at 0.096; the next segment starts with total at 0.104, that is
      // 0.004 into it, so no time is lost at the joint.
      while (total <= end.time)
      {
        if (duration == 0.0)
        {
          // URScript stops a program on a division by zero.
          event("runtime error: division by zero in interpolate (a segment of duration 0)");
          socket_.close();
          haltFromInside("runtime error: division by zero");
          return;
        }
        for (int j = 0; j < 6; ++j)
          hold[j] = interpolate(total - start.time, duration, start.position[j], end.position[j], start.velocity[j],
                                end.velocity[j]);
        if (!servoj(hold, servoj_time_, pacer))
          return;
        std::lock_guard<std::mutex> lock(mutex_);
        total_elapsed_ += time_interval_;
        total = total_elapsed_;
      }
      if (stop_after)
      {
        // Repeats the last waypoint until every joint is within max_joint_difference_ of it. Only
        // a halt ends this earlier.
        while (!finalPositionReached(end.position))
        {
          textmsg("Catching up on final position not reached first time.");
          if (!servoj(end.position, servoj_time_, pacer))
            return;
        }
        textmsg("Finishing the controlling thread. Final position reached.");
        return;
      }
    }
  }

  std::string ip_;
  int port_ = 0;
  double time_interval_ = 0, servoj_time_ = 0, servoj_time_waiting_ = 0, max_waiting_time_ = 0;
  double gain_ = 0, lookahead_ = 0, max_joint_difference_ = 0;

  std::mutex mutex_;  // the program's enter_critical ... exit_critical
  Slot previous_, target_, next_;
  // The newest waypoint number taken in, and the highest one the controlling thread wants; -1 for
  // none. The sending thread asks for numbers up to requested_, and a segment starts once
  // received_ has caught up with it.
  long received_ = -1, requested_ = -1;
  double total_elapsed_ = 0.0;
  bool stopping_ = false;
};
}  // namespace

// ---------------------------------------------------------------------------
// Runtime

Runtime::Runtime(const RuntimeConfig& config, Arm& arm, Recorder& recorder)
  : config_(config), arm_(arm), recorder_(recorder)
{
}

Runtime::~Runtime()
{
  // Joins the program's thread, which uses this object, before its members go away.
  stopProgram("simulator stopping");
}

bool Runtime::programRunning() const
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  // A program that has ended stays in current_ until it is replaced, so a pointer alone does not
  // mean that one is running.
  return current_ && !current_->finished();
}

std::string Runtime::runningProgram() const
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  return current_ && !current_->finished() ? current_->name() : std::string();
}

bool Runtime::playLoaded(const std::string& name, std::string& why)
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  // Checked before the halt, so a refused start leaves the current program as it is.
  why = arm_.whyNotMoving();
  if (!why.empty())
  {
    recorder_.event(name, "not started: robot is " + why);
    return false;
  }
  if (current_)
    current_->halt("replaced by " + name);
  current_ = std::make_shared<LoadedProgram>(*this, name, "");
  current_->start();
  return true;
}

// halt joins while switch_mutex_ is held, so a program's own threads must not call anything that
// takes this lock: each side would wait for the other. The drop countdown below, which those
// threads do use, is atomic for that reason.
void Runtime::stopProgram(const std::string& why)
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  if (current_)
    current_->halt(why);
}

// True means that a program was running, not that a connection was open. If it is still
// connecting, the request stays set and the connection is dropped as soon as it is made.
bool Runtime::dropReverseConnection()
{
  std::lock_guard<std::mutex> lock(switch_mutex_);
  if (!current_ || current_->finished())
    return false;
  current_->dropConnection();
  return true;
}

bool Runtime::takeDropCountdown()
{
  long n = drop_after_.load();
  while (n > 0)
  {
    // From 1 the count goes to -1, which is off, and not to 0, which would mean a drop at the next
    // connect. Starting at 3, the calls leave 2, 1 and -1, and only the third returns true.
    long next = n == 1 ? -1 : n - 1;
    // A failed exchange puts the current value into n, so the loop decides again on what another
    // thread has set.
    if (drop_after_.compare_exchange_weak(n, next))
      return n == 1;
  }
  return false;
}

bool Runtime::takeDropCountdownAtConnect()
{
  long zero = 0;
  // Takes the 0 and switches the countdown off in one step, so only one connect is dropped for it.
  return drop_after_.compare_exchange_strong(zero, -1);
}

void Runtime::runSecondary(const Script& script)
{
  // A secondary program runs beside the robot program and cannot move the
  // arm; it is short, so it runs right here, on the connection's thread.
  bool v1 = config_.version.isV1();
  for (const auto& line : bodyLines(script.text))
  {
    Call c;
    if (!parseCall(line, c))
      continue;
    bool handled = false;
    std::string error;
    if (!ioCall(c, arm_, v1, handled, error))
    {
      recorder_.event(script.name, "error: " + error);
      logLine("secondary program " + script.name + ": error: " + error);
      // An invalid call ends the secondary program; the calls before it have already taken effect.
      return;
    }
  }
  recorder_.event(script.name, "secondary program done");
}

// Takes one unit of text that came in on a port. Blank text is recorded and goes no further.
void Runtime::submit(int port, const std::string& unit)
{
  recorder_.script(port, unit);
  if (trim(unit).empty())
    return;
  Script script = classify(unit);
  if (script.kind == ScriptKind::Secondary)
  {
    runSecondary(script);
    return;
  }
  std::string name = script.kind == ScriptKind::Program ? script.name : trim(unit);
  // Tested before the switch, so an ignored program does not halt the one that is running. Single
  // statements are not ignored.
  if (script.kind == ScriptKind::Program && ignore_programs_)
  {
    recorder_.event(name, "ignored (fault injection)");
    logLine("program " + name + ": ignored (fault injection)");
    return;
  }
  // Held until the new program has started, so two units that arrive together replace one another
  // in turn and never run side by side.
  std::lock_guard<std::mutex> lock(switch_mutex_);
  // A robot program, or a statement sent on its own, replaces the running
  // program, as on a real controller.
  if (current_)
    current_->halt("replaced by " + name);
  // The old program goes even if the new one is then refused, unlike in playLoaded.
  current_.reset();
  std::string why = arm_.whyNotMoving();
  if (!why.empty())
  {
    recorder_.event(name, "not started: robot is " + why);
    logLine("program " + name + ": not started: robot is " + why);
    return;
  }
  // Two program names select an emulation of their own. Anything else is run by its statements,
  // with the last argument telling a whole program from a single line.
  if (script.kind == ScriptKind::Program && script.name == "driverProg")
    current_ = std::make_shared<ServoProgram>(*this, name, unit);
  else if (script.kind == ScriptKind::Program && script.name == "driveRobotLowBandwidthTrajectory")
    current_ = std::make_shared<LowBandwidthProgram>(*this, name, unit);
  else
    current_ = std::make_shared<StatementProgram>(*this, name, unit, script.kind == ScriptKind::Program);
  current_->start();
}
}  // namespace tessera_sim
