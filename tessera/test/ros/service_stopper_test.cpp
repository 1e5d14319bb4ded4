// The robot state watch: robot mode data in, state changes out to every
// listener, and the enable service called through a real service client.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ros/ros.h>
#include <std_srvs/Empty.h>

#include "log_capture.h"
#include "tessera/node_settings.h"
#include "tessera/ros/service_stopper.h"
#include "wait.h"

using tessera_test::LogCapture;
using tessera_test::waitFor;

namespace
{
using S = RobotState;

// Records what it is told; all recorders of a test share one journal of
// (listener, state), which shows the order of the calls across listeners.
class Recorder : public Service
{
public:
  using Journal = std::vector<std::pair<int, RobotState>>;

  // Journal and mutex are kept by reference and must outlive the recorder. The one mutex guards
  // the shared journal and also each recorder's own list.
  Recorder(int id, Journal& journal, std::mutex& mutex) : id_(id), journal_(journal), mutex_(mutex)
  {
  }

  void onRobotStateChange(RobotState state) override
  {
    // Both entries are made under a single lock, so the recorder's list and the journal cannot
    // disagree about a call.
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
    journal_.emplace_back(id_, state);
  }

  std::vector<RobotState> states() const
  {
    // Returns a copy made under the lock, so the caller can compare it while further changes come
    // in.
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  void clear()
  {
    // Empties this recorder's list only. The journal is shared and has to be cleared separately,
    // or expectStates finds old entries in it.
    std::lock_guard<std::mutex> lock(mutex_);
    states_.clear();
  }

private:
  int id_;
  Journal& journal_;
  std::mutex& mutex_;
  std::vector<RobotState> states_;
};

// What the controller reports in one robot mode packet.
enum class Robot
{
  // The numeric value appears in the trace of a failing case, where NotRunning shows as 4.
  Running,
  EmergencyStop,
  ProtectiveStop,
  BothStops,
  NotRunning,
};

// "~require_activation" set to `value` (unset when empty), as start-up reads it.
ActivationMode modeOf(const XmlRpc::XmlRpcValue& value)
{
  // Set first, then read through a new ParamReader, so that the value takes the same way as one
  // given at launch.
  ros::param::set("~require_activation", value);
  ParamReader params;
  return readActivationMode(params);
}
ActivationMode modeOf(const std::string& value)
{
  // The empty string stands for "unset" in this overload. To store an actual empty string, a test
  // passes an XmlRpcValue to the other one.
  if (value.empty())
  {
    // Deletes the parameter instead of leaving it alone, since an earlier call may have left a
    // value on the server.
    ros::param::del("~require_activation");
    ParamReader params;
    return readActivationMode(params);
  }
  return modeOf(XmlRpc::XmlRpcValue(value));
}

std::shared_ptr<StatePacket> modeData(Robot r, int major = 3)
{
  // Sets the flags through the base that both generations share. The robot mode is set apart from
  // it, as each generation has its own enum.
  auto fill = [r](SharedRobotModeData& d) {
    d.robot_power_on = true;
    d.emergency_stopped = r == Robot::EmergencyStop || r == Robot::BothStops;
    d.protective_stopped = r == Robot::ProtectiveStop || r == Robot::BothStops;
  };
  if (major == 1)
  {
    auto p = std::make_shared<RobotModeData_V1_X>();
    fill(*p);
    // A stopped robot still reports the running mode here, so only its stop flag can cause the
    // stop state. NotRunning is the reverse: no flag, only the mode.
    p->robot_mode = r == Robot::NotRunning ? robot_mode_V1_X::ROBOT_READY_MODE : robot_mode_V1_X::ROBOT_RUNNING_MODE;
    return p;
  }
  auto p = std::make_shared<RobotModeData_V3_5>();
  fill(*p);
  p->robot_mode = r == Robot::NotRunning ? robot_mode_V3_X::IDLE : robot_mode_V3_X::RUNNING;
  return p;
}

class ServiceStopperTest : public ::testing::Test
{
protected:
  void TearDown() override
  {
    // The parameter lives on the server, not in the fixture, and would otherwise still be set for
    // the next test.
    ros::param::del("~require_activation");
  }

