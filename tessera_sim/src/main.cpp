// tessera_sim: a stand-in for a Universal Robots controller on a loopback
// address, for the corvid node's users and tests.

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.h"
#include "realtime.h"
#include "record.h"
#include "simulator.h"

namespace
{
const char* kUsage = "usage: tessera_sim [options]\n"
                     "  --address A          IPv4 address to serve on (default 127.0.0.1)\n"
                     "  --version V          controller version, e.g. 1.7, 1.8, 3.0, 3.2, 3.3, 3.5, 5.1 (default 3.5)\n"
                     "  --rt-hz N            realtime packets per second on 30003 (default 125)\n"
                     "  --state-hz N         state messages per second on 30001/30002 (default 10)\n"
                     "  --control-port P     control socket port on the same address (default 30100)\n"
                     "  --reverse-from A     robot programs connect back from IPv4 address A (default: --address)\n"
                     "  --joints a,b,c,d,e,f initial joint positions (rad)\n"
                     "  --actual-offset X    actual minus commanded position of joint j is X*(j+1) (default 1e-5)\n"
                     "  --euromap            report a Euromap 67 interface\n"
                     "  --primary-first text send a text message before the version on 30001\n"
                     "  --ignore-programs    record uploaded programs but never run them\n"
                     "  --estop, --pstop     start emergency or protective stopped\n"
                     "  --robot-mode N, --control-mode N\n"
                     "  --powered-off        start with the arm powered off (dashboard: power on, brake release)\n"
                     "  --no-dashboard       the dashboard port 29999 is closed, as on a controller without one\n"
                     "  --tag-realtime       realtime packets carry their sequence number 1, 2, ... as the\n"
                     "                       last joint's actual current; each write is recorded (realtime-writes)\n"
                     "  --quiet              no log lines besides the ready line\n"
                     "  --no-realtime        do not ask for real-time scheduling of the periodic threads\n"
                     "Arguments of the form name:=value (ROS remappings, __name, __log) are ignored.\n";

// sscanf returns how many numbers it converted, so "0,0,0,0,0" gives 5 and is refused. On failure
// q may already be partly overwritten, which does no harm here because the caller then exits.
bool parseJoints(const std::string& text, tessera_sim::Joints& q)
{
  return std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf", &q[0], &q[1], &q[2], &q[3], &q[4], &q[5]) == 6;
}

// Status 2 marks bad arguments, as opposed to 1 for a simulator that failed to start.
int usageError(const std::string& what)
{
  std::fprintf(stderr, "tessera_sim: %s\n%s", what.c_str(), kUsage);
  return 2;
}
}  // namespace

// The order matters: arguments first, then the signal mask, then the simulator with its threads,
// and last the wait for a signal.
int main(int argc, char** argv)
{
  using namespace tessera_sim;
  Options o;
  bool quiet = false;
  for (int i = 1; i < argc; ++i)
  {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it. At the end of the list it
    // returns false and the chain falls through to the final usage error, as with a trailing
    // "--address". It stands after && so that nothing is consumed unless the option's name
    // matched.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc)
        return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    // Tested before the options, so such an argument is skipped wherever an option could stand.
    // One that follows an option as its value is not seen here, since value() has already consumed
    // it.
    if (a.find(":=") != std::string::npos)
      continue;  // roslaunch adds __name:=... and __log:=...
    if (a == "--help" || a == "-h")
    {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--address" && value(v))
      o.address = v;
    else if (a == "--version" && value(v))
    {
      if (!ControllerVersion::parse(v, o.version))
        return usageError("not a controller version: " + v);
    }
    else if ((a == "--rt-hz" || a == "--state-hz") && value(v))
    {
      // atof returns 0 for text that is no number, so the lower bound also refuses "abc".
      double hz = std::atof(v.c_str());
      if (hz <= 0 || hz > 10000)
        return usageError("not a rate: " + v);
      (a == "--rt-hz" ? o.rt_hz : o.state_hz) = hz;
    }
    else if (a == "--reverse-from" && value(v))
    {
      in_addr parsed;
      // inet_pton takes only a numeric dotted address, so host names are refused here. The parsed
      // form is just for the check; the text is what is kept.
      if (inet_pton(AF_INET, v.c_str(), &parsed) != 1)
        return usageError("--reverse-from needs an IPv4 address: " + v);
      o.reverse_from = v;
    }
    else if (a == "--control-port" && value(v))
      o.control_port = std::atoi(v.c_str());
    else if (a == "--joints" && value(v))
    {
      if (!parseJoints(v, o.joints))
        return usageError("--joints needs six comma-separated numbers: " + v);
    }
    else if (a == "--actual-offset" && value(v))
      o.actual_offset = std::atof(v.c_str());
    else if (a == "--euromap")
      o.euromap = true;
    else if (a == "--primary-first" && value(v) && (v == "text" || v == "version"))
      o.primary_text_first = v == "text";
    else if (a == "--ignore-programs")
      o.ignore_programs = true;
    else if (a == "--estop")
      o.emergency_stop = true;
    else if (a == "--pstop")
      o.protective_stop = true;
    else if (a == "--robot-mode" && value(v))
      o.robot_mode = std::atoi(v.c_str());
    else if (a == "--powered-off")
      o.powered_off = true;
    else if (a == "--no-dashboard")
      o.dashboard = false;
    else if (a == "--control-mode" && value(v))
      o.control_mode = std::atoi(v.c_str());
    else if (a == "--tag-realtime")
      o.tag_realtime = true;
    else if (a == "--quiet")
      quiet = true;
    else if (a == "--no-realtime")
      disableRealtime();
    else
      return usageError("unknown or incomplete argument: " + a);
  }

  // Signals are taken by sigwait on this thread only; every thread started
  // from here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // sigwait needs the signals blocked: otherwise SIGINT or SIGTERM would end the process by
  // default action, and sim.stop() would not run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a connection the peer has closed then fails with an error instead of ending the
  // whole process.
  signal(SIGPIPE, SIG_IGN);

  // Set before the simulator exists, so that lines logged during its construction and start are
  // covered too.
  setQuiet(quiet);
  Simulator sim(o);
  std::string error;
  if (!sim.start(error))
  {
    // Goes to stderr directly, so the reason is shown with --quiet as well.
    std::fprintf(stderr, "tessera_sim: %s\n", error.c_str());
    return 1;
  }
  // Printed directly and not through logLine, so it appears with --quiet too. It comes only after
  // a successful start, so a parent process can wait for it before connecting.
  std::printf(
      "tessera_sim ready: controller %s on %s, ports 30001 30002 30003, dashboard %s, control %d, realtime %g Hz\n",
      o.version.text().c_str(), o.address.c_str(), o.dashboard ? "29999" : "closed", o.control_port, o.rt_hz);
  // Stdout is usually fully buffered when it is a pipe, and the line would then sit in the buffer
  // while this thread waits below.
  std::fflush(stdout);

  int sig = 0;
  // A signal that arrived during the start has stayed pending and is taken here at once. Only the
  // two signals in the set can come back, so the log line below needs to tell just those apart.
  sigwait(&signals, &sig);
  logLine(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
  sim.stop();
  return 0;
}
