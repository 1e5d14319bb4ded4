#include <malloc.h>

#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <ros/xmlrpc_manager.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "quillon/ros_controller.h"
#include "tessera/node_args.h"
#include "tessera/node_settings.h"
#include "tessera/pipeline.h"
#include "tessera/ros/controller_pace.h"
#include "tessera/ros/action_server.h"
#include "tessera/ros/dashboard_service.h"
#include "tessera/ros/diagnostics.h"
#include "tessera/ros/io_service.h"
#include "tessera/ros/lowbandwidth_trajectory_follower.h"
#include "tessera/ros/mb_publisher.h"
#include "tessera/ros/program_stop_debt.h"
#include "tessera/ros/robot_stop_log.h"
#include "tessera/ros/rt_publisher.h"
#include "tessera/ros/motion_status.h"
#include "tessera/ros/service_stopper.h"
#include "tessera/ros/startup_diagnostics.h"
#include "tessera/ros/stream_freshness.h"
#include "tessera/ros/trajectory_follower.h"
#include "tessera/ros/urscript_handler.h"
#include "tessera/ur/arm_bring_up.h"
#include "tessera/ur/commander.h"
#include "tessera/ur/dashboard.h"
#include "tessera/ur/dashboard_client.h"
#include "tessera/ur/factory.h"
#include "tessera/ur/producer.h"
#include "tessera/ur/stream.h"

namespace
{
// An orderly stop: SIGINT (Ctrl-C, roslaunch) or SIGTERM (supervisors). The
// node handles these itself so that its whole shutdown sequence runs, with
// its log lines, before ROS goes down; ROS's own handler would shut ROS down
// (and rosconsole with it) before the event loop even returns.
// The signal may be handled on any of the process's threads (roscpp's and
// boost's as well as main), so the flag is an atomic, not a volatile
// sig_atomic_t, which only orders a handler on the thread that reads it; a
// lock-free atomic may be used in a signal handler.
std::atomic<int> g_stop_signal{ 0 };
static_assert(std::atomic<int>::is_always_lock_free, "the stop signal's flag is set in a signal handler");
// Until the controller has answered, a signal ends start-up through ROS, which every start-up wait watches; from
// then on main ends the event loop itself and shuts down in order.
std::atomic<bool> g_stop_left_to_event_loop{ false };
// Set by main once the event loop has ended, before it stops the pipelines.
std::atomic<bool> g_event_loop_ended{ false };
// A shutdown asked for over ROS's own node interface (rosnode kill, another
// node started under this name): the same orderly stop as a signal.
std::atomic<bool> g_remote_stop{ false };

void onStopSignal(int sig)
{
  g_stop_signal = sig;
  // A second signal ends the process at once.
  std::signal(sig, SIG_DFL);
  if (!g_stop_left_to_event_loop)
    ros::requestShutdown();
}

// XML-RPC thread. Takes the place of roscpp's own handler, which would shut
// ROS down, and rosconsole with it, before the shutdown sequence could run
// and log; its two warn lines are kept.
void onRemoteShutdown(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
{
  if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1 &&
      params[1].getType() == XmlRpc::XmlRpcValue::TypeString)
  {
    const std::string& reason = params[1];
    ROS_WARN("Shutdown request received.");
    ROS_WARN("Reason given for shutdown: [%s]", reason.c_str());
    g_remote_stop = true;
    if (!g_stop_left_to_event_loop)
      ros::requestShutdown();
  }
  result = ros::xmlrpc::responseInt(1, "", 0);
}

bool stopRequested()
{
  return g_stop_signal != 0 || g_remote_stop;
}

bool stopping()
{
  return stopRequested() || g_event_loop_ended || ros::isShuttingDown() || !ros::ok();
}

}  // namespace

class IgnorePipelineStoppedNotifier : public INotifier
{
public:
  void started(std::string name) override
  {
    ROS_INFO("Starting pipeline %s", name.c_str());
  }
  void stopped(std::string name) override
  {
    ROS_INFO("Stopping pipeline %s", name.c_str());
  }
};

// Ends the node when a pipeline stops on its own: the event loop ends, main
// runs its whole shutdown sequence and exits with status 1. A pipeline that
// the orderly shutdown stops is only logged, so Ctrl-C still exits 0.
class ShutdownOnPipelineStoppedNotifier : public INotifier
{
public:
  void started(std::string name) override
  {
    ROS_INFO("Starting pipeline %s", name.c_str());
  }

  // Pipeline threads and the main thread. Both threads of a pipeline may get
  // here at nearly the same time; only the first acts.
  void stopped(std::string name) override
  {
    if (!failed_ && stopping())
    {
      ROS_INFO("Stopping pipeline %s", name.c_str());
      return;
    }
    if (failed_.exchange(true))
      return;
    ROS_INFO("Shutting down on stopped pipeline %s", name.c_str());
  }

