#include "soak_faults.h"

#include <gtest/gtest.h>

#include <chrono>

#include "private_network.h"
#include "robot_end.h"

using tessera_test::ControllerFault;
using tessera_test::FaultTime;
using tessera_test::Simulator;

namespace tessera_soak
{
namespace
{
// The node's reverse connections come from the simulator's address; this one differs.
const std::string FOREIGN_ADDRESS = "127.0.0.1";
// Drawn as often as the rarest faults of the table.
constexpr int FOREIGN_PEER_WEIGHT = 1;

// The soak injects at random moments while the node runs: a fault that ends
// the node, or that only a starting node meets, has no place there; nor has
// a fault of the network outside a namespace of the soak's own.
bool drawnBySoak(const ControllerFault& f)
{
  return f.soak.weight > 0 && f.node_exit < 0 && f.during != FaultTime::BeforeStart &&
         (!f.private_network || tessera_test::inPrivateNetwork());
}
}  // namespace

FaultInjector::FaultInjector(Simulator& sim, int reverse_port, unsigned seed, const std::string& only)
  : sim_(sim), reverse_port_(reverse_port), rng_(seed), faults_(table(only))
{
  refusals_taken_ = ::testing::UnitTest::GetInstance()->ad_hoc_test_result().total_part_count();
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

void FaultInjector::collectRefusals(const std::string& fault)
{
  const ::testing::TestResult& reported = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
  std::lock_guard<std::mutex> lock(mutex_);
  for (; refusals_taken_ < reported.total_part_count(); ++refusals_taken_)
    failures_.push_back(fault + ": " + reported.GetTestPartResult(refusals_taken_).message());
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

bool FaultInjector::occur(const ControllerFault& fault)
{
  // Between two goals, a fault meant for a running one finds no program
  // taking a goal (the servo program may still run, braked, reading on).
  const bool hit = fault.during != FaultTime::MidGoal || !sim_.programLetGo();
  fault.inject(sim_);
  if (fault.clear)
  {
    hold(fault.soak.hold_min, fault.soak.hold_max);
    fault.clear(sim_);
  }
  return hit;
}

bool FaultInjector::foreignPeer()
{
  tessera_test::RobotEnd foreign(reverse_port_, FOREIGN_ADDRESS);
  foreign.send("not the robot\n");
  hold(0.1, 2);
  return true;
}

std::vector<FaultInjector::Fault> FaultInjector::table(const std::string& only)
{
  std::vector<Fault> all;
  for (const ControllerFault& f : tessera_test::controllerFaults())
    if (drawnBySoak(f))
      all.push_back({ f.name, f.soak.weight, [this, &f] { return occur(f); } });
  all.push_back({ "ForeignPeerOnTheReversePort", FOREIGN_PEER_WEIGHT, [this] { return foreignPeer(); } });

  std::vector<Fault> chosen;
  for (auto& f : all)
    if (f.name.find(only) != std::string::npos)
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
    collectRefusals(faults_[i].name);
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[faults_[i].name + (hit ? "" : " (nothing to hit)")];
  }
}
}  // namespace tessera_soak
