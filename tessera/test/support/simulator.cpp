/*
 * Starts one simulator process and turns method calls into text lines on a single TCP control
 * connection to it. Every exchange passes through command(), which collects a reply up to its OK
 * or ERR line. Most setters wrap run() in a non-fatal expectation, so a refused command marks the
 * test failed but lets it go on; queries parse the reply into numbers or records. The constructor
 * must see the ready line before it connects, and the executable is looked up once for all
 * simulators of the test process.
 */
#include "simulator.h"
#include "wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessera_test
{
namespace
{
// A trailing empty field is not returned: "1.5\t30002\t" gives two fields, not three. scripts()
// relies on this to recognise an empty text.
std::vector<std::string> split(const std::string& s, char sep)
{
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    out.push_back(cur);
  return out;
}

// Splits at white space. A word that is no number becomes 0 but still counts, so the length of the
// result is the number of words.
std::vector<double> numbers(const std::string& s)
{
  std::vector<double> out;
  std::istringstream in(s);
  for (std::string w; in >> w;)
    out.push_back(std::strtod(w.c_str(), nullptr));
  return out;
}

// Takes up to six values starting at index `from`; joints that `v` has no value for stay 0.
SimJoints joints(const std::vector<double>& v, size_t from)
{
  SimJoints q{};
  for (size_t j = 0; j < 6 && from + j < v.size(); ++j)
    q[j] = v[from + j];
  return q;
}

// The records of a reply whose data lines hold `count` numbers each (time
// stamp first); a line of another length is not one of them.
template <typename Record, typename Make>
std::vector<Record> numericRecords(const std::vector<std::string>& lines, size_t count, Make make)
{
  std::vector<Record> out;
  for (const auto& l : lines)
  {
    auto v = numbers(l);
    if (v.size() == count)
      out.push_back(make(v));
  }
  return out;
}

std::vector<SimPose> poses(const std::vector<std::string>& lines)
{
  // Seven numbers: the time stamp, then the six joints from index 1.
  return numericRecords<SimPose>(lines, 7, [](const std::vector<double>& v) { return SimPose{ v[0], joints(v, 1) }; });
}

std::string hex(const std::vector<uint8_t>& bytes)
{
  std::string s;
  char buf[4];
  for (uint8_t b : bytes)
  {
    // Two digits even for small values, so that 0x0a becomes "0a" and byte borders stay readable
    // in the joined string.
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}
}  // namespace

// Works from left to right in one pass, so an escaped backslash followed by n yields those two
// characters, not a newline.
std::string simUnescape(const std::string& text)
{
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
  {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size())
    {
      out.push_back(text[i]);
      continue;
    }
    char c = text[++i];
    if (c == 'n')
      out.push_back('\n');
    else if (c == 'r')
      out.push_back('\r');
    else if (c == 't')
      out.push_back('\t');
    else if (c == 'x' && i + 2 < text.size())
    {
      // `i` stands on the x here and the condition above ensured that two more characters exist;
      // for \x41 they give 'A' and are then skipped.
      out.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    }
    else
      out.push_back(c);
  }
  return out;
}

double Simulator::now()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace
{
struct SimulatorProgram
{
  std::string path;  // empty when not found
  std::string why;   // then the reason
};

// The simulator's executable, found as rosrun finds a package's programs:
// catkin_find over the workspaces of CMAKE_PREFIX_PATH, the first one's
// lib/tessera_sim/. So it is the one of the workspace the tests run in,
// whichever tool built it (catkin_make, catkin build). A test binary started
// from a shell that sourced no workspace searches the prefixes its package
// was configured with instead.
SimulatorProgram findSimulator()
{
  const char* sourced = std::getenv("CMAKE_PREFIX_PATH");
  // A variable that is set but empty counts as not set.
  const std::string prefixes = sourced != nullptr && *sourced != '\0' ? sourced : TESSERA_CONFIGURED_PREFIX_PATH;
  const std::vector<std::string> args = { "--first-only", "--libexec", "tessera_sim", "tessera_sim" };
  Process find("catkin_find", args, { { "CMAKE_PREFIX_PATH", prefixes } });
  std::string out;
  // Output is taken only from a search that ended in time; otherwise `out` stays empty, which
  // makes the path empty and leads to the error below.
  if (find.wait(std::chrono::seconds(30)))
    out = find.output();
  else
    find.stop();
  // The first line only. Without a newline, find gives npos and substr takes the whole output.
  std::string path = out.substr(0, out.find('\n'));
  if (find.exitCode() == 0 && !path.empty() && ::access(path.c_str(), X_OK) == 0)
    return { path, "" };
  return { "", "no tessera_sim executable in the workspaces of CMAKE_PREFIX_PATH=" + prefixes +
                   " (catkin_find --first-only --libexec tessera_sim tessera_sim, exit status " +
                   std::to_string(find.exitCode()) + "):\n" + out +
                   "\nBuild the package tessera_sim in the workspace, and source its setup.sh." };
}

const SimulatorProgram& simulatorProgram()
{
  // Initialised on first use and kept for the process, so later simulators skip the search. A
  // failed search is kept too.
  static const SimulatorProgram program = findSimulator();
  return program;
}
}  // namespace

Simulator::Simulator(SimulatorOptions options) : options_(std::move(options))
{
  std::vector<std::string> args = { "--address",      options_.address,
                                    "--version",      options_.version,
                                    "--rt-hz",        std::to_string(options_.rt_hz),
                                    "--state-hz",     std::to_string(options_.state_hz),
                                    "--control-port", std::to_string(kControlPort) };
  // Appended after the fixed options, in the caller's order.
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  const SimulatorProgram& program = simulatorProgram();
  if (program.path.empty())
    throw std::runtime_error("tessera_sim did not start on " + options_.address + ": " + program.why);
  process_ = std::make_unique<Process>(program.path, args);
  // A simulator that ends (a port it cannot bind, an option it refuses) is
  // not waited for: its output says why.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * kTimeScale;
  // Looks every 20 ms and ends on the ready line, the end of the process or the deadline,
  // whichever comes first.
  while (!process_->outputContains("tessera_sim ready") && process_->running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop may have ended without the ready line, so it is checked again; the connection is
  // tried only when it is there.
  if (!process_->outputContains("tessera_sim ready") || !connectControl())
  {
    // Reason and output are gathered before stop(), which would otherwise end the process and make
    // running() and the exit status describe the stop, not the failed start.
    std::string why = process_->running() ? "not ready within 10 s, or its control port refused the connection" :
                                            "it ended with status " + std::to_string(process_->exitCode());
    std::string out = process_->output();
    // A constructor that throws does not get its destructor run, so the process is stopped here.
    process_->stop();
    throw std::runtime_error("tessera_sim did not start on " + options_.address + " (" + program.path + "): " + why +
                             "; its output:\n" + out);
  }
}

Simulator::~Simulator()
{
  if (control_fd_ >= 0)
    ::close(control_fd_);
  process_->stop(SIGTERM);
}

// Leaves control_fd_ either connected or at -1, the value by which command() and the destructor
// know that there is no connection.
bool Simulator::connectControl()
{
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kControlPort);
  inet_pton(AF_INET, options_.address.c_str(), &sa.sin_addr);
  control_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
  {
    ::close(control_fd_);
    control_fd_ = -1;
    return false;
  }
  return true;
}

// The lock is held for the whole exchange, so calls from several threads cannot mix their requests
// or replies. An incomplete send, a closed connection or 30 s without a complete reply gives an
// empty string, even if some data lines had arrived.
std::string Simulator::command(const std::string& line)
{
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (control_fd_ < 0)
    return "";
  std::string request = line + "\n";
  // With MSG_NOSIGNAL a closed connection makes send fail; without it SIGPIPE would end the test
  // process by default.
  if (::send(control_fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;)
  {
    size_t nl;
    // A read can end in the middle of a line. After "- a\nO" the line "- a" is taken and "O" waits
    // in pending_ until the rest arrives.
    while ((nl = pending_.find('\n')) != std::string::npos)
    {
      std::string l = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      reply += l;
      if (l.compare(0, 2, "OK") == 0 || l.compare(0, 3, "ERR") == 0)
        return reply;
    }
    // Computed anew before each read, so the 30 s bound the whole reply and not each part of it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{ control_fd_, POLLIN, 0 };
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return "";
    char buf[65536];
    ssize_t n = ::recv(control_fd_, buf, sizeof buf, 0);
    if (n <= 0)
      return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

::testing::AssertionResult Simulator::run(const std::string& line)
{
  std::string reply = command(line);
  // Finds the newline before the last line by starting ahead of the final one. In "- a\nOK\n" the
  // search starts at index 5 and finds index 3, so the status is "OK\n". A reply of one line has
  // no earlier newline and is taken from its start.
  size_t last = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
  std::string status = reply.substr(last == std::string::npos ? 0 : last + 1);
  if (status.compare(0, 2, "OK") == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "simulator command \"" << line
                                       << "\" failed: " << (reply.empty() ? "no reply" : reply);
}

// Returns the data lines without their "- " prefix. If no OK line came, it adds a test failure and
// still returns the lines it has.
std::vector<std::string> Simulator::dataLines(const std::string& cmd)
{
  std::string reply = command(cmd);
  std::vector<std::string> out;
  bool ok = false;
  for (const auto& l : split(reply, '\n'))
  {
    if (l.compare(0, 2, "- ") == 0)
      out.push_back(l.substr(2));
    else if (l.compare(0, 2, "OK") == 0)
      ok = true;
  }
  if (!ok)
    ADD_FAILURE() << "simulator command \"" << cmd << "\" failed: " << (reply.empty() ? "no reply" : reply);
  return out;
}

void Simulator::setEmergencyStop(bool on)
{
  EXPECT_TRUE(run(std::string("estop ") + (on ? "on" : "off")));
}
void Simulator::setProtectiveStop(bool on)
{
  EXPECT_TRUE(run(std::string("pstop ") + (on ? "on" : "off")));
}
void Simulator::setRobotMode(int mode)
{
  EXPECT_TRUE(run("robot-mode " + std::to_string(mode)));
}
void Simulator::setControlMode(int mode)
{
  EXPECT_TRUE(run("control-mode " + std::to_string(mode)));
}
void Simulator::setDigitalInputs(uint32_t bits)
{
  EXPECT_TRUE(run("digital-in " + std::to_string(bits)));
}
void Simulator::setAnalogInput(int pin, double value)
{
  std::ostringstream s;
  // 17 significant digits carry a double through text unchanged; the stream's default of 6 would
  // turn 0.123456789 into 0.123457.
  s.precision(17);
  s << "analog-in " << pin << " " << value;
  EXPECT_TRUE(run(s.str()));
}
void Simulator::dropConnections(int port)
{
  EXPECT_TRUE(run("drop " + std::to_string(port)));
}
void Simulator::refusePort(int port, double seconds)
{
  std::ostringstream s;
  s << "refuse " << port << " " << seconds;
  EXPECT_TRUE(run(s.str()));
}
void Simulator::stallPort(int port, double seconds)
{
  std::ostringstream s;
  s << "stall " << port << " " << seconds;
  EXPECT_TRUE(run(s.str()));
}
void Simulator::sendMalformed(int port, const std::string& kind, int length)
{
  // A length of 0 or less is left out of the command, as in "send 30003 oversized".
  EXPECT_TRUE(run("send " + std::to_string(port) + " " + kind + (length > 0 ? " " + std::to_string(length) : "")));
}
void Simulator::sendRaw(int port, const std::vector<uint8_t>& bytes)
{
  // The bytes 0x00 and 0xff go out as "raw 00ff".
  EXPECT_TRUE(run("send " + std::to_string(port) + " raw " + hex(bytes)));
}
void Simulator::cutNextPacket(int port, size_t bytes)
{
  EXPECT_TRUE(run("cut " + std::to_string(port) + " " + std::to_string(bytes)));
}
void Simulator::setConnectDelay(double seconds)
{
  std::ostringstream s;
  s << "connect-delay " << seconds;
  EXPECT_TRUE(run(s.str()));
}
void Simulator::stallArm(bool on)
{
  EXPECT_TRUE(run(std::string("arm-stall ") + (on ? "on" : "off")));
}
void Simulator::setArmLag(double seconds)
{
  std::ostringstream s;
  s.precision(17);
  s << "arm-lag " << seconds;
  EXPECT_TRUE(run(s.str()));
}
void Simulator::primaryFirstText(bool on)
{
  // This command takes "text" or "version", not on and off.
  EXPECT_TRUE(run(std::string("primary-first ") + (on ? "text" : "version")));
}
void Simulator::ignorePrograms(bool on)
{
  EXPECT_TRUE(run(std::string("ignore-programs ") + (on ? "on" : "off")));
}
bool Simulator::dropReverseConnection()
{
  // Hands a refusal to the caller as false instead of recording a test failure, unlike the setters
  // around it.
  return run("drop-reverse");
}
void Simulator::dropReverseAfter(long messages)
{
  EXPECT_TRUE(run("drop-reverse-after " + std::to_string(messages)));
}
void Simulator::stopProgram()
{
  EXPECT_TRUE(run("stop-program"));
}
void Simulator::setDashboard(const std::string& mode)
{
  EXPECT_TRUE(run("dashboard " + mode));
}
void Simulator::setSpeedSlider(double fraction)
{
  std::ostringstream s;
  s.precision(17);
  s << "speed-fraction " << fraction;
  EXPECT_TRUE(run(s.str()));
}

void Simulator::setReducedMode(bool on)
{
  EXPECT_TRUE(run(on ? "reduced on" : "reduced off"));
}

void Simulator::stopEndsProgram(bool on)
{
  EXPECT_TRUE(run(on ? "stop-ends-program on" : "stop-ends-program off"));
}

void Simulator::setProtectiveStopHold(double seconds)
{
  std::ostringstream s;
  s << "pstop-hold " << seconds;
  EXPECT_TRUE(run(s.str()));
}
void Simulator::clear()
{
  EXPECT_TRUE(run("clear"));
}

// For commands that answer in one line, "OK " followed by the joint values. A failed command adds
// a test failure and returns six zeros.
SimJoints Simulator::jointsOf(const std::string& cmd)
{
  std::string reply = command(cmd);
  if (reply.compare(0, 3, "OK ") != 0)
  {
    ADD_FAILURE() << "simulator command \"" << cmd << "\" failed: " << reply;
    return {};
  }
  return joints(numbers(reply.substr(3)), 0);
}
SimJoints Simulator::jointPositions()
{
  return jointsOf("joints");
}
SimJoints Simulator::targetPositions()
{
  return jointsOf("targets");
}
SimJoints Simulator::jointVelocities()
{
  return jointsOf("velocities");
}

// Reads "key=value" words in whatever order they come. Unknown keys are skipped, and fields
// without a key keep their defaults, as do all of them when the command fails.
SimIo Simulator::io()
{
  SimIo io;
  std::string reply = command("io");
  if (reply.compare(0, 3, "OK ") != 0)
  {
    ADD_FAILURE() << "simulator command \"io\" failed: " << reply;
    return io;
  }
  std::istringstream in(reply.substr(3));
  for (std::string kv; in >> kv;)
  {
    size_t eq = kv.find('=');
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "digital_in")
      io.digital_in = static_cast<uint32_t>(std::stoul(v));
    else if (k == "digital_out")
      io.digital_out = static_cast<uint32_t>(std::stoul(v));
    else if (k == "flags")
      io.flags = static_cast<uint32_t>(std::stoul(v));
    else if (k == "tool_voltage")
      io.tool_voltage = std::stoi(v);
    else if (k == "payload")
      io.payload = std::strtod(v.c_str(), nullptr);
    else if (k == "analog_in" || k == "analog_out")
    {
      auto parts = split(v, ',');
      double* dst = k == "analog_in" ? io.analog_in : io.analog_out;
      // Stops at two values, the size of the arrays, and leaves a missing one at 0.
      for (size_t i = 0; i < 2 && i < parts.size(); ++i)
        dst[i] = std::strtod(parts[i].c_str(), nullptr);
    }
  }
  return io;
}

// Searches the reply for the flag, so a command without a reply also gives false, with no test
// failure.
bool Simulator::programRunning()
{
  std::string reply = command("state");
  return reply.find("program_running=1") != std::string::npos;
}

bool Simulator::programLetGo()
{
  if (!programRunning())
    return true;
  const auto sp = setpoints();
  const auto braked = brakes();
  // Compares the newest records only. With the last setpoint at 12.40 s, a brake at 12.43 s means
  // the goal was let go, while one at 12.10 s belongs to earlier motion. A running program lacking
  // either record still counts as holding its goal.
  return !sp.empty() && !braked.empty() && braked.back().t >= sp.back().t;
}

std::string Simulator::state(const std::string& key)
{
  std::string reply = command("state");
  std::istringstream in(reply.compare(0, 3, "OK ") == 0 ? reply.substr(3) : "");
  for (std::string kv; in >> kv;)
  {
    // The "=" is part of the comparison, so the key "program" does not match "program_state=...".
    if (kv.compare(0, key.size() + 1, key + "=") == 0)
      return kv.substr(key.size() + 1);
  }
  ADD_FAILURE() << "no " << key << " in the simulator's state: " << reply;
  return "";
}

// A failed command gives -1 without a test failure, which keeps it distinct from a port with 0
// clients.
int Simulator::clients(int port)
{
  std::string reply = command("clients " + std::to_string(port));
  return reply.compare(0, 3, "OK ") == 0 ? std::atoi(reply.c_str() + 3) : -1;
}

std::vector<SimDelivery> Simulator::deliveries(int port)
{
  std::vector<SimDelivery> out;
  for (const auto& l : dataLines("deliveries " + std::to_string(port)))
  {
    std::istringstream in(l);
    SimDelivery d;
    std::string queued, dropped;
    in >> d.peer >> queued >> dropped;
    // Parses what follows the "=", so "queued=12" gives 12. The words are told apart by position,
    // not by name.
    d.queued = std::strtoull(queued.c_str() + queued.find('=') + 1, nullptr, 10);
    d.dropped = std::strtoull(dropped.c_str() + dropped.find('=') + 1, nullptr, 10);
    out.push_back(d);
  }
  return out;
}

std::vector<SimScript> Simulator::scripts()
{
  std::vector<SimScript> out;
  for (const auto& l : dataLines("scripts"))
  {
    // Fields are split before unescaping, so a tab inside the script, still written as \t here,
    // does not break the text apart.
    auto f = split(l, '\t');
    if (f.size() >= 3)
      out.push_back({ std::strtod(f[0].c_str(), nullptr), std::atoi(f[1].c_str()), simUnescape(f[2]) });
    else if (f.size() == 2)
      out.push_back({ std::strtod(f[0].c_str(), nullptr), std::atoi(f[1].c_str()), "" });
  }
  return out;
}

std::vector<SimScript> Simulator::scripts(int port)
{
  std::vector<SimScript> out;
  // The loop keeps the returned vector alive, so its elements can be moved out instead of copied.
  for (auto& s : scripts())
    if (s.port == port)
      out.push_back(std::move(s));
  return out;
}

std::vector<std::string> Simulator::scriptTexts(int port)
{
  std::vector<std::string> out;
  for (auto& s : scripts(port))
    out.push_back(std::move(s.text));
  return out;
}

bool Simulator::receivedScript(int port, const std::string& script)
{
  const auto texts = scriptTexts(port);
  return std::find(texts.begin(), texts.end(), script + "\n") != texts.end();
}

std::vector<SimDashboardCommand> Simulator::dashboardCommands()
{
  std::vector<SimDashboardCommand> out;
  for (const auto& l : dataLines("dashboard-received"))
  {
    auto f = split(l, '\t');
    out.push_back({ std::strtod(f[0].c_str(), nullptr), f.size() > 1 ? simUnescape(f[1]) : "" });
  }
  return out;
}

// Matches the whole line. Inside this method `command` is the parameter, which hides the member
// function of that name.
bool Simulator::dashboardReceived(const std::string& command)
{
  const auto all = dashboardCommands();
  return std::any_of(all.begin(), all.end(), [&](const SimDashboardCommand& c) { return c.command == command; });
}

bool Simulator::receivedScriptContaining(int port, const std::string& text)
{
  const auto texts = scriptTexts(port);
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

std::vector<std::string> Simulator::received(int port)
{
  std::vector<std::string> out;
  // Each connection's text is one data line, with its own line breaks escaped until here.
  for (const auto& l : dataLines("received " + std::to_string(port)))
    out.push_back(simUnescape(l));
  return out;
}

std::vector<SimSetpoint> Simulator::setpoints()
{
  // Eight numbers: time stamp, six joints at indices 1 to 6, keep-alive at index 7.
  return numericRecords<SimSetpoint>(dataLines("setpoints"), 8, [](const std::vector<double>& v) {
    return SimSetpoint{ v[0], joints(v, 1), static_cast<int32_t>(v[7]) };
  });
}

std::vector<SimWaypointRequest> Simulator::waypointRequests()
{
  return numericRecords<SimWaypointRequest>(dataLines("waypoint-requests"), 2, [](const std::vector<double>& v) {
    return SimWaypointRequest{ v[0], static_cast<long>(v[1]) };
  });
}

// Does not go through numericRecords, because answers of other lengths must stay visible to tests;
// only an empty line is dropped.
std::vector<SimWaypointAnswer> Simulator::waypointAnswers()
{
  std::vector<SimWaypointAnswer> out;
  for (const auto& l : dataLines("waypoint-answers"))
  {
    auto v = numbers(l);
    if (!v.empty())
      out.push_back({ v[0], std::vector<double>(v.begin() + 1, v.end()) });
  }
  return out;
}

std::vector<SimBrake> Simulator::brakes()
{
  // Thirteen numbers: time stamp, positions at indices 1 to 6, velocities at 7 to 12.
  return numericRecords<SimBrake>(dataLines("brakes"), 13, [](const std::vector<double>& v) {
    return SimBrake{ v[0], joints(v, 1), joints(v, 7) };
  });
}

std::vector<SimPose> Simulator::servos()
{
  return poses(dataLines("servos"));
}

std::vector<SimEvent> Simulator::events()
{
  std::vector<SimEvent> out;
  for (const auto& l : dataLines("events"))
  {
    auto f = split(l, '\t');
    // A line that does not have exactly time, program and event is skipped.
    if (f.size() == 3)
      out.push_back({ std::strtod(f[0].c_str(), nullptr), simUnescape(f[1]), simUnescape(f[2]) });
  }
  return out;
}

std::vector<SimText> Simulator::textMessages()
{
  std::vector<SimText> out;
  for (const auto& l : dataLines("texts"))
  {
    auto f = split(l, '\t');
    if (f.size() == 2)
      out.push_back({ std::strtod(f[0].c_str(), nullptr), simUnescape(f[1]) });
  }
  return out;
}

std::vector<SimTaggedWrite> Simulator::realtimeWrites()
{
  return numericRecords<SimTaggedWrite>(dataLines("realtime-writes"), 2, [](const std::vector<double>& v) {
    // The tag passes through a double, which holds whole numbers exactly up to 2^53.
    return SimTaggedWrite{ v[0], static_cast<uint64_t>(v[1]) };
  });
}
}  // namespace tessera_test
