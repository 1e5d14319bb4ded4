/*
 * Runs a simulator binary as a child process for tests and supplies the socket, byte and script
 * helpers they use around it. Constructing a Sim picks a loopback address, starts the child with
 * its output going to a log file, waits for the ready line there and then opens the control
 * connection. Control commands go through reply(), on which the line, status and number helpers
 * build. Other helpers read framed or line-based streams against a deadline, decode big-endian
 * fields, and fill the placeholders of robot program templates.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sim_test
{
namespace
{
// The address must be dotted IPv4 text, since inet_pton resolves no host names. Port 0 is allowed
// and lets bind choose a port.
sockaddr_in endpoint(const std::string& address, int port)
{
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// The probe socket is closed at once, so a true result says the port was free at that moment and
// does not reserve it.
bool canBind(const std::string& address, int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = endpoint(address, port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Returns a positive count when the descriptor is readable, 0 on timeout and -1 on error. Hang-ups
// and socket errors also count as readable, so the following recv is what tells data from a closed
// stream.
int waitReadable(int fd, std::chrono::milliseconds timeout)
{
  pollfd p{ fd, POLLIN, 0 };
  return poll(&p, 1, static_cast<int>(timeout.count()));
}

// Whether data (or the end of the stream) is there to read before `deadline`.
bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline)
{
  // The cast drops fractions, so less than 1 ms left counts as expired. The check for a positive
  // value also matters because poll treats a negative timeout as waiting forever.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 && waitReadable(fd, left) > 0;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty, because it would match at every
  // position and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Gives plain decimal notation without an exponent, so 0.008 becomes "0.008000".
std::string fixed6(double v)
{
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}
}  // namespace

// Draws random 127.0.x.y addresses, so that simulators running at the same time can use the same
// port numbers on different addresses. An address is taken only if all five ports can be bound on
// it, and after 200 failed draws it throws.
std::string freeAddress()
{
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> b(1, 254), c(1, 254);
  for (int attempt = 0; attempt < 200; ++attempt)
  {
    std::string a = "127.0." + std::to_string(b(gen)) + "." + std::to_string(c(gen));
    if (canBind(a, 30001) && canBind(a, 30002) && canBind(a, 30003) && canBind(a, 30100) && canBind(a, 29999))
      return a;
  }
  throw std::runtime_error("no free loopback address");
}

Sim::Sim(const std::string& version, std::vector<std::string> extra) : address_(freeAddress())
{
  char log_template[] = "/tmp/tessera_sim_test_XXXXXX";
  int log_fd = mkstemp(log_template);
  log_ = log_template;
  std::vector<std::string> args = { TESSERA_SIM_BIN, "--address", address_, "--version", version };
  args.insert(args.end(), extra.begin(), extra.end());
  // Taken before the fork, so the child can compare it with its current parent.
  const pid_t test_pid = getpid();
  pid_ = fork();
  if (pid_ == 0)
  {
    // A test binary killed by its time limit runs no destructors: the
    // simulator goes with it instead of outliving the test.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come. A changed parent pid
    // reveals that case, and the child leaves by itself.
    if (getppid() != test_pid)
      _exit(127);
    // Standard output and standard error share one log file, which output() reads back by path.
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // The pointers borrow from the strings in args, which must stay unchanged until execv. The
    // list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  close(log_fd);
  bool ready = waitFor([this] { return output().find("tessera_sim ready") != std::string::npos; }, "the ready line",
                       std::chrono::seconds(10));
  // The control port is tried only after the ready line has appeared in the log.
  if (ready)
    control_fd_ = connectTo(address_, 30100);
  if (!ready || control_fd_ < 0)
  {
    // A constructor that throws gets no destructor call, so the child has to be ended and reaped
    // here. The log text goes into the exception to show why the start failed.
    std::string out = output();
    stop(SIGKILL);
    throw std::runtime_error("simulator did not start:\n" + out);
  }
}

// The log is unlinked only after stop() has returned. If a test already stopped the simulator,
// that call just returns the stored status.
Sim::~Sim()
{
  if (control_fd_ >= 0)
    close(control_fd_);
  stop(SIGTERM);
  unlink(log_.c_str());
}

// Opens the file anew on each call, so every call sees all that the child has written so far.
std::string Sim::output() const
{
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends the signal and polls until the child is reaped. A normal exit gives its exit code, and
// death by signal gives 128 plus the signal number, so SIGTERM gives 143. If the timeout passes,
// the child is killed and this call returns -1, while later calls return the stored 137.
int Sim::stop(int signal, std::chrono::milliseconds timeout)
{
  // A non-negative status means the child is already reaped and its pid may belong to another
  // process. The pid check matters too, because kill treats zero and negative values as groups of
  // processes.
  if (exit_status_ >= 0 || pid_ <= 0)
    return exit_status_;
  kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_)
  {
    if (std::chrono::steady_clock::now() > deadline)
    {
      kill(pid_, SIGKILL);
      // This wait can block because SIGKILL cannot be caught or ignored.
      waitpid(pid_, &status, 0);
      exit_status_ = 128 + SIGKILL;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_status_;
}

// Sends one command and gathers whole lines up to and including the first that starts with OK or
// ERR. Bytes received after that line stay in pending_ for the next call. On a timeout, error or
// closed connection it returns the lines gathered so far, so callers must check for the final
// line.
std::string Sim::reply(const std::string& command)
{
  std::string request = command + "\n";
  sendAll(control_fd_, request);
  std::string out;
  for (;;)
  {
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos)
    {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      out += line;
      if (line.compare(0, 2, "OK") == 0 || line.compare(0, 3, "ERR") == 0)
        return out;
    }
    // The 10 seconds apply to each wait for more data, not to the whole reply.
    if (waitReadable(control_fd_, std::chrono::seconds(10)) <= 0)
      return out;
    char buf[65536];
    ssize_t n = recv(control_fd_, buf, sizeof buf, 0);
    if (n <= 0)
      return out;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Returns the reply lines that start with "- ", without that prefix. A reply lacking an OK line is
// reported as a test failure, but the lines found are still returned.
std::vector<std::string> Sim::lines(const std::string& command)
{
  std::string r = reply(command);
  std::vector<std::string> out;
  std::istringstream in(r);
  bool ok = false;
  for (std::string l; std::getline(in, l);)
  {
    if (l.compare(0, 2, "- ") == 0)
      out.push_back(l.substr(2));
    ok = ok || l.compare(0, 2, "OK") == 0;
  }
  if (!ok)
    ADD_FAILURE() << "control command \"" << command << "\": " << r;
  return out;
}

// Keeps only the last line of the reply, so "- a\nOK 2\n" gives "OK 2". An empty reply gives an
// empty string.
std::string Sim::status(const std::string& command)
{
  std::string r = reply(command);
  if (!r.empty() && r.back() == '\n')
    r.pop_back();
  size_t nl = r.rfind('\n');
  return nl == std::string::npos ? r : r.substr(nl + 1);
}

std::string Sim::ok(const std::string& command)
{
  std::string s = status(command);
  if (s.compare(0, 2, "OK") != 0)
  {
    ADD_FAILURE() << "control command \"" << command << "\": " << s;
    return "";
  }
  // Drops "OK" and the separator after it, so "OK 1.5 2" gives "1.5 2" and a bare "OK" gives an
  // empty string.
  return s.size() > 3 ? s.substr(3) : "";
}

std::vector<double> Sim::numbers(const std::string& command)
{
  return numbersOf(ok(command), 0);
}

std::string positionOf(const std::string& text, const std::string& needle, const std::string& after)
{
  const size_t from = after.empty() ? 0 : text.find(after);
  const size_t at = text.find(needle, from == std::string::npos ? 0 : from);
  if (at == std::string::npos)
    return "nowhere: '" + needle + "' is not in the text";
  const size_t line_start = text.rfind('\n', at);
  const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
  const size_t column = at - (line_start == std::string::npos ? 0 : line_start + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool hasEvent(Sim& sim, const std::string& text)
{
  for (const auto& e : sim.lines("events"))
    if (e.find(text) != std::string::npos)
      return true;
  return false;
}

// Reads numbers separated by whitespace up to the first text that is not one, then drops the first
// `from` values. "1 2 3" with from 1 gives 2 and 3, and a larger `from` than there are values
// gives an empty list.
std::vector<double> numbersOf(const std::string& line, size_t from)
{
  std::istringstream in(line);
  std::vector<double> v;
  for (double x; in >> x;)
    v.push_back(x);
  v.erase(v.begin(), v.begin() + static_cast<long>(std::min(from, v.size())));
  return v;
}

// The caller owns the returned descriptor and must close it; -1 means the connection failed.
int connectTo(const std::string& address, int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = endpoint(address, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
  {
    close(fd);
    return -1;
  }
  return fd;
}

bool connectionRefused(const std::string& address, int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = endpoint(address, port);
  // errno has to be read before close, which may change it. Other failures, such as an unreachable
  // host, do not count as refused.
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

bool sendAll(int fd, const std::string& bytes)
{
  size_t done = 0;
  while (done < bytes.size())
  {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer show
    // up as an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One deadline covers all the chunks. On failure `out` keeps the bytes read so far, and those are
// gone from the socket.
bool readExact(int fd, std::string& out, size_t n, std::chrono::milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  out.clear();
  while (out.size() < n)
  {
    if (!readableBefore(fd, deadline))
      return false;
    char buf[8192];
    // Capping the read at what is still missing leaves the bytes of the next message in the
    // socket.
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0)
      return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// The 4-byte big-endian length at the front counts itself, so a length of 16 means 12 more bytes.
// Lengths under 4 or above 1048576 are rejected before the body is read. Header and body each get
// the full timeout, and `packet` is set only on success.
bool readPacket(int fd, std::string& packet, std::chrono::milliseconds timeout)
{
  std::string head, body;
  if (!readExact(fd, head, 4, timeout))
    return false;
  uint32_t len = u32(head, 0);
  if (len < 4 || len > (1u << 20))
    return false;
  if (!readExact(fd, body, len - 4, timeout))
    return false;
  packet = head + body;
  return true;
}

// Reads one byte at a time so that nothing beyond the newline is taken from the socket. The
// newline stays in `line`.
bool readLine(int fd, std::string& line, std::chrono::milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  line.clear();
  for (;;)
  {
    if (!readableBefore(fd, deadline))
      return false;
    char c;
    if (recv(fd, &c, 1, 0) != 1)
      return false;
    line.push_back(c);
    if (c == '\n')
      return true;
  }
}

// Discards incoming data until the stream ends. A connection reset counts as closed too, while
// silence until the deadline gives false.
bool closedByPeer(int fd, std::chrono::milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;)
  {
    if (!readableBefore(fd, deadline))
      return false;
    char buf[4096];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno == ECONNRESET))
      return true;
    if (r < 0)
      return false;
  }
}

Listener::Listener()
{
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  sockaddr_in sa = endpoint("127.0.0.1", 0);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 4) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

Listener::~Listener()
{
  close(fd_);
}

// Returns -1 when no connection arrives in time. The caller owns the returned descriptor, and
// `peer` may be null when the address is not wanted.
int Listener::accept(std::chrono::milliseconds timeout, std::string* peer)
{
  if (waitReadable(fd_, timeout) <= 0)
    return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  if (fd >= 0 && peer)
  {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    *peer = text;
  }
  return fd;
}

// The other decoders all go through this bounds-checked access, so a packet that is too short
// throws std::out_of_range.
uint8_t u8(const std::string& p, size_t at)
{
  return static_cast<uint8_t>(p.at(at));
}
// Most significant byte first: 0x12 followed by 0x34 gives 0x1234.
uint16_t u16(const std::string& p, size_t at)
{
  return static_cast<uint16_t>((u8(p, at) << 8) | u8(p, at + 1));
}
uint32_t u32(const std::string& p, size_t at)
{
  // Widening before the shift keeps a set top bit from overflowing a signed int.
  return (uint32_t(u16(p, at)) << 16) | u16(p, at + 2);
}
uint64_t u64(const std::string& p, size_t at)
{
  return (uint64_t(u32(p, at)) << 32) | u32(p, at + 4);
}
double f64(const std::string& p, size_t at)
{
  uint64_t bits = u64(p, at);
  double v;
  // Copies the bit pattern instead of converting the value, so the bytes 3F F0 and six zeros give
  // 1.0.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
float f32(const std::string& p, size_t at)
{
  uint32_t bits = u32(p, at);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
// Writes the most significant byte first, so 258 becomes 00 00 01 02. Going through the unsigned
// type gives negative values their two's complement bytes, so -1 becomes four FF bytes.
std::string be32(int32_t v)
{
  uint32_t u = static_cast<uint32_t>(v);
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = static_cast<char>(u >> (24 - 8 * i));
  return s;
}

// Affects the calling thread only. The result is ignored, so without the needed privilege the
// thread simply keeps its normal scheduling.
void preferRealtime()
{
  sched_param p{};
  p.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

::testing::AssertionResult waitFor(const std::function<bool()>& condition, const std::string& what,
                                   std::chrono::milliseconds timeout)
{
  // The condition is checked before the clock, so it runs even with a zero timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do
  {
    if (condition())
      return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  // A last check catches a condition that became true during the final sleep.
  if (condition())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "Timed out after " << timeout.count() << " ms waiting for " << what;
}

namespace
{
// The program files the corvid node uploads, as its package installs them.
std::string programFile(const std::string& name)
{
  const std::string path = std::string(TESSERA_RESOURCES) + "/" + name;
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read the robot program " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

std::string servoProgram(const std::string& ip, int port, const std::string& servoj_args)
{
  std::string s = programFile("servo_program.script");
  s = replaceAll(s, "{{JOINT_STATE_REPLACE}}", "1000000");
  s = replaceAll(s, "{{SERVO_J_REPLACE}}", servoj_args);
  s = replaceAll(s, "{{SERVER_IP_REPLACE}}", ip);
  // The brake these tests measure against.
  s = replaceAll(s, "{{STOP_ACCELERATION}}", "1.0");
  // The node's grace of 24 ms without a setpoint, in servoj periods.
  // (8 ms where the arguments name no time, as in a test of what is refused)
  const size_t time = servoj_args.find("t=");
  // stod stops at the first character that is not part of the number, so further arguments may
  // follow the time.
  const double servoj_time = time == std::string::npos ? 0.008 : std::stod(servoj_args.substr(time + 2));
  // Rounding keeps a quotient just below a whole number from losing a period, and at least one
  // period is always allowed. A grace of 0.024 s with 0.008 s periods gives 3.
  const int grace = std::max(1, static_cast<int>(std::lround(kSetpointGrace / servoj_time)));
  s = replaceAll(s, "{{SETPOINT_GRACE_PERIODS}}", std::to_string(grace));
  // The silence covers one period more than the grace: 3 periods of 0.008 s give "32 ms".
  s = replaceAll(s, "{{SETPOINT_SILENCE}}", std::to_string(std::lround((grace + 1) * servoj_time * 1000)) + " ms");
  return replaceAll(s, "{{SERVER_PORT_REPLACE}}", std::to_string(port));
}

std::string servoProgramTo(const Listener& host)
{
  return servoProgram("127.0.0.1", host.port(), "t=0.0080");
}

// The searched names include their closing braces, so SERVOJ_TIME cannot match inside
// SERVOJ_TIME_WAITING and the order of these calls does not matter.
std::string lowBandwidthProgram(const std::string& ip, int port, const LowBandwidthSettings& v)
{
  std::string s = programFile("lowbandwidth_program.script");
  s = replaceAll(s, "{{TIME_INTERVAL}}", fixed6(v.time_interval));
  s = replaceAll(s, "{{SERVOJ_TIME_WAITING}}", fixed6(v.servoj_time_waiting));
  s = replaceAll(s, "{{SERVOJ_TIME}}", fixed6(v.servoj_time));
  s = replaceAll(s, "{{MAX_WAITING_TIME}}", fixed6(v.max_waiting_time));
  s = replaceAll(s, "{{SERVOJ_GAIN}}", fixed6(v.gain));
  s = replaceAll(s, "{{SERVOJ_LOOKAHEAD_TIME}}", fixed6(v.lookahead));
  s = replaceAll(s, "{{REVERSE_IP}}", ip);
  s = replaceAll(s, "{{REVERSE_PORT}}", std::to_string(port));
  s = replaceAll(s, "{{STOP_ACCELERATION}}", fixed6(v.stop_acceleration));
  s = replaceAll(s, "{{HOST_SILENCE_TIME}}", fixed6(v.host_silence_time));
  return replaceAll(s, "{{MAX_JOINT_DIFFERENCE}}", fixed6(v.max_joint_difference));
}
}  // namespace sim_test
