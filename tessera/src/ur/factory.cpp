#include "tessera/ur/factory.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <ros/console.h>
#include <ros/init.h>

#include "tessera/ur/producer.h"
#include "tessera/ur/ros_shutdown.h"
#include "tessera/ur/rt_parser.h"
#include "tessera/ur/state_parser.h"

namespace
{
[[noreturn]] void endProcess(int status)
{
  // rosconsole writes through stdio; nothing of the last line may be lost.
  std::fflush(nullptr);
  std::exit(status);
}

[[noreturn]] void noVersion()
{
  ROS_FATAL("No version message received, init failed!");
  endProcess(1);
}

// Watches the wait for the version from a thread of its own. It says what
// start-up waits for when the version is slow to come (first after 5 s, then
// at growing intervals), and stops the producer when ROS shuts down: the
// producer notices a shutdown by itself while it pauses between attempts, but
// not while it is blocked reading from a controller that accepted the
// connection and sends nothing; stopping it from here disconnects the
// stream, which ends that read too.
class VersionWait
{
public:
  VersionWait(IProducer<MessagePacket>& producer, const URStream& stream)
    : thread_([this, &producer, &stream] {
      const auto start = std::chrono::steady_clock::now();
      auto notice = FIRST_NOTICE;
      std::unique_lock<std::mutex> lock(mutex_);
      while (!done_)
      {
        if (rosShuttingDown())
        {
          producer.stopProducer();
          return;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= notice)
        {
          ROS_WARN("Still waiting for the controller's version message on %s:%d after %.0f s (%s); trying on "
                   "until it comes",
                   stream.host().c_str(), stream.port(), std::chrono::duration<double>(waited).count(),
                   stream.getState() == SocketState::Connected ? "connected, nothing received yet" : "not connected");
          notice = std::min(notice * 2, LAST_NOTICE_INTERVAL + notice);
        }
        cv_.wait_for(lock, std::chrono::milliseconds(50));
      }
    })
  {
  }

  ~VersionWait()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

private:
  static constexpr std::chrono::seconds FIRST_NOTICE{ 5 };
  static constexpr std::chrono::seconds LAST_NOTICE_INTERVAL{ 60 };

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};
}  // namespace

URFactory::URFactory(const std::string& host, LinkTimeouts timeouts, const StreamWatch& watch)
  : stream_(host, UR_PRIMARY_PORT, timeouts)
{
  URProducer<MessagePacket> producer(stream_, parser_);
  std::vector<std::unique_ptr<MessagePacket>> results;

  bool ok;
  {
    if (watch)
      watch(&stream_);
    VersionWait wait(producer, stream_);
    producer.setupProducer();
    ok = producer.tryGet(results);
  }
  if (watch)
    watch(nullptr);

  if (!ok && rosShuttingDown())
  {
    // Ctrl-C while the controller was away: an orderly end, not a failure.
    ROS_INFO("ROS shut down before the controller's version was known");
    // The shutdown runs on a ROS thread; exiting while it still holds its
    // locks aborts in the static destructors. ros::shutdown returns only once
    // that shutdown has finished.
    ros::shutdown();
    endProcess(0);
  }
  if (!ok || results.empty())
    noVersion();

  for (auto& packet : results)
    packet->consumeWith(*this);

  if (major_version_ == 0 && minor_version_ == 0)
    noVersion();

  producer.teardownProducer();
}

bool URFactory::consume(VersionMessage& vm)
{
  ROS_INFO("Got VersionMessage:");
  ROS_INFO("project name: %s", vm.project_name.c_str());
  ROS_INFO("version: %u.%u.%d", vm.major_version, vm.minor_version, vm.svn_version);
  ROS_INFO("build date: %s", vm.build_date.c_str());

  major_version_ = vm.major_version;
  minor_version_ = vm.minor_version;
  return true;
}

bool URFactory::isVersion3()
{
  return major_version_ == 3;
}

bool URFactory::takesVersion3Programs() const
{
  return major_version_ >= 3;
}

std::string URFactory::version() const
{
  return std::to_string(major_version_) + "." + std::to_string(minor_version_);
}

double URFactory::realtimeRate() const
{
  return major_version_ >= 5 ? 500.0 : 125.0;
}

double URFactory::stateRate() const
{
  return STATE_MESSAGES_PER_SECOND;
}

// The three choices are made independently, and their boundaries differ: 3.2
// has the 3.2 realtime layout but still the 3.0 state layouts, and 3.0 to 3.2
// share one commander.

std::unique_ptr<URParser<RTPacket>> URFactory::getRTParser()
{
  if (major_version_ == 1)
  {
    if (minor_version_ <= 7)
      return std::make_unique<URRTStateParser<RTState_V1_6__7>>();
    return std::make_unique<URRTStateParser<RTState_V1_8>>();
  }
  if (major_version_ == 3)
  {
    if (minor_version_ <= 1)
      return std::make_unique<URRTStateParser<RTState_V3_0__1>>();
    if (minor_version_ <= 4)
      return std::make_unique<URRTStateParser<RTState_V3_2__3>>();
  }
  return std::make_unique<URRTStateParser<RTState_V3_5__5_1>>();
}

std::unique_ptr<URParser<StatePacket>> URFactory::getStateParser()
{
  if (major_version_ == 1)
    return std::make_unique<URStateParser<RobotModeData_V1_X, MasterBoardData_V1_X>>();
  if (major_version_ == 3)
  {
    if (minor_version_ <= 2)
      return std::make_unique<URStateParser<RobotModeData_V3_0__1, MasterBoardData_V3_0__1>>();
    if (minor_version_ <= 4)
      return std::make_unique<URStateParser<RobotModeData_V3_2, MasterBoardData_V3_2>>();
  }
  return std::make_unique<URStateParser<RobotModeData_V3_5, MasterBoardData_V3_2>>();
}

std::unique_ptr<URCommander> URFactory::getCommander(URStream& stream)
{
  if (major_version_ == 1)
    return std::make_unique<URCommander_V1_X>(stream);
  if (minor_version_ <= 2)
    return std::make_unique<URCommander_V3_1__2>(stream, major_version_);
  return std::make_unique<URCommander_V3_3>(stream, major_version_);
}

DashboardDialect URFactory::getDashboardDialect() const
{
  return DashboardDialect(major_version_, minor_version_);
}
