#include "tessera/ros/service_stopper.h"

#include <string>
#include <utility>

namespace
{
const std::string ACTIVATION_PARAM = "~require_activation";
const std::string NEVER = "Never";
const std::string ALWAYS = "Always";
const std::string ON_STARTUP = "OnStartup";

const std::string& modeText(ActivationMode mode)
{
  switch (mode)
  {
    case ActivationMode::Always:
      return ALWAYS;
    case ActivationMode::OnStartup:
      return ON_STARTUP;
    default:
      return NEVER;
  }
}
}  // namespace

ActivationMode ServiceStopper::readActivationMode(ParamReader& params)
{
  std::string mode = NEVER;
  if (!params.get(ACTIVATION_PARAM, mode, oneOf({ NEVER, ON_STARTUP, ALWAYS })) && ParamReader::has(ACTIVATION_PARAM))
  {
    // A value that was refused asked for some confirmation, or for none by
    // mistake: the mode that lets the arm move without one is never guessed.
    return ActivationMode::Always;
  }
  if (mode == ALWAYS)
    return ActivationMode::Always;
  if (mode == ON_STARTUP)
    return ActivationMode::OnStartup;
  return ActivationMode::Never;
}

ServiceStopper::ServiceStopper(std::vector<Service*> services)
  : nh_(), services_(std::move(services)), last_state_(RobotState::Error), activation_mode_(ActivationMode::Never)
{
  enable_service_ = nh_.advertiseService("corvid/robot_enable", &ServiceStopper::enableCallback, this);

  ParamReader params;
  const ActivationMode mode = readActivationMode(params);
  activation_mode_ = mode;
  // Without activation the listeners may run before any robot data has arrived.
  if (mode == ActivationMode::Never)
    notify_all(RobotState::Running);

  ROS_INFO("Service 'corvid/robot_enable' activation mode: %s", modeText(mode).c_str());
}

bool ServiceStopper::enableCallback(std_srvs::EmptyRequest& req, std_srvs::EmptyResponse& resp)
{
  (void)req;
  (void)resp;
  // After the first confirmation OnStartup behaves like Never.
  ActivationMode expected = ActivationMode::OnStartup;
  activation_mode_.compare_exchange_strong(expected, ActivationMode::Never);
  // Whatever the robot's condition: a stop or an error that persists is
  // delivered again with the next robot mode data.
  notify_all(RobotState::Running);
  return true;
}

bool ServiceStopper::handle(SharedRobotModeData& data, bool error)
{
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

void ServiceStopper::notify_all(RobotState state)
{
  // Both threads may get here at once; one lock over the test, the calls and
  // the update keeps every listener seeing each change once and in order.
  std::lock_guard<std::mutex> lock(notify_mutex_);
  if (last_state_ == state)
    return;

  for (auto* service : services_)
    service->onRobotStateChange(state);

  last_state_ = state;
}

bool ServiceStopper::consume(RobotModeData_V1_X& data)
{
  return handle(data, data.robot_mode != robot_mode_V1_X::ROBOT_RUNNING_MODE);
}
bool ServiceStopper::consume(RobotModeData_V3_0__1& data)
{
  return handle(data, data.robot_mode != robot_mode_V3_X::RUNNING);
}
bool ServiceStopper::consume(RobotModeData_V3_2& data)
{
  return handle(data, data.robot_mode != robot_mode_V3_X::RUNNING);
}
