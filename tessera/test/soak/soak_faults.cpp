#include "soak_faults.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "robot_end.h"

using tessera_test::Simulator;

namespace tessera_soak
{
namespace
{
const std::string REALTIME = std::to_string(Simulator::kRealtimePort);
const std::string STATE = std::to_string(Simulator::kSecondaryPort);
// The robot mode of a running 3.x arm, and of one that is idle (powered, brakes on).
const std::string RUNNING_MODE = "7";
const std::string IDLE_MODE = "5";
// The node's reverse connections come from the simulator's address; this one differs.
const std::string FOREIGN_ADDRESS = "127.0.0.1";
// State message types the node knows: robot state and robot message.
constexpr int ROBOT_STATE = 16;
constexpr int ROBOT_MESSAGE = 20;
// What the node can frame: the packet buffer minus the length field.
constexpr int LARGEST_PACKET = 4091;
}  // namespace

FaultInjector::FaultInjector(Simulator& sim, int reverse_port, unsigned seed, const std::string& only)
  : sim_(sim), reverse_port_(reverse_port), rng_(seed), faults_(table(only))
{
}

FaultInjector::~FaultInjector()
{
  stop();
}

void FaultInjector::start()
{
  thread_ = std::thread(&FaultInjector::run, this);
}

void FaultInjector::stop()
{
  stopping_ = true;
  if (thread_.joinable())
    thread_.join();
}

std::map<std::string, size_t> FaultInjector::counts() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::vector<std::string> FaultInjector::failures() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

bool FaultInjector::command(const std::string& line)
{
  const std::string reply = sim_.command(line);
  if (reply.rfind("OK", 0) == 0 || reply.find("\nOK") != std::string::npos)
    return true;
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(line + ": " + (reply.empty() ? "no reply" : reply));
  return false;
}

bool FaultInjector::send(int port, const std::string& packet)
{
  // "OK n": the packet went to n clients; none while the node reconnects.
  const std::string reply = sim_.command("send " + std::to_string(port) + " " + packet);
  if (reply.rfind("OK", 0) != 0)
    return command("send " + std::to_string(port) + " " + packet);
  return std::atol(reply.c_str() + 2) > 0;
}

double FaultInjector::uniform(double low, double high)
{
  return std::uniform_real_distribution<double>(low, high)(rng_);
}

void FaultInjector::hold(double low, double high)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(uniform(low, high));
  while (!stopping_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int FaultInjector::streamingPort()
{
  return std::bernoulli_distribution(0.5)(rng_) ? Simulator::kRealtimePort : Simulator::kSecondaryPort;
}

std::string FaultInjector::randomHex(size_t length)
{
  std::string hex;
  char byte[3];
  for (size_t i = 0; i < length; ++i)
  {
    std::snprintf(byte, sizeof byte, "%02x", std::uniform_int_distribution<int>(0, 255)(rng_));
    hex += byte;
  }
  return hex;
}

std::vector<FaultInjector::Fault> FaultInjector::table(const std::string& only)
{
  auto seconds = [this](double low, double high) { return std::to_string(uniform(low, high)); };
  auto length = [this](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); };
  auto be32 = [](uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", v);
    return std::string(text);
  };
  std::vector<Fault> all = {
    { "realtime port dropped", 3, [this] { return command("drop " + REALTIME); } },
    { "state port dropped", 3, [this] { return command("drop " + STATE); } },
    { "realtime port refused 1-10 s", 2, [=] { return command("refuse " + REALTIME + " " + seconds(1, 10)); } },
    { "state port refused 1-10 s", 2, [=] { return command("refuse " + STATE + " " + seconds(1, 10)); } },
    { "emergency stop 0.2-3 s", 3,
      [this] {
        bool ok = command("estop on");
        hold(0.2, 3);
        return command("estop off") && ok;
      } },
    { "protective stop 0.2-3 s", 3,
      [this] {
        bool ok = command("pstop on");
        hold(0.2, 3);
        return command("pstop off") && ok;
      } },
    { "robot idle 0.2-3 s", 1,
      [this] {
        bool ok = command("robot-mode " + IDLE_MODE);
        hold(0.2, 3);
        return command("robot-mode " + RUNNING_MODE) && ok;
      } },
    // Refused while no program runs: that is the "nothing to hit" case, not a failure.
    { "reverse connection dropped", 3, [this] { return sim_.command("drop-reverse").rfind("OK", 0) == 0; } },
    { "reverse connection dropped after 1-1000 setpoints", 2,
      [=] { return command("drop-reverse-after " + std::to_string(length(1, 1000))); } },
    { "program halted", 2, [this] { return command("stop-program"); } },
    { "program never connects back, 2-15 s", 2,
      [this] {
        bool ok = command("ignore-programs on");
        hold(2, 15);
        return command("ignore-programs off") && ok;
      } },
    { "oversized packet", 2,
      [=] {
        return send(streamingPort(), "oversized " + std::to_string(length(LARGEST_PACKET + 1, 65536)));
      } },
    { "length below 4", 1, [=] { return send(streamingPort(), "tiny-length"); } },
    // A length the framing refuses, then bytes that must never be parsed.
    { "garbage after a length below 4", 1,
      [=] {
        return send(streamingPort(), "raw " + be32(length(0, 3)) + randomHex(length(1, 300)));
      } },
    // Framed, but of a message type the state port does not carry.
    { "state message of an unknown type", 1,
      [=] {
        int type = length(0, 255);
        if (type == ROBOT_STATE || type == ROBOT_MESSAGE)
          type = 0;
        const size_t body = length(0, 500);
        char head[3];
        std::snprintf(head, sizeof head, "%02x", type);
        return send(Simulator::kSecondaryPort, "raw " + be32(static_cast<uint32_t>(body + 5)) + head + randomHex(body));
      } },
    { "robot message on the state port", 1,
      [=] { return send(Simulator::kSecondaryPort, length(0, 1) ? "text" : "program-state"); } },
    { "foreign peer on the reverse port", 1,
      [this] {
        tessera_test::RobotEnd foreign(reverse_port_, FOREIGN_ADDRESS);
        foreign.send("not the robot\n");
        hold(0.1, 2);
        return true;
      } },
  };
  std::vector<Fault> chosen;
  for (auto& f : all)
    if (std::string(f.name).find(only) != std::string::npos)
      chosen.push_back(std::move(f));
  return chosen;
}

void FaultInjector::run()
{
  int total_weight = 0;
  for (const auto& f : faults_)
    total_weight += f.weight;
  while (!stopping_ && total_weight > 0)
  {
    hold(1, 8);
    if (stopping_)
      break;
    int pick = std::uniform_int_distribution<int>(0, total_weight - 1)(rng_);
    size_t i = 0;
    while (pick >= faults_[i].weight)
      pick -= faults_[i++].weight;
    const bool hit = faults_[i].inject();
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[std::string(faults_[i].name) + (hit ? "" : " (nothing to hit)")];
  }
}
}  // namespace tessera_soak
