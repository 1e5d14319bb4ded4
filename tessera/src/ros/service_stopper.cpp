#include "tessera/ros/service_stopper.h"

#include <string>
#include <utility>

namespace
{
// By the enumerators' values.
const char* const STATE_NAMES[] = { "Running", "Error", "EmergencyStopped", "ProtectiveStopped" };
const char* const MODE_NAMES[] = { "Never", "Always", "OnStartup" };

template <size_t N>
const char* nameIn(const char* const (&names)[N], int value)
{
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "unknown";
}
}  // namespace

const char* robotStateName(RobotState state)
{
  return nameIn(STATE_NAMES, static_cast<int>(state));
}

const char* activationModeName(ActivationMode mode)
{
  return nameIn(MODE_NAMES, static_cast<int>(mode));
}

ServiceStopper::ServiceStopper(std::vector<Service*> services, ActivationMode activation_mode)
  : nh_(), services_(std::move(services)), activation_mode_(activation_mode)
{
  enable_service_ = nh_.advertiseService("corvid/robot_enable", &ServiceStopper::enableCallback, this);

  // Without activation the listeners may run before any robot data has arrived.
  if (activation_mode == ActivationMode::Never)
    notify_all(RobotState::Running);

  ROS_INFO("Service 'corvid/robot_enable' activation mode: %s", activationModeName(activation_mode));
}

bool ServiceStopper::enableCallback(std_srvs::EmptyRequest& req, std_srvs::EmptyResponse& resp)
{
  (void)req;
  (void)resp;
  // Only a robot that runs, out of any stop, is released: a confirmation
  // given during a stop would otherwise let goals and URScript through until
  // the next robot mode data said the stop again. Judged in its turn among
  // the notifications, so that a stop that arrives meanwhile comes first.
  if (!robot_ready_)
  {
    ROS_WARN("corvid/robot_enable: the robot is not released while it is stopped or not running (state %s); call "
             "again once it runs",
             robotStateName(delivered_state_));
    return true;
  }
  notify_all(RobotState::Running, true);
  // After the first confirmation that released it, OnStartup behaves like Never.
  if (delivered_state_ == RobotState::Running)
  {
    ActivationMode expected = ActivationMode::OnStartup;
    activation_mode_.compare_exchange_strong(expected, ActivationMode::Never);
  }
  return true;
}

bool ServiceStopper::handle(SharedRobotModeData& data, bool error)
{
  robot_ready_ = !data.emergency_stopped && !data.protective_stopped && !error;
  if (data.emergency_stopped)
    notify_all(RobotState::EmergencyStopped);
  else if (data.protective_stopped)
    notify_all(RobotState::ProtectiveStopped);
  else if (error)
    notify_all(RobotState::Error);
  else if (activation_mode_ == ActivationMode::Never)
    notify_all(RobotState::Running);
  // Otherwise running has to be confirmed: the state stays what it was.

  return true;
}

void ServiceStopper::notify_all(RobotState state, bool if_ready)
{
  std::unique_lock<std::mutex> lock(notify_mutex_);
  const uint64_t ticket = ++asked_;
  pending_.push_back(Request{ state, if_ready });
  if (delivering_)
  {
    // The thread that delivers takes this state in its turn. Waiting for it
    // keeps the promise of an enable call: once it returns, the listeners
    // have been told. The listeners' calls are short, and none waits for
    // another thread.
    delivered_cv_.wait(lock, [&] { return delivered_ >= ticket; });
    return;
  }

  delivering_ = true;
  while (!pending_.empty())
  {
    const Request request = pending_.front();
    pending_.pop_front();
    const RobotState next = request.state;
    // The robot mode data is recorded before its state is asked for: a stop
    // that came after this request was made is seen here.
    if (next != last_state_ && (!request.if_ready || robot_ready_))
    {
      last_state_ = next;
      // Unlocked: a listener may take locks of its own, or wake a thread
      // that notifies in turn, without ever meeting this one's.
      lock.unlock();
      for (auto* service : services_)
        service->onRobotStateChange(next);
      delivered_state_ = next;
      lock.lock();
    }
    ++delivered_;
    delivered_cv_.notify_all();
  }
  delivering_ = false;
}

bool ServiceStopper::consume(RobotModeData_V1_X& data)
{
  return handle(data, !isRunningMode(data.robot_mode));
}
bool ServiceStopper::consume(RobotModeData_V3_0__1& data)
{
  return handle(data, !isRunningMode(data.robot_mode));
}
bool ServiceStopper::consume(RobotModeData_V3_2& data)
{
  return handle(data, !isRunningMode(data.robot_mode));
}
