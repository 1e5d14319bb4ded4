/*
 * Offers the robot's dashboard commands as ROS services under one name prefix. The constructor
 * looks up each table row's command once and binds the entry found to a handler; one more service
 * takes a whole command line as text. Requests arrive on a callback queue of the object's own,
 * served by a single thread, so calls run one after another and a slow one does not hold up the
 * node's other callbacks. A handler returns true even when the command failed: the outcome is in
 * the response's success field.
 */
#include "tessera/ros/dashboard_service.h"

#include <cstdio>
#include <cstdlib>

#include <boost/bind/bind.hpp>

namespace
{
const std::string PREFIX = "corvid/dashboard/";

// One service: `service` is appended to PREFIX, and `command` must equal the words of an entry in
// the dashboard's command table, or known() ends the process.
struct Named
{
  const char* service;
  const char* command;
};

// Service names say what the command does; the command is the controller's word for it.
const Named TRIGGERS[] = {
  { "power_on", "power on" },
  { "power_off", "power off" },
  { "brake_release", "brake release" },
  { "unlock_protective_stop", "unlock protective stop" },
  { "close_safety_popup", "close safety popup" },
  { "play", "play" },
  { "pause", "pause" },
  { "stop", "stop" },
  { "close_popup", "close popup" },
  { "get_robot_mode", "robotmode" },
  { "get_safety_mode", "safetymode" },
  { "program_running", "running" },
  { "get_loaded_program", "get loaded program" },
  { "program_state", "programState" },
  { "is_program_saved", "isProgramSaved" },
  { "polyscope_version", "polyscopeVersion" },
  { "is_in_remote_control", "is in remote control" },
  { "get_operational_mode", "get operational mode" },
};
// These take their argument from the request: load_program with the argument "a.urp" runs the
// command `load` with "a.urp".
const Named WITH_ARGUMENT[] = {
  { "load_program", "load" },
  { "load_installation", "load installation" },
  { "popup", "popup" },
  { "add_to_log", "addToLog" },
};
const char* const ANY_COMMAND = "command";

// The tables above name commands of the dashboard's own table, by their
// words. Checked whenever the services are built, in every build: a name
// that is none would offer a service that can never work.
const DashboardCommand& known(const char* words)
{
  const DashboardCommand* command = DashboardDialect::find(words);
  // The words must match exactly, so an entry found under any other spelling is refused like a
  // missing one.
  if (command && command->words == words)
    return *command;
  ROS_FATAL("The dashboard service table names '%s', which is no command of the dashboard's command table", words);
  // Flushes the output streams before exit() starts running static destructors, so the fatal
  // message is written out first.
  std::fflush(nullptr);
  std::exit(1);
}
}  // namespace

DashboardService::DashboardService(Dashboard& dashboard) : dashboard_(dashboard), spinner_(1, &queue_)
{
  // Must come before the services are advertised: each takes the node handle's queue at that
  // moment, and would otherwise be served from the global one.
  nh_.setCallbackQueue(&queue_);
  for (const Named& named : TRIGGERS)
  {
    // Bound below by boost::cref, so the handler refers to the table's entry instead of a copy;
    // the entry has to outlive the service.
    const DashboardCommand& command = known(named.command);
    services_.push_back(nh_.advertiseService<std_srvs::TriggerRequest, std_srvs::TriggerResponse>(
        PREFIX + named.service, boost::bind(&DashboardService::trigger, this, named.service, boost::cref(command),
                                            boost::placeholders::_1, boost::placeholders::_2)));
  }
  for (const Named& named : WITH_ARGUMENT)
  {
    const DashboardCommand& command = known(named.command);
    services_.push_back(
        nh_.advertiseService<tessera_msgs::DashboardCommandRequest, tessera_msgs::DashboardCommandResponse>(
            PREFIX + named.service,
            boost::bind(&DashboardService::withArgument, this, named.service, boost::cref(command),
                        boost::placeholders::_1, boost::placeholders::_2)));
  }
  services_.push_back(nh_.advertiseService(PREFIX + ANY_COMMAND, &DashboardService::anyCommand, this));
  // Started last, so that no handler runs while services_ is still being filled; requests that
  // come earlier wait in the queue.
  spinner_.start();
}

DashboardService::~DashboardService()
{
  // The thread first: a call in progress still uses this object.
  spinner_.stop();
  for (auto& service : services_)
    service.shutdown();
}

void DashboardService::report(const std::string& service, const std::string& command, const DashboardResult& result)
{
  // Clients poll the queries: a call that did what it asked is only worth a
  // debug line; one that did not says why at warn level.
  if (result.success)
    ROS_DEBUG("%s%s: '%s' -> '%s'", PREFIX.c_str(), service.c_str(), command.c_str(), result.answer.c_str());
  else
    ROS_WARN("%s%s: '%s' not done: %s", PREFIX.c_str(), service.c_str(), command.c_str(), result.message.c_str());
}

bool DashboardService::trigger(const char* service, const DashboardCommand& command, std_srvs::TriggerRequest& req,
                               std_srvs::TriggerResponse& resp)
{
  (void)req;
  const DashboardResult result = dashboard_.run(command);
  report(service, command.words, result);
  resp.success = result.success;
  // A Trigger response has no field for the answer, so the caller gets just the result's message.
  resp.message = result.message;
  return true;
}

bool DashboardService::withArgument(const char* service, const DashboardCommand& command,
                                    tessera_msgs::DashboardCommandRequest& req,
                                    tessera_msgs::DashboardCommandResponse& resp)
{
  DashboardResult result;
  // An empty argument, or one of spaces and tabs, is turned down here without reaching the
  // dashboard. Any other is passed on as it came, outer blanks included.
  if (req.argument.find_first_not_of(" \t") == std::string::npos)
    result.message = "'" + command.words + "' needs its argument (a file name or a text) in `argument`; not sent";
  else
    result = dashboard_.run(command, req.argument);
  report(service, command.words + " " + req.argument, result);
  resp.success = result.success;
  resp.answer = result.answer;
  resp.message = result.message;
  return true;
}

bool DashboardService::anyCommand(tessera_msgs::DashboardCommandRequest& req,
                                  tessera_msgs::DashboardCommandResponse& resp)
{
  // The argument is the complete command line here; an empty one is not caught first but left to
  // runLine() to judge.
  const DashboardResult result = dashboard_.runLine(req.argument);
  report(ANY_COMMAND, req.argument, result);
  resp.success = result.success;
  resp.answer = result.answer;
  resp.message = result.message;
  return true;
}