  // Any thread.
  bool failed() const
  {
    return failed_;
  }

private:
  std::atomic<bool> failed_{ false };
};

namespace
{
// Says which notifier the pipelines get, and returns it: with
// "~shutdown_on_disconnect" a pipeline that stops on its own ends the node.
INotifier& chooseNotifier(bool shutdown_on_disconnect, ShutdownOnPipelineStoppedNotifier& shutdown,
                          IgnorePipelineStoppedNotifier& ignore)
{
  if (shutdown_on_disconnect)
  {
    ROS_INFO("Notifier: Pipeline disconnect will shutdown the node");
    return shutdown;
  }
  ROS_INFO("Notifier: Pipeline disconnect will be ignored.");
  return ignore;
}

// How trajectories are executed: in ros_control mode by the servo follower
// under the ros_control hardware interface, otherwise by the chosen follower
// under the action server. Exactly one of `controller` and `action_server`
// is set. Declared in this order so that the follower goes last.
struct TrajectoryExecution
{
  std::unique_ptr<ReverseFollower> follower;
  std::unique_ptr<quillon::ROSController> controller;
  std::unique_ptr<ActionServer> action_server;

  // The one that reads the realtime packets and is told of robot state changes.
  IConsumer<RTPacket>* realtimeConsumer() const
  {
    if (controller)
      return controller.get();
    return action_server.get();
  }
  Service* robotStateListener() const
  {
    if (controller)
      return controller.get();
    return action_server.get();
  }
};

// The follower under the action server, as "~use_lowbandwidth_trajectory_follower" asks.
std::unique_ptr<ReverseFollower> chooseActionFollower(const NodeSettings& settings, URCommander& commander,
                                                      const std::string& local_ip, bool version_3)
{
  const ProgArgs& args = settings.args;
  if (args.use_lowbandwidth_trajectory_follower)
  {
    ROS_INFO("Use low bandwidth trajectory follower");
    return std::make_unique<LowBandwidthTrajectoryFollower>(commander, local_ip, args.reverse_port, version_3,
                                                            settings.follower, settings.waypoints);
  }
  ROS_INFO("Use standard trajectory follower");
  return std::make_unique<TrajectoryFollower>(commander, local_ip, args.reverse_port, version_3, settings.follower);
}

TrajectoryExecution makeTrajectoryExecution(NodeSettings& settings, URCommander& commander, const std::string& local_ip,
                                            bool version_3, const StreamFreshness& freshness,
                                            const ControllerPace& pace)
{
  ProgArgs& args = settings.args;
  TrajectoryExecution execution;
  if (args.use_ros_control)
  {
    ROS_INFO("ROS control enabled");
    auto servo_follower = std::make_unique<TrajectoryFollower>(commander, local_ip, args.reverse_port, version_3,
                                                               settings.follower);
    execution.controller = std::make_unique<quillon::ROSController>(commander, *servo_follower, args.joint_names,
                                                                    args.max_vel_change, args.tcp_link);
    execution.follower = std::move(servo_follower);
  }
  else
  {
    ROS_INFO("ActionServer enabled");
    execution.follower = chooseActionFollower(settings, commander, local_ip, version_3);
    execution.action_server = std::make_unique<ActionServer>(*execution.follower, args.joint_names, settings.trajectory,
                                                             freshness, &pace);
  }
  return execution;
}
}  // namespace

