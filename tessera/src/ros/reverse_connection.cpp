#include "reverse_connection.h"

#include <arpa/inet.h>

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
const std::string PEERS_PARAM = "~reverse_connection_peers";
const std::string TIMEOUT_PARAM = "~reverse_connection_timeout";

bool isIPv4Address(const std::string& text)
{
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Main thread, at start-up, before the server is bound.
void configureReverseConnection(URServer& server, const ReverseConnectionSettings& settings)
{
  if (!settings.robot_host.empty())
    server.setRobotHost(settings.robot_host);
  else if (!ParamReader::has(ROBOT_HOST_PARAM))
    ROS_WARN("%s is not set: reverse connections are accepted from any peer", ROBOT_HOST_PARAM.c_str());
  server.setAllowedPeers(settings.peers);
  // A day at most: the millisecond count cannot overflow.
  server.setAcceptTimeout(std::chrono::milliseconds(std::max(1LL, std::llround(settings.timeout * 1000.0))));
  server.setLinkTimeout(settings.link_timeout);
}

ServojSettings readServojSettingsAlone()
{
  ParamReader params;
  return readServojSettings(params);
}
}  // namespace

ReverseConnectionSettings readReverseConnectionSettings(ParamReader& params)
{
  ReverseConnectionSettings settings;
  params.get(ROBOT_HOST_PARAM, settings.robot_host, robotAddress());
  params.get(PEERS_PARAM, settings.peers,
             listOf("a list of IPv4 addresses, such as [\"172.17.0.1\"]",
                    Allowed<std::string>{ "an IPv4 address", isIPv4Address }));
  params.get(TIMEOUT_PARAM, settings.timeout, timeoutSeconds());
  LinkTimeouts link;
  readLinkTimeouts(params, link);
  settings.link_timeout = link.receive;
  return settings;
}

Allowed<double> servojTime()
{
  return numberFrom(0.002, 0.1, "s");
}

Allowed<double> programStep()
{
  return numberFrom(0.0001, 0.1, "s");
}

ServojSettings readServojSettings(ParamReader& params)
{
  ServojSettings settings;
  params.get("~servoj_time", settings.time, servojTime());
  // The controller's own ranges for these two arguments.
  params.get("~servoj_lookahead_time", settings.lookahead_time, numberFrom(0.03, 0.2, "s"));
  params.get("~servoj_gain", settings.gain, numberFrom(100, 2000));
  return settings;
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

ReverseFollower::ReverseFollower(URCommander& commander, int reverse_port)
  : reverse_port_(reverse_port)
  , servoj_(readServojSettingsAlone())
  , commander_(commander)
  , server_(reverse_port)
  , program_(commander.stream())
{
}

void ReverseFollower::readParameters(ParamReader& params)
{
  readServojSettings(params);
  readReverseConnectionSettings(params);
}

void ReverseFollower::listen(std::string program, std::string placeholder, std::string reverse_ip)
{
  program_.setProgram(std::move(program), std::move(placeholder), std::move(reverse_ip));

  ParamReader params;
  configureReverseConnection(server_, readReverseConnectionSettings(params));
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
    commander_.stopj(1.0);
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