  // Builds the watch with the parameter set (unset when empty), read as the
  // node reads it, and two listeners.
  void start(const std::string& activation)
  {
    // The new watch is built before the assignment destroys an old one. A test that starts a
    // second watch must reset `stopper` first, or both exist for a moment under one service name.
    stopper = std::make_unique<ServiceStopper>(std::vector<Service*>{ &first, &second }, modeOf(activation));
  }

  void packet(Robot r, int major = 3)
  {
    EXPECT_TRUE(stopper->consume(modeData(r, major)));
  }

  void enable()
  {
    // The service may not be visible yet right after start(), and a call made too early would
    // fail.
    ASSERT_TRUE(waitFor([] { return ros::service::exists("corvid/robot_enable", false); }, "corvid/robot_enable"));
    std_srvs::Empty srv;
    // Blocks until the handler has returned, so the test can check the states right afterwards.
    // The handler has to run on another thread, as this one is waiting.
    EXPECT_TRUE(ros::service::call("corvid/robot_enable", srv));
  }

  // Both listeners received exactly `expected`, and every change reached
  // the first listener before the second.
  void expectStates(const std::vector<RobotState>& expected)
  {
    // states() takes the same mutex, which is not recursive. These two calls must stay ahead of
    // the lock below, or the test deadlocks.
    EXPECT_EQ(first.states(), expected);
    EXPECT_EQ(second.states(), expected);
    std::lock_guard<std::mutex> lock(mutex);
    Recorder::Journal in_order;
    // For { Running, Error } this gives (1, Running), (2, Running), (1, Error), (2, Error). A
    // watch that told one listener both changes before the other would fail.
    for (auto s : expected)
    {
      in_order.emplace_back(1, s);
      in_order.emplace_back(2, s);
    }
    EXPECT_EQ(journal, in_order);
  }