int main(int argc, char** argv)
{
  // Whole lines, at once, also when a supervisor sends the output to a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Blocks of a megabyte and more (a large goal's message as roscpp reads
  // it, its translated points) come straight from the system and go back to
  // it when freed. glibc would otherwise raise this threshold once such a
  // block is freed, serve the next one from a thread's heap, and keep that
  // memory for the process for good; the action server gives back the rest
  // of a large goal's memory once it has ended.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  ros::init(argc, argv, "corvid", ros::init_options::NoSigintHandler);
  // Starts ROS's own threads now, not with the first node handle: they are
  // what carries out a shutdown request (a signal, rosnode kill) while
  // start-up still waits for the controller.
  ros::start();
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  ros::XMLRPCManager::instance()->unbind("shutdown");
  ros::XMLRPCManager::instance()->bind("shutdown", onRemoteShutdown);

  // Every setting, read once, before anything connects: a bad value ends
  // start-up at once, with every bad value said, and a value set on the
  // parameter server later changes nothing.
  NodeSettings settings;
  {
    ParamReader params;
    if (!readNodeSettings(settings, params))
      return 1;
  }
  ProgArgs& args = settings.args;
  const DashboardSettings& dashboard_settings = settings.dashboard;

  // Until the controller answers, /diagnostics says what start-up waits for.
  auto startup = std::make_unique<StartupDiagnostics>(args.host);
  switch (awaitRobotAddress(args.host, [&](const std::string& reason) { startup->resolving(reason); }))
  {
    case RobotAddress::Usable:
      break;
    case RobotAddress::Refused:
      return 1;
    case RobotAddress::Stopped:
      startup.reset();
      ros::shutdown();
      return 0;
  }

  // Only a first guess: the followers learn the address again from the
  // realtime connection before they upload a program, each time that
  // connection has been made anew (the controller may have been away now,
  // or this host's address may change later).
  std::string local_ip(getLocalIPAccessibleFromHost(args.host, args.link,
                                                    startup->watcher("this host's address as the controller sees it")));

  URFactory factory(args.host, args.link, startup->watcher("the controller's version message"));
  std::vector<Service*> services;

  g_stop_left_to_event_loop = true;
  if (!ros::ok())
    return 0;

  auto rt_parser = factory.getRTParser();
  URStream rt_stream(args.host, UR_RT_PORT, args.link);
  URProducer<RTPacket> rt_prod(rt_stream, *rt_parser);
  RTPublisher rt_pub(args.prefix, args.base_frame, args.tool_frame, args.use_ros_control, args.joint_names);
  auto rt_commander = factory.getCommander(rt_stream);
  // The controller's speed scaling, which trajectories run at, read before
  // the action server sees the packet that carries it.
  ControllerPace pace;
  SpeedScalingTopic speed_scaling_topic(pace);
  RTPaceReader rt_pace(pace);
  StatePaceReader state_pace(pace);
  std::vector<IConsumer<RTPacket>*> rt_vec{ &rt_pub, &rt_pace };
  // When each stream last delivered, for the action server (and anyone who
  // reports on the streams); its recorders come last in each pipeline.
  StreamFreshness freshness;
  RealtimeFreshnessRecorder rt_freshness(freshness);
  StateFreshnessRecorder state_freshness(freshness);

  // Owned here and declared after the commander and the streams they use, so
  // they go first: the action server's destructor ends its trajectory thread
  // (interrupting a running goal), which must not outlive the commander, the
  // streams or the follower it drives.
  if (settings.args.use_lowbandwidth_trajectory_follower && !settings.args.use_ros_control &&
      !factory.takesVersion3Programs())
  {
    ROS_ERROR("Low Bandwidth Trajectory Follower only works for interface version > 3: this controller runs %s; "
              "set use_lowbandwidth_trajectory_follower false for the servo follower",
              factory.version().c_str());
    return -1;
  }
  // The stop a goal's end leaves owed while the controller is out of reach,
  // paid over the realtime port once it is back. Declared before the action
  // server, whose trajectory thread settles it.
  ProgramStopDebt stop_debt(*rt_commander, settings.follower.servoj.stop_acceleration);
  TrajectoryExecution trajectory = makeTrajectoryExecution(settings, *rt_commander, local_ip,
                                                           factory.takesVersion3Programs(), freshness, pace);
  rt_vec.push_back(trajectory.realtimeConsumer());
  services.push_back(trajectory.robotStateListener());

  URScriptHandler urscript_handler(*rt_commander);
  services.push_back(&urscript_handler);
  rt_vec.push_back(&rt_freshness);
  RobotMonitor robot_monitor(factory.version());
  services.push_back(&robot_monitor);
  // For robot_status: goals taken, and the arm moving, as the goals judge it.
  MotionStatus motion_status(settings.trajectory.stopped_velocity_tolerance,
                             std::chrono::duration_cast<MotionStatus::Clock::duration>(
                                 std::chrono::duration<double>(settings.trajectory.realtime_max_age)));
  services.push_back(&motion_status);
  rt_vec.push_back(&motion_status);

  // Both outlive the pipelines that call them; only the chosen one is used.
  ShutdownOnPipelineStoppedNotifier shutdown_notifier;
  IgnorePipelineStoppedNotifier ignore_notifier;
  INotifier& notifier = chooseNotifier(args.shutdown_on_disconnect, shutdown_notifier, ignore_notifier);

  MultiConsumer<RTPacket> rt_cons(rt_vec);
  Pipeline<RTPacket> rt_pl(rt_prod, rt_cons, "RTPacket", notifier);

  auto state_parser = factory.getStateParser();
  URStream state_stream(args.host, UR_SECONDARY_PORT, args.link);
  URProducer<StatePacket> state_prod(state_stream, *state_parser);
  MBPublisher state_pub(&motion_status);
  ServiceStopper service_stopper(services, settings.activation);
  robot_monitor.watchActivation(service_stopper);
  robot_monitor.watchPace(pace);
  if (trajectory.action_server)
  {
    trajectory.action_server->watchActivation(service_stopper);
    robot_monitor.watchGoals(*trajectory.action_server);
  }
  RobotStopLog stop_log;
  if (trajectory.action_server)
    trajectory.action_server->watchProgramStops(stop_debt);
  std::vector<IConsumer<StatePacket>*> state_vec{ &state_pub, &state_pace, &service_stopper, &robot_monitor,
                                                  &stop_log,  &stop_debt,  &state_freshness };
  MultiConsumer<StatePacket> state_cons(state_vec);
  Pipeline<StatePacket> state_pl(state_prod, state_cons, "StatePacket", notifier);

  ROS_INFO("Starting main loop");

  rt_pl.run();
  state_pl.run();

  auto state_commander = factory.getCommander(state_stream);
  IOService io_service(*state_commander);

  // The dashboard has a connection, a thread and ROS services of its own; a
  // controller without one costs a warning, not the node.
  auto millis = [](double seconds) { return std::chrono::milliseconds(std::llround(seconds * 1000.0)); };
  DashboardClient dashboard_client(args.host, UR_DASHBOARD_PORT, millis(dashboard_settings.answer_timeout));
  Dashboard dashboard(dashboard_client, factory.getDashboardDialect());
  dashboard_client.start();
  DashboardService dashboard_service(dashboard);
  std::unique_ptr<ArmBringUp> bring_up;
  if (dashboard_settings.bring_up)
  {
    bring_up = std::make_unique<ArmBringUp>(dashboard, millis(dashboard_settings.bring_up_timeout));
    bring_up->start();
  }

  if (trajectory.action_server)
    trajectory.action_server->start();

  StreamMonitor rt_monitor("Realtime stream", args.host, UR_RT_PORT, rt_stream, rt_prod, rt_pl, factory.realtimeRate());
  StreamMonitor state_monitor("State stream", args.host, UR_SECONDARY_PORT, state_stream, state_prod, state_pl,
                              factory.stateRate());
  NodeFacts node_facts{ local_ip, args.reverse_port,
                        args.use_ros_control                      ? "ros_control" :
                        args.use_lowbandwidth_trajectory_follower ? "action server, low-bandwidth follower" :
                                                                    "action server, servo follower" };
  std::unique_ptr<TrajectoryMonitor> trajectory_monitor;
  if (trajectory.action_server)
    trajectory_monitor = std::make_unique<TrajectoryMonitor>(
        [server = trajectory.action_server.get()] { return server->status(); }, trajectory.follower.get());
  DiagnosticsPublisher diagnostics(args.host);
  // The node's own statuses take over, the "Node" status among them.
  startup.reset();
  diagnostics.add(rt_monitor);
  diagnostics.add(state_monitor);
  diagnostics.add(robot_monitor);
  if (trajectory_monitor)
    diagnostics.add(*trajectory_monitor);
  // An address not learnt at start-up (the controller was away then) is
  // learnt from the realtime connection that is up now.
  uint64_t address_learnt_on = local_ip.empty() ? 0 : rt_stream.connections();
  diagnostics.add("Node", [&](diagnostic_updater::DiagnosticStatusWrapper& stat) {
    // The followers learn the address anew on every new realtime connection
    // (the host's route to the robot may change), as this does: once per
    // connection, and only while it is up, since getIP logs an error without one.
    const uint64_t connection = rt_stream.connections();
    if (connection != address_learnt_on && rt_stream.getState() == SocketState::Connected)
    {
      const std::string current = rt_stream.getIP();
      if (!current.empty())
      {
        node_facts.local_address = current;
        address_learnt_on = connection;
      }
    }
    reportNode(node_facts, stat);
  });
  diagnostics.start();

  // The ROS event loop: every callback of the node runs here, on the main
  // thread. A stop signal is seen within 10 ms: a goal running at speed
  // begins to stop as soon, not a tenth of a second (0.15 rad at 1.5 rad/s)
  // later.
  ros::CallbackQueue* callbacks = ros::getGlobalCallbackQueue();
  while (ros::ok() && !stopRequested() && !shutdown_notifier.failed())
    callbacks->callAvailable(ros::WallDuration(0.01));

  ROS_INFO("ROS stopping, shutting down pipelines");

  g_event_loop_ended = true;
  // Goals end first, while the robot can still be stopped (the commander's
  // stream and the follower's connection are up) and their clients told:
  // a goal left running would stay active for its client forever.
  if (trajectory.action_server)
    trajectory.action_server->shutdown();
  rt_pl.stop();
  state_pl.stop();

  trajectory.action_server.reset();
  trajectory.controller.reset();

  // A dashboard call or a bring-up in progress ends at once, without its answer.
  dashboard_client.stop();
  bring_up.reset();

  ROS_INFO("Pipelines shutdown complete");

  const int status = shutdown_notifier.failed() ? 1 : 0;
  ros::shutdown();
  return status;
}
