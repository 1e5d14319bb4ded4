#include "tessera/ros/reverse_follower.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include <ros/ros.h>

#include "texts.h"

ReverseFollower::ReverseFollower(URCommander& commander, int reverse_port, const ReverseFollowerSettings& settings)
  : reverse_port_(reverse_port)
  , servoj_(settings.servoj)
  , commander_(commander)
  , server_(reverse_port)
  , reverse_connection_(settings.reverse_connection)
  , program_(commander.stream())
{
}

void ReverseFollower::listen(std::string program, std::string placeholder, std::string reverse_ip,
                             URServer::LinkUse link)
{
  program_.setProgram(std::move(program), std::move(placeholder), std::move(reverse_ip));

  const ReverseConnectionSettings& settings = reverse_connection_;
  if (!settings.robot_host.empty())
    server_.setRobotHost(settings.robot_host);
  else
    ROS_WARN("~robot_ip_address is not set: reverse connections are accepted from any peer");
  server_.setAllowedPeers(settings.peers);
  // A day at most: the millisecond count cannot overflow.
  server_.setAcceptTimeout(std::chrono::milliseconds(std::max(1LL, std::llround(settings.timeout * 1000.0))));
  server_.setLinkTimeout(settings.link_timeout, link);
  if (server_.bind())
    return;
  ROS_ERROR("Failed to bind server, the port %d is likely already in use", reverse_port_);
  std::exit(-1);
}

bool ReverseFollower::start()
{
  const std::atomic<bool> never{ false };
  return start(never);
}

bool ReverseFollower::start(const std::atomic<bool>& interrupt)
{
  if (running_)
    return true;

  // A program given up on earlier may have connected back since: its
  // connection must not pass for this program's.
  server_.discardPending();

  ROS_INFO("Uploading trajectory program to robot");
  if (!commander_.uploadProg(program_.current()))
  {
    ROS_ERROR("Program upload failed!");
    return false;
  }

  ROS_DEBUG("Awaiting incoming robot connection");
  // A program that cannot start (the robot stopped meanwhile) never connects
  // back; an interrupted goal must not hold its interrupter for the whole
  // time-out.
  if (!server_.accept(&interrupt))
  {
    if (interrupt)
      ROS_DEBUG("Stopped awaiting the robot connection: the trajectory was interrupted");
    else
      ROS_ERROR("Failed to accept incoming robot connection");
    // The program may still be starting: replaced by a stop, it neither
    // lingers on the controller nor connects back to meet the next
    // trajectory's wait.
    commander_.stopj(servoj_.stop_acceleration);
    return false;
  }

  ROS_DEBUG("Robot successfully connected");
  running_ = true;
  return true;
}

void ReverseFollower::stop()
{
  if (!running_)
    return;
  server_.disconnectClient();
  running_ = false;
}

std::string ReverseFollower::connectionLoss() const
{
  switch (server_.linkEnd())
  {
    case URServer::LinkEnd::ClosedByRobot:
      return "the robot program closed it without saying why";
    case URServer::LinkEnd::ResetByRobot:
      return "reset by the controller";
    case URServer::LinkEnd::TimedOut:
      return "timed out, the robot acknowledged nothing for " +
             fixedText(reverse_connection_.link_timeout.count() / 1000.0, 3) + " s (receive_timeout)";
    case URServer::LinkEnd::Failed:
      return "a socket error";
    case URServer::LinkEnd::None:
      break;
  }
  return std::string();
}

bool ReverseFollower::endCause(const std::string& line, std::string& cause)
{
  static const std::string END_CAUSE = "end: ";
  if (line.rfind(END_CAUSE, 0) != 0)
    return false;
  cause = line.substr(END_CAUSE.size());
  while (!cause.empty() && std::isspace(static_cast<unsigned char>(cause.back())))
    cause.pop_back();
  return true;
}