  // The order of these members matters: they are destroyed from the bottom up, so the watch goes
  // before the recorders it points to, and the recorders before the journal and mutex they refer
  // to.
  LogCapture log;
  std::mutex mutex;
  Recorder::Journal journal;
  Recorder first{ 1, journal, mutex };
  Recorder second{ 2, journal, mutex };
  std::unique_ptr<ServiceStopper> stopper;
};
}  // namespace

TEST_F(ServiceStopperTest, NeverFollowsTheRobotWithoutConfirmation)
{
  for (std::string activation : { "", "Never" })
  {
    SCOPED_TRACE("require_activation '" + activation + "'");
    journal.clear();
    // Declared before the watch, so they outlive it and its pointers to them stay valid.
    Recorder a{ 1, journal, mutex }, b{ 2, journal, mutex };
    log.clear();
    ServiceStopper watch({ &a, &b }, modeOf(activation));
    // No packet has been consumed yet, so this state comes from the constructor alone.
    EXPECT_EQ(a.states(), std::vector<S>{ S::Running }) << "Running before any robot data";
    EXPECT_EQ(b.states(), std::vector<S>{ S::Running });
    EXPECT_TRUE(log.contains("Service 'corvid/robot_enable' activation mode: Never"));
    ros::param::del("~require_activation");
  }

  // Removes what `a` and `b` wrote, because expectStates compares the complete journal.
  journal.clear();
  start("");
  // Nine packets lead to six notifications after the initial Running: this first one and the two
  // repeated stops change nothing.
  packet(Robot::Running);
  packet(Robot::EmergencyStop);
  packet(Robot::EmergencyStop);
  packet(Robot::Running);
  // With both flags set the emergency stop takes precedence. Once only the protective flag
  // remains, that is a change of its own.
  packet(Robot::BothStops);
  packet(Robot::ProtectiveStop);
  packet(Robot::ProtectiveStop);
  packet(Robot::NotRunning);
  packet(Robot::Running);
  expectStates(
      { S::Running, S::EmergencyStopped, S::Running, S::EmergencyStopped, S::ProtectiveStopped, S::Error, S::Running });
}

TEST_F(ServiceStopperTest, ErrorFlagOfEachGeneration)
{
  // Without a parameter the watch follows the robot directly, so each packet's state reaches the
  // listeners with no enable call.
  start("");
  struct Case
  {
    std::string name;
    std::shared_ptr<StatePacket> packet;
    RobotState state;
  };
  // The three helpers set only the mode. The expected Running and Error therefore also depend on a
  // new packet having no stop flag set.
  auto v30 = [](robot_mode_V3_X mode) {
    auto p = std::make_shared<RobotModeData_V3_0__1>();
    p->robot_mode = mode;
    return p;
  };
  auto v32 = [](robot_mode_V3_X mode) {
    auto p = std::make_shared<RobotModeData_V3_2>();
    p->robot_mode = mode;
    return p;
  };
  auto v1 = [](robot_mode_V1_X mode) {
    auto p = std::make_shared<RobotModeData_V1_X>();
    p->robot_mode = mode;
    return p;
  };
  // Freedrive and power on count as Error: only the running mode gives Running. Each expected
  // state differs from the one before it, starting from the initial Running, so no case can pass
  // on a state left by its predecessor.
  std::vector<Case> cases = {
    { "1.x ready", v1(robot_mode_V1_X::ROBOT_READY_MODE), S::Error },
    { "1.x running", v1(robot_mode_V1_X::ROBOT_RUNNING_MODE), S::Running },
    { "1.x freedrive", v1(robot_mode_V1_X::ROBOT_FREEDRIVE_MODE), S::Error },
    { "3.0 running", v30(robot_mode_V3_X::RUNNING), S::Running },
    { "3.0 idle", v30(robot_mode_V3_X::IDLE), S::Error },
    { "3.2 running", v32(robot_mode_V3_X::RUNNING), S::Running },
    { "3.2 power on", v32(robot_mode_V3_X::POWER_ON), S::Error },
    { "3.5 running", modeData(Robot::Running), S::Running },
    { "3.5 idle", modeData(Robot::NotRunning), S::Error },
    { "1.x emergency stop", modeData(Robot::EmergencyStop, 1), S::EmergencyStopped },
    { "1.x not running", modeData(Robot::NotRunning, 1), S::Error },
  };
  for (const auto& tc : cases)
  {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(stopper->consume(tc.packet));
    // The list is never empty, since in this mode the constructor has already reported Running.
    EXPECT_EQ(first.states().back(), tc.state);
  }
}

TEST_F(ServiceStopperTest, AlwaysNeedsAnEnableAfterEveryStop)
{
  start("Always");
  EXPECT_TRUE(log.contains("Service 'corvid/robot_enable' activation mode: Always"));
  packet(Robot::Running);
  // The robot runs, but nobody is told so until it is confirmed.
  expectStates({});

  // Takes effect at once: the last packet showed a running robot, so Running is reported without
  // waiting for another.
  enable();
  expectStates({ S::Running });
  packet(Robot::Running);
  packet(Robot::ProtectiveStop);
  // Held back, because the stop has used up the confirmation. The stop itself is passed on without
  // one.
  packet(Robot::Running);
  packet(Robot::Running);
  expectStates({ S::Running, S::ProtectiveStopped });

  enable();
  // Error ends the confirmation just as a stop does, so the Running that follows is withheld
  // again.
  packet(Robot::NotRunning);
  packet(Robot::Running);
  expectStates({ S::Running, S::ProtectiveStopped, S::Running, S::Error });

  enable();
  // Adds nothing, as the enable call has already reported Running.
  packet(Robot::Running);
  expectStates({ S::Running, S::ProtectiveStopped, S::Running, S::Error, S::Running });
}

TEST_F(ServiceStopperTest, OnStartupNeedsOneEnable)
{
  start("OnStartup");
  EXPECT_TRUE(log.contains("Service 'corvid/robot_enable' activation mode: OnStartup"));
  // Withheld while no confirmation has been given. The emergency stop after it is still reported,
  // so the first state the listeners hear of is a stop.
  packet(Robot::Running);
  packet(Robot::EmergencyStop);
  packet(Robot::Running);
  expectStates({ S::EmergencyStopped });

  enable();
  packet(Robot::Running);
  // After the one confirmation, a stop and the return to Running both pass through with no second
  // call.
  packet(Robot::ProtectiveStop);
  packet(Robot::Running);
  expectStates({ S::EmergencyStopped, S::Running, S::ProtectiveStopped, S::Running });
}

// An enable call releases only a robot that runs out of any stop: during a
// stop, or before the robot runs, it changes nothing (and an OnStartup
// watch still waits for its first confirmation), so that no goal or script
// gets through until the next robot mode data.
TEST_F(ServiceStopperTest, EnableReleasesOnlyARunningRobot)
{
  struct Case
  {
    const char* activation;
    Robot robot;
    RobotState stopped;
  };
  for (const Case& c :
       { Case{ "Never", Robot::EmergencyStop, S::EmergencyStopped },
         Case{ "Always", Robot::EmergencyStop, S::EmergencyStopped },
         Case{ "Always", Robot::ProtectiveStop, S::ProtectiveStopped }, Case{ "Always", Robot::NotRunning, S::Error },
         Case{ "OnStartup", Robot::EmergencyStop, S::EmergencyStopped } })
  {
    SCOPED_TRACE(std::string(c.activation) + ", stop " + std::to_string(static_cast<int>(c.robot)));
    // Gone before the next watch offers the service under the same name.
    stopper.reset();
    first.clear();
    second.clear();
    {
      // Taken only after the two clear() calls, which lock the same mutex themselves.
      std::lock_guard<std::mutex> lock(mutex);
      journal.clear();
    }
    start(c.activation);
    const bool never = std::string(c.activation) == "Never";
    packet(c.robot);
    // Drops the start-up messages, so that the count below covers only what the enable call logs.
    log.clear();
    // The call itself succeeds even though the robot is not released, as enable() checks. The
    // refusal shows only in the log and in the states.
    enable();
    EXPECT_EQ(log.count(ros::console::levels::Warn,
                        std::string("corvid/robot_enable: the robot is not released while it is stopped or not "
                                    "running (state ") +
                            robotStateName(c.stopped) + "); call again once it runs"),
              1u);
    // The stop is repeated and then lifted, to show that the refused call was not remembered as a
    // confirmation for later.
    packet(c.robot);
    packet(Robot::Running);
    // This mode needs no confirmation: it reported Running at construction and follows the robot
    // out of the stop by itself.
    if (never)
    {
      expectStates({ S::Running, c.stopped, S::Running });
      continue;
    }
    // The listeners start in Error: a robot not running is no change.
    std::vector<RobotState> told;
    // Case NotRunning therefore expects an empty list here, and the two stops expect one entry
    // each.
    if (c.stopped != S::Error)
      told.push_back(c.stopped);
    expectStates(told);
    // The same call as before, but the last packet now shows a running robot, so this time it
    // releases it.
    enable();
    packet(Robot::Running);
    told.push_back(S::Running);
    expectStates(told);
  }
}

TEST_F(ServiceStopperTest, InvalidValueIsRefusedAndActsAsAlways)
{
  // Holds an XmlRpcValue, as a parameter can be of any type and the message must show a wrong type
  // as well as a wrong word.
  struct Case
  {
    XmlRpc::XmlRpcValue value;
    std::string shown;
  };
  // "always" fails on its lower-case first letter. The stored empty string is an invalid value
  // too, unlike an unset parameter, which gives Never.
  std::vector<Case> cases = {
    { XmlRpc::XmlRpcValue("always"), "\"always\"" },
    { XmlRpc::XmlRpcValue(""), "\"\"" },
    { XmlRpc::XmlRpcValue(true), "true (a bool)" },
    { XmlRpc::XmlRpcValue(2), "2 (an integer)" },
  };
  for (auto& tc : cases)
  {
    SCOPED_TRACE("require_activation " + tc.shown);
    journal.clear();
    log.clear();
    Recorder a{ 1, journal, mutex }, b{ 2, journal, mutex };
    ServiceStopper watch({ &a, &b }, modeOf(tc.value));
    EXPECT_EQ(log.count(ros::console::levels::Error, "Parameter ~require_activation is " + tc.shown +
                                                         "; allowed: one of \"Never\", \"OnStartup\", \"Always\""),
              1u);
    EXPECT_TRUE(log.contains("Service 'corvid/robot_enable' activation mode: Always"));
    // Distinguishes the fallback from Never, which would have reported Running in the constructor.
    EXPECT_EQ(a.states(), std::vector<S>{}) << "not Running before a confirmation";

    // Running is withheld before and after the stop, so the stop is the only state the listeners
    // get.
    EXPECT_TRUE(watch.consume(modeData(Robot::Running)));
    EXPECT_TRUE(watch.consume(modeData(Robot::ProtectiveStop)));
    EXPECT_TRUE(watch.consume(modeData(Robot::Running)));
    EXPECT_EQ(a.states(), (std::vector<S>{ S::ProtectiveStopped })) << "the arm never moves unconfirmed";
    EXPECT_EQ(b.states(), a.states());
  }
}

TEST_F(ServiceStopperTest, MasterboardDataNeverChangeTheState)
{
  start("");
  // Starts from a stop, so that a watch taking masterboard data for a running robot would report
  // Running and fail.
  packet(Robot::EmergencyStop);
  // consume() still returns true for data that has no effect on the state.
  EXPECT_TRUE(stopper->consume(std::make_shared<MasterBoardData_V1_X>()));
  EXPECT_TRUE(stopper->consume(std::make_shared<MasterBoardData_V3_0__1>()));
  EXPECT_TRUE(stopper->consume(std::make_shared<MasterBoardData_V3_2>()));
  expectStates({ S::Running, S::EmergencyStopped });
}

// Enable calls on the ROS callback thread meet robot mode data on the
// consumer thread: every listener still sees one change at a time, never the
// same state twice in a row, and the same sequence as every other listener.
TEST_F(ServiceStopperTest, NotificationsFromTwoThreadsDoNotInterleave)
{
  class Slow : public Service
  {
  public:
    void onRobotStateChange(RobotState state) override
    {
      // fetch_add returns the count before this call, so anything but 0 means that another call to
      // the same listener has not finished.
      if (inside_.fetch_add(1) != 0)
        overlapped_ = true;
      // Keeps the call open long enough for a second one to run into it.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Has no lock of its own: it relies on the calls being serialized, which is what the test
      // checks.
      states_.push_back(state);
      inside_.fetch_sub(1);
    }
    std::atomic<int> inside_{ 0 };
    std::atomic<bool> overlapped_{ false };
    std::vector<RobotState> states_;
  };
  Slow a, b;
  ServiceStopper watch({ &a, &b }, ActivationMode::Never);
  ASSERT_TRUE(waitFor([] { return ros::service::exists("corvid/robot_enable", false); }, "corvid/robot_enable"));

  std::atomic<bool> done{ false };
  // Alternates two different states, so that nearly every packet is a change and the listeners are
  // kept busy while the enable calls come in.
  std::thread consumer([&] {
    auto stop = modeData(Robot::EmergencyStop);
    auto run = modeData(Robot::Running);
    while (!done)
    {
      watch.consume(stop);
      watch.consume(run);
    }
  });
  // The last argument asks for a persistent connection, so the hundred calls need no new lookup
  // and connection each and press harder on the watch.
  ros::ServiceClient client = ros::NodeHandle().serviceClient<std_srvs::Empty>("corvid/robot_enable", true);
  for (int i = 0; i < 100; ++i)
  {
    std_srvs::Empty srv;
    // Must succeed in whatever state the call finds the robot, as a refusal is no failure of the
    // service.
    EXPECT_TRUE(client.call(srv));
  }
  done = true;
  // Joined before the lists are read, since states_ is a plain vector that the consumer thread
  // writes.
  consumer.join();

  EXPECT_FALSE(a.overlapped_);
  EXPECT_FALSE(b.overlapped_);
  EXPECT_EQ(a.states_, b.states_);
  // Compares neighbours, hence the start at 1. The ASSERT ends the test at the first repeat, as
  // one fault would otherwise print many.
  for (size_t i = 1; i < a.states_.size(); ++i)
    ASSERT_NE(a.states_[i], a.states_[i - 1]) << "a repeated state at " << i;
}
