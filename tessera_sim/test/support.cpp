/*
 * Runs the simulator as a child process on a loopback address of its own and gives tests the means
 * to drive it and talk to it. Building a Sim picks the address, forks, waits for the ready line in
 * a log file and then opens the control connection. Commands go through reply(), on which the
 * other query methods build; they share one connection and one receive buffer, so a command has to
 * finish before the next is sent. The free functions work on plain sockets owned by the caller,
 * and the big-endian readers decode what the packet readers return. The script builders fill in
 * robot programs that connect back to a host such as a Listener.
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
// Takes dotted IPv4 text only, since inet_pton looks up no host names. Port 0 is valid for bind
// and lets the kernel choose.
sockaddr_in endpoint(const std::string& address, int port)
{
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// Probes by binding and closing again at once, which leaves the port for the simulator to take.
// SO_REUSEADDR is left unset, so a port with leftovers of old connections can count as taken too.
bool canBind(const std::string& address, int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = endpoint(address, port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Passes on poll's result: positive when ready, 0 on timeout, -1 on error. A hangup or socket
// error also counts as ready, and the recv that follows tells which it was.
int waitReadable(int fd, std::chrono::milliseconds timeout)
{
  pollfd p{ fd, POLLIN, 0 };
  return poll(&p, 1, static_cast<int>(timeout.count()));
}

// Whether data (or the end of the stream) is there to read before `deadline`.
bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline)
{
  // The cast drops fractions, so 0.9 ms left becomes 0 and counts as expired. The test for a
  // positive rest also keeps a negative number from poll, which would take it as waiting without
  // limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 && waitReadable(fd, left) > 0;
}

// `from` must not be empty, as an empty pattern matches at every position and the loop would not
// end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string fixed6(double v)
{
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}
}  // namespace

std::string freeAddress()
{
  std::random_device rd;
  std::mt19937 gen(rd());
  // Leaves out 0 and 255 in both of the last two bytes.
  std::uniform_int_distribution<int> b(1, 254), c(1, 254);
  for (int attempt = 0; attempt < 200; ++attempt)
  {
    std::string a = "127.0." + std::to_string(b(gen)) + "." + std::to_string(c(gen));
    // One busy port rules out the whole address, because the ports have to be free together.
    if (canBind(a, 30001) && canBind(a, 30002) && canBind(a, 30003) && canBind(a, 30100) && canBind(a, 29999))
      return a;
  }
  throw std::runtime_error("no free loopback address");
}

Sim::Sim(const std::string& version, std::vector<std::string> extra) : address_(freeAddress())
{
  char log_template[] = "/tmp/tessera_sim_test_XXXXXX";
  // mkstemp creates the file and writes the final name into log_template, so the name is copied
  // only after the call.
  int log_fd = mkstemp(log_template);
  log_ = log_template;
  std::vector<std::string> args = { TESSERA_SIM_BIN, "--address", address_, "--version", version };
  args.insert(args.end(), extra.begin(), extra.end());
  // Taken before the fork so that the child can compare it with its parent later on.
  const pid_t test_pid = getpid();
  pid_ = fork();
  if (pid_ == 0)
  {
    // A test binary killed by its time limit runs no destructors: the
    // simulator goes with it instead of outliving the test.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test died between fork and prctl, the death signal would never come. The child then
    // has a different parent, and leaves here.
    if (getppid() != test_pid)
      _exit(127);
    // Standard output and error both go to the log, where output() looks for the ready line.
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which stay in place until execv replaces the
    // process image. execv needs the closing null pointer to find the end of the list.
    for (auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the
    // child has copied from the test process.
    _exit(127);
  }
  // The child holds its own copy of the descriptor; the parent reads the log by name.
  close(log_fd);
  // Only the log text is watched, so a simulator that exits early still costs the full ten
  // seconds.
  bool ready = waitFor([this] { return output().find("tessera_sim ready") != std::string::npos; }, "the ready line",
                       std::chrono::seconds(10));
  if (ready)
    control_fd_ = connectTo(address_, 30100);
  if (!ready || control_fd_ < 0)
  {
    // A constructor that throws gets no destructor call, so the child has to be stopped here. The
    // log text goes into the exception to show why the start failed.
    std::string out = output();
    stop(SIGKILL);
    throw std::runtime_error("simulator did not start:\n" + out);
  }
}

Sim::~Sim()
{
  if (control_fd_ >= 0)
    close(control_fd_);
  // Does nothing more if a test has already stopped the simulator. The log is removed last, after
  // the process that writes to it has ended.
  stop(SIGTERM);
  unlink(log_.c_str());
}

std::string Sim::output() const
{
  // Reads the whole log afresh on each call, so it shows what the simulator has written up to that
  // moment.
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the exit code, or 128 plus the signal number if a signal ended the process: SIGTERM,
// number 15, gives 143. A process that outlasts the timeout is killed and gives -1, while later
// calls return the stored 137.
int Sim::stop(int signal, std::chrono::milliseconds timeout)
{
  // Once the child has been reaped, its pid may belong to another process, so no signal is sent a
  // second time.
  if (exit_status_ >= 0 || pid_ <= 0)
    return exit_status_;
  kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // WNOHANG makes waitpid return at once while the child still runs, so the deadline can be
  // checked between polls.
  while (waitpid(pid_, &status, WNOHANG) != pid_)
  {
    if (std::chrono::steady_clock::now() > deadline)
    {
      kill(pid_, SIGKILL);
      // Can block without a timeout because SIGKILL cannot be caught or ignored. It also reaps the
      // child, which would otherwise stay a zombie.
      waitpid(pid_, &status, 0);
      exit_status_ = 128 + SIGKILL;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_status_;
}

// Collects lines up to and including the first that starts with "OK" or "ERR", so "- a\n- b\nOK\n"
// comes back whole. On timeout, error or a closed connection it returns the complete lines so far,
// without a status line, and callers detect the failure by that.
std::string Sim::reply(const std::string& command)
{
  std::string request = command + "\n";
  sendAll(control_fd_, request);
  std::string out;
  for (;;)
  {
    size_t nl;
    // One recv may bring several lines or part of one. Complete lines are taken out here, and the
    // rest stays in pending_ for the next round or the next call.
    while ((nl = pending_.find('\n')) != std::string::npos)
    {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      out += line;
      if (line.compare(0, 2, "OK") == 0 || line.compare(0, 3, "ERR") == 0)
        return out;
    }
    // The ten seconds start again after each chunk, so they limit silence and not the length of
    // the whole reply.
    if (waitReadable(control_fd_, std::chrono::seconds(10)) <= 0)
      return out;
    char buf[65536];
    ssize_t n = recv(control_fd_, buf, sizeof buf, 0);
    if (n <= 0)
      return out;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Returns the items of a list reply without their "- " prefix. Without an OK line the running test
// is marked as failed but goes on, with the items that did arrive.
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

// Keeps only the last line, without its newline: "- a\nOK 1\n" gives "OK 1". An empty reply gives
// an empty string.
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
  // Skips "OK" and the space behind it, so "OK 1 2" gives "1 2". The size check covers a bare
  // "OK", where substr(3) would throw.
  return s.size() > 3 ? s.substr(3) : "";
}

std::vector<double> Sim::numbers(const std::string& command)
{
  return numbersOf(ok(command), 0);
}

// Asks the simulator for its event list on each call and matches any part of an event's text, so
// it can serve as a condition for waitFor.
bool hasEvent(Sim& sim, const std::string& text)
{
  for (const auto& e : sim.lines("events"))
    if (e.find(text) != std::string::npos)
      return true;
  return false;
}

// `from` counts numbers, not characters. Parsing stops at the first word that is no number: "1.5 2
// x 3" gives 1.5 and 2, and with `from` 1 only 2.
std::vector<double> numbersOf(const std::string& line, size_t from)
{
  std::istringstream in(line);
  std::vector<double> v;
  for (double x; in >> x;)
    v.push_back(x);
  // The clamp keeps the end of the erased range inside the vector; a `from` beyond the count
  // leaves it empty.
  v.erase(v.begin(), v.begin() + static_cast<long>(std::min(from, v.size())));
  return v;
}

// The caller owns the returned descriptor and closes it; -1 means there is no connection and
// nothing to close.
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
  // errno has meaning only after a failed connect, and is read before close can change it. Other
  // failures, such as a timeout, do not count as refused.
  bool refused = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

bool sendAll(int fd, const std::string& bytes)
{
  size_t done = 0;
  while (done < bytes.size())
  {
    // send may accept only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One deadline covers all the chunks. On failure `out` holds the bytes that came in before it.
bool readExact(int fd, std::string& out, size_t n, std::chrono::milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  out.clear();
  while (out.size() < n)
  {
    if (!readableBefore(fd, deadline))
      return false;
    char buf[8192];
    // Never asks for more than is still missing, so the bytes of the next packet stay in the
    // socket for the next read.
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0)
      return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// The big-endian length in front counts its own four bytes: a length of 12 means 8 more follow.
// The result includes those four bytes, so the payload starts at offset 4. Head and body each get
// the full timeout, and `packet` changes only on success.
bool readPacket(int fd, std::string& packet, std::chrono::milliseconds timeout)
{
  std::string head, body;
  if (!readExact(fd, head, 4, timeout))
    return false;
  uint32_t len = u32(head, 0);
  // Below 4, the unsigned `len - 4` would wrap to a huge size. The upper limit of 1 MiB stops a
  // misread length from causing an endless read.
  if (len < 4 || len > (1u << 20))
    return false;
  if (!readExact(fd, body, len - 4, timeout))
    return false;
  packet = head + body;
  return true;
}

bool readLine(int fd, std::string& line, std::chrono::milliseconds timeout)
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  line.clear();
  for (;;)
  {
    if (!readableBefore(fd, deadline))
      return false;
    char c;
    // Reads one byte at a time so that nothing behind the newline is taken from the socket. The
    // newline stays in the result.
    if (recv(fd, &c, 1, 0) != 1)
      return false;
    line.push_back(c);
    if (c == '\n')
      return true;
  }
}

// Reads and drops data still on the way, since the end of the stream shows only after it. A reset
// counts as closed too; a peer that keeps sending gives false at the deadline.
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
  // Port 0 lets the kernel pick a free port. It is known only after bind, so getsockname reads it
  // back below.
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

// Returns -1 if nobody connects in time, otherwise a descriptor that the caller has to close.
// `peer` may be null, and is written only when a connection was accepted.
int Listener::accept(std::chrono::milliseconds timeout, std::string* peer)
{
  if (waitReadable(fd_, timeout) <= 0)
    return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // The leading :: is needed because the member function hides the system call of the same name.
  int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  if (fd >= 0 && peer)
  {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    *peer = text;
  }
  return fd;
}

// at() throws on an offset beyond the end, and the wider readers inherit that check. The cast
// matters where char is signed: byte 0xFF has to read as 255, not -1.
uint8_t u8(const std::string& p, size_t at)
{
  return static_cast<uint8_t>(p.at(at));
}
// Network byte order, high byte first: 01 02 gives 258.
uint16_t u16(const std::string& p, size_t at)
{
  return static_cast<uint16_t>((u8(p, at) << 8) | u8(p, at + 1));
}
uint32_t u32(const std::string& p, size_t at)
{
  // Widened before the shift, because a uint16_t would be promoted to signed int, where a set top
  // bit overflows.
  return (uint32_t(u16(p, at)) << 16) | u16(p, at + 2);
}
uint64_t u64(const std::string& p, size_t at)
{
  // The cast comes first because shifting a 32-bit value by 32 is undefined.
  return (uint64_t(u32(p, at)) << 32) | u32(p, at + 4);
}
double f64(const std::string& p, size_t at)
{
  uint64_t bits = u64(p, at);
  double v;
  // Copies the bit pattern instead of converting the number: 3F F0 followed by six zero bytes
  // gives 1.0.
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
// The counterpart of u32(). Going through unsigned keeps the bit pattern of negative values: -2
// becomes FF FF FF FE.
std::string be32(int32_t v)
{
  uint32_t u = static_cast<uint32_t>(v);
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[i] = static_cast<char>(u >> (24 - 8 * i));
  return s;
}

// Affects the calling thread. The result is not checked, so where the system denies real-time
// scheduling the thread goes on as before.
void preferRealtime()
{
  sched_param p{};
  p.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

::testing::AssertionResult waitFor(const std::function<bool()>& condition, const std::string& what,
                                   std::chrono::milliseconds timeout)
{
  // The condition is checked before the time, so it runs at least once even with a zero timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do
  {
    if (condition())
      return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  // Looks once more, as the condition may have come true during the last sleep.
  if (condition())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "Timed out after " << timeout.count() << " ms waiting for " << what;
}

namespace
{
// The host sends seven integers per setpoint: six joint values, scaled by MULT_jointstate, and a
// keepalive that ends the program at 0. servoThread uses up each setpoint by setting
// cmd_servo_state back to idle. If no new one arrives before its next pass, it sees running turn
// into idle and brakes with stopj.
const char* kServoProgram = R"(
def driverProg():
  MULT_jointstate = {{JOINT_STATE_REPLACE}}

  SERVO_IDLE = 0
  SERVO_RUNNING = 1
  cmd_servo_state = SERVO_IDLE
  cmd_servo_q = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]

  def set_servo_setpoint(q):
    enter_critical
    cmd_servo_state = SERVO_RUNNING
    cmd_servo_q = q
    exit_critical
  end

  thread servoThread():
    state = SERVO_IDLE
    while True:
      enter_critical
      q = cmd_servo_q
      do_brake = False
      if (state == SERVO_RUNNING) and (cmd_servo_state == SERVO_IDLE):
        do_brake = True
      end
      state = cmd_servo_state
      cmd_servo_state = SERVO_IDLE
      exit_critical
      if do_brake:
        stopj(1.0)
        sync()
      elif state == SERVO_RUNNING:
        servoj(q, {{SERVO_J_REPLACE}})
      else:
        sync()
      end
    end
  end

  socket_open("{{SERVER_IP_REPLACE}}", {{SERVER_PORT_REPLACE}})

  thread_servo = run servoThread()
  keepalive = 1
  while keepalive > 0:
    params_mult = socket_read_binary_integer(6+1)
    if params_mult[0] > 0:
      q = [params_mult[1] / MULT_jointstate, params_mult[2] / MULT_jointstate, params_mult[3] / MULT_jointstate, params_mult[4] / MULT_jointstate, params_mult[5] / MULT_jointstate, params_mult[6] / MULT_jointstate]
      keepalive = params_mult[7]
      set_servo_setpoint(q)
    end
  end
  sleep(.1)
  socket_close()
  kill thread_servo
end
)";

// Waypoints are requested by number and arrive as 14 floats: number, six positions, six
// velocities, time. They shift through next, target and previous, so motion starts once number 2
// is in, running from 0 to 1. Each segment is a cubic: from 0 to 1 in 2 s with zero end
// velocities, it is at 0.5 after 1 s. A waypoint of zeros behind its number ends the trajectory;
// the extra count it adds lets the controlling thread pass its wait once more and see g_stopping.
const char* kLowBandwidthProgram = R"(
def driveRobotLowBandwidthTrajectory():
  global JOINT_NUM = 6
  global TIME_INTERVAL = {{TIME_INTERVAL}}
  global SERVOJ_TIME = {{SERVOJ_TIME}}
  global SERVOJ_TIME_WAITING = {{SERVOJ_TIME_WAITING}}
  global MAX_WAITING_TIME = {{MAX_WAITING_TIME}}
  global EMPTY_VALUES = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
  global SERVOJ_GAIN = {{SERVOJ_GAIN}}
  global SERVOJ_LOOKAHEAD_TIME = {{SERVOJ_LOOKAHEAD_TIME}}
  global CONNECTION_NAME = "reverse_connection"
  global REVERSE_IP = "{{REVERSE_IP}}"
  global REVERSE_PORT = {{REVERSE_PORT}}
  global MAX_JOINT_DIFFERENCE = {{MAX_JOINT_DIFFERENCE}}

  global g_position_previous = EMPTY_VALUES
  global g_position_target = EMPTY_VALUES
  global g_position_next = EMPTY_VALUES
  global g_velocity_previous = EMPTY_VALUES
  global g_velocity_target = EMPTY_VALUES
  global g_velocity_next = EMPTY_VALUES
  global g_time_previous = 0.0
  global g_time_target = 0.0
  global g_time_next = 0.0
  global g_num_previous = -1
  global g_num_target = -1
  global g_num_next = -1
  global g_received_waypoints_number = -1
  global g_requested_waypoints_number = -1
  global g_total_elapsed_time = 0
  global g_stopping = False

  def send_message(message):
    socket_send_string(message, CONNECTION_NAME)
    socket_send_byte(10, CONNECTION_NAME)
  end

  def is_waypoint_sentinel(waypoint):
    local l_previous_index = 2
    while l_previous_index < 1 + JOINT_NUM * 2 + 2:
      if waypoint[l_previous_index] != 0.0:
        return False
      end
      l_previous_index = l_previous_index + 1
    end
    return True
  end

  def is_final_position_reached(position):
    local l_current_position = get_actual_joint_positions()
    local l_index = 0
    while l_index < JOINT_NUM:
      if norm(position[l_index] - l_current_position[l_index]) > MAX_JOINT_DIFFERENCE:
        return False
      end
      l_index = l_index + 1
    end
    return True
  end

  def interpolate(time_within_segment, total_segment_time, start_pos, l_end_pos, l_start_vel, end_vel):
    local a = start_pos
    local b = l_start_vel
    local c = (-3 * a + 3 * l_end_pos - 2 * total_segment_time * b - total_segment_time * end_vel) / pow(total_segment_time, 2)
    local d = (2 * a - 2 * l_end_pos + total_segment_time * b + total_segment_time * end_vel) / pow(total_segment_time, 3)
    return a + b * time_within_segment + c * pow(time_within_segment, 2) + d * pow(time_within_segment, 3)
  end

  def add_next_waypoint(waypoint):
    enter_critical
    g_position_previous = g_position_target
    g_velocity_previous = g_velocity_target
    g_time_previous = g_time_target
    g_num_previous = g_num_target
    g_position_target = g_position_next
    g_velocity_target = g_velocity_next
    g_time_target = g_time_next
    g_num_target = g_num_next
    g_num_next = waypoint[1]
    g_position_next = [waypoint[2], waypoint[3], waypoint[4], waypoint[5], waypoint[6], waypoint[7]]
    g_velocity_next = [waypoint[8], waypoint[9], waypoint[10], waypoint[11], waypoint[12], waypoint[13]]
    g_time_next = waypoint[14]
    g_received_waypoints_number = g_num_next
    exit_critical
  end

  thread controllingThread():
    local l_received_waypoints_number = -1
    local l_requested_waypoints_number = -1
    local l_stopped = False
    local l_current_position = get_actual_joint_positions()
    enter_critical
    g_requested_waypoints_number = 2
    exit_critical
    while True:
      enter_critical
      l_requested_waypoints_number = g_requested_waypoints_number
      exit_critical
      local max_waiting_time = MAX_WAITING_TIME
      while (l_received_waypoints_number < l_requested_waypoints_number) and (max_waiting_time > 0):
        servoj(l_current_position, t=SERVOJ_TIME_WAITING, lookahead_time=SERVOJ_LOOKAHEAD_TIME, gain=SERVOJ_GAIN)
        enter_critical
        l_received_waypoints_number = g_received_waypoints_number
        exit_critical
        max_waiting_time = max_waiting_time - SERVOJ_TIME_WAITING
      end
      if max_waiting_time <= 0:
        textmsg("Closing the connection on waiting too long.")
        socket_close(CONNECTION_NAME)
        halt
      end
      enter_critical
      local l_start_position = g_position_previous
      local l_start_velocity = g_velocity_previous
      local l_start_time = g_time_previous
      local l_end_position = g_position_target
      local l_end_velocity = g_velocity_target
      local l_end_time = g_time_target
      local l_total_elapsed_time = g_total_elapsed_time
      local l_stopping_after_next_interpolation = g_stopping
      g_requested_waypoints_number = g_requested_waypoints_number + 1
      exit_critical
      l_current_position = l_start_position
      local l_total_segment_time = l_end_time - l_start_time
      while l_total_elapsed_time <= l_end_time:
        local l_segment_elapsed_time = l_total_elapsed_time - l_start_time
        local j = 0
        while j < JOINT_NUM:
          l_current_position[j] = interpolate(l_segment_elapsed_time, l_total_segment_time, l_start_position[j], l_end_position[j], l_start_velocity[j], l_end_velocity[j])
          j = j + 1
        end
        servoj(l_current_position, t=SERVOJ_TIME, lookahead_time=SERVOJ_LOOKAHEAD_TIME, gain=SERVOJ_GAIN)
        enter_critical
        g_total_elapsed_time = g_total_elapsed_time + TIME_INTERVAL
        l_total_elapsed_time = g_total_elapsed_time
        exit_critical
      end
      if l_stopping_after_next_interpolation:
        while not is_final_position_reached(l_end_position):
          textmsg("Catching up on final position not reached first time.")
          servoj(l_end_position, t=SERVOJ_TIME, lookahead_time=SERVOJ_LOOKAHEAD_TIME, gain=SERVOJ_GAIN)
        end
        textmsg("Finishing the controlling thread. Final position reached.")
        break
      end
    end
  end

  thread sendingThread():
    local controlling_thread = run controllingThread()
    local l_sent_waypoints_number = -1
    enter_critical
    local l_requested_waypoints_number = g_requested_waypoints_number
    local l_stopping = g_stopping
    exit_critical
    while not l_stopping:
      while (l_sent_waypoints_number == l_requested_waypoints_number) and not l_stopping:
        sleep(SERVOJ_TIME_WAITING)
        enter_critical
        l_requested_waypoints_number = g_requested_waypoints_number
        l_stopping = g_stopping
        exit_critical
      end
      if l_stopping:
        break
      end
      send_message(l_sent_waypoints_number + 1)
      l_sent_waypoints_number = l_sent_waypoints_number + 1
    end
    join controlling_thread
  end

  thread receivingThread():
    local sending_thread = run sendingThread()
    while True:
      waypoint_received = socket_read_ascii_float(14, CONNECTION_NAME)
      if waypoint_received[0] == 0:
        textmsg("Not received trajectory for the last 2 seconds. Quitting")
        enter_critical
        g_stopping = True
        exit_critical
        break
      elif waypoint_received[0] != JOINT_NUM * 2 + 2:
        textmsg("Received wrong number of floats in trajectory. This is certainly not OK.")
        textmsg(waypoint_received[0])
        enter_critical
        g_stopping = True
        exit_critical
        break
      elif is_waypoint_sentinel(waypoint_received):
        add_next_waypoint(waypoint_received)
        enter_critical
        g_stopping = True
        g_received_waypoints_number = g_received_waypoints_number + 1
        exit_critical
        break
      end
      add_next_waypoint(waypoint_received)
    end
    join sending_thread
  end

  socket_open(REVERSE_IP, REVERSE_PORT, CONNECTION_NAME)
  thread_receiving = run receivingThread()
  join thread_receiving
  socket_close(CONNECTION_NAME)
  textmsg("Exiting the program")
end

)";
}  // namespace

std::string servoProgram(const std::string& ip, int port, const std::string& servoj_args)
{
  std::string s = kServoProgram;
  // The script divides by this factor, so the host has to send joint values times 1000000: 1570796
  // arrives as 1.570796.
  s = replaceAll(s, "{{JOINT_STATE_REPLACE}}", "1000000");
  // Pasted in as it is behind "servoj(q, ", so it has to be a valid argument list, such as
  // "t=0.0080".
  s = replaceAll(s, "{{SERVO_J_REPLACE}}", servoj_args);
  s = replaceAll(s, "{{SERVER_IP_REPLACE}}", ip);
  return replaceAll(s, "{{SERVER_PORT_REPLACE}}", std::to_string(port));
}

std::string servoProgramTo(const Listener& host)
{
  // The address matches the one Listener binds to, and the port is the one the kernel gave it.
  return servoProgram("127.0.0.1", host.port(), "t=0.0080");
}

std::string lowBandwidthProgram(const std::string& ip, int port, const LowBandwidthSettings& v)
{
  std::string s = kLowBandwidthProgram;
  s = replaceAll(s, "{{TIME_INTERVAL}}", fixed6(v.time_interval));
  // The closing braces are part of each pattern, so "{{SERVOJ_TIME}}" does not match inside this
  // longer name and the order of replacements is free.
  s = replaceAll(s, "{{SERVOJ_TIME_WAITING}}", fixed6(v.servoj_time_waiting));
  s = replaceAll(s, "{{SERVOJ_TIME}}", fixed6(v.servoj_time));
  // The script counts this down by the waiting step on each holding servoj: 1.0 with steps of 0.25
  // allows four before it closes the connection and halts.
  s = replaceAll(s, "{{MAX_WAITING_TIME}}", fixed6(v.max_waiting_time));
  s = replaceAll(s, "{{SERVOJ_GAIN}}", fixed6(v.gain));
  s = replaceAll(s, "{{SERVOJ_LOOKAHEAD_TIME}}", fixed6(v.lookahead));
  s = replaceAll(s, "{{REVERSE_IP}}", ip);
  s = replaceAll(s, "{{REVERSE_PORT}}", std::to_string(port));
  return replaceAll(s, "{{MAX_JOINT_DIFFERENCE}}", fixed6(v.max_joint_difference));
}
}  // namespace sim_test
