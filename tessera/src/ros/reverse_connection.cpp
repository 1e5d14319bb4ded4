#include "reverse_connection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>

#include <ros/ros.h>

#include "tessera/node_args.h"

namespace
{
const std::string ROBOT_HOST_PARAM = "~robot_ip_address";
const std::string TIMEOUT_PARAM = "~reverse_connection_timeout";
}  // namespace

void configureReverseConnection(URServer& server)
{
  std::string host;
  if (ros::param::get(ROBOT_HOST_PARAM, host) && !host.empty())
    server.setRobotHost(host);
  else
    ROS_WARN("%s is not set: reverse connections are accepted from any peer", ROBOT_HOST_PARAM.c_str());

  double seconds = URServer::DEFAULT_ACCEPT_TIMEOUT.count() / 1000.0;
  if (ros::param::get(TIMEOUT_PARAM, seconds) && !(std::isfinite(seconds) && seconds > 0.0))
  {
    ROS_WARN("%s must be a positive number of seconds, got %f; using %.1f s", TIMEOUT_PARAM.c_str(), seconds,
             URServer::DEFAULT_ACCEPT_TIMEOUT.count() / 1000.0);
    seconds = URServer::DEFAULT_ACCEPT_TIMEOUT.count() / 1000.0;
  }
  server.setAcceptTimeout(std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000.0))));

  // The node has refused a time-out it cannot use at start-up already.
  LinkTimeouts link;
  readLinkTimeouts(link);
  server.setLinkTimeout(link.receive);
}

ReverseProgram::ReverseProgram(const URStream& stream) : stream_(stream)
{
}

void ReverseProgram::setProgram(std::string text, std::string placeholder, std::string address)
{
  template_ = std::move(text);
  placeholder_ = std::move(placeholder);
  address_ = std::move(address);
  learnt_on_ = stream_.connections();
  fill();
}

const std::string& ReverseProgram::current()
{
  const uint64_t connection = stream_.connections();
  // Read before the address: a connection made meanwhile is noticed next time.
  if (connection != learnt_on_ && stream_.getState() == SocketState::Connected)
  {
    // Empty when the stream is down right now; the upload then fails, and
    // the next one tries again.
    const std::string address = stream_.getIP();
    if (!address.empty())
    {
      learnt_on_ = connection;
      if (address != address_)
      {
        ROS_INFO("The robot reaches this host at %s", address.c_str());
        address_ = address;
        fill();
      }
    }
  }
  return text_;
}

void ReverseProgram::fill()
{
  text_ = template_;
  replaceFirst(text_, placeholder_, address_);
}

void bindReverseServerOrExit(URServer& server, int reverse_port)
{
  if (server.bind())
    return;
  ROS_ERROR("Failed to bind server, the port %d is likely already in use", reverse_port);
  std::exit(-1);
}

bool uploadProgramAndAwaitRobot(URCommander& commander, ReverseProgram& program, URServer& server,
                                const std::atomic<bool>& interrupt)
{
  // A program given up on earlier may have connected back since: its
  // connection must not pass for this program's.
  server.discardPending();

  ROS_INFO("Uploading trajectory program to robot");
  if (!commander.uploadProg(program.current()))
  {
    ROS_ERROR("Program upload failed!");
    return false;
  }

  ROS_DEBUG("Awaiting incoming robot connection");
  // A program that cannot start (the robot stopped meanwhile) never connects
  // back; an interrupted goal must not hold its interrupter for the whole
  // time-out.
  if (!server.accept(&interrupt))
  {
    if (interrupt)
      ROS_DEBUG("Stopped awaiting the robot connection: the trajectory was interrupted");
    else
      ROS_ERROR("Failed to accept incoming robot connection");
    // The program may still be starting: replaced by a stop, it neither
    // lingers on the controller nor connects back to meet the next
    // trajectory's wait.
    commander.stopj(1.0);
    return false;
  }

  ROS_DEBUG("Robot successfully connected");
  return true;
}

void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value)
{
  size_t at = text.find(placeholder);
  if (at != std::string::npos)
    text.replace(at, placeholder.size(), value);
}

std::string fixedText(double value, int decimals)
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}
