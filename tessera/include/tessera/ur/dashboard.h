#pragma once

#include <string>

#include "tessera/ur/dashboard_client.h"
#include "tessera/ur/dashboard_commands.h"

// The outcome of one dashboard command.
struct DashboardResult
{
  // True only when the controller's answer says it did what was asked.
  bool success = false;
  // Whether the command left this host (it may have, when no answer came).
  bool sent = false;
  // The controller's answer line; empty when none came.
  std::string answer;
  // What happened, in words: the answer itself, or why there is none.
  std::string message;
};

// Dashboard commands as this controller's generation offers them: a command
// it lacks, or a line that is not one command, is refused here and never
// sent; every other one goes to the server and is judged by its answer.
class Dashboard
{
public:
  Dashboard(DashboardClient& client, const DashboardDialect& dialect);

  // Any thread; returns within the client's answer time-out.
  // `command` with an argument after a space when it takes one ("load",
  // "prog.urp"); the argument must not turn it into another command.
  DashboardResult run(const DashboardCommand& command, const std::string& argument = "");
  // A whole command line, known to this node or not. A command this node
  // does not know succeeds when the controller answered without one of its
  // general refusals.
  DashboardResult runLine(const std::string& line);

  const DashboardDialect& dialect() const
  {
    return dialect_;
  }
  DashboardClient& client()
  {
    return client_;
  }

private:
  // False with `why` when `line` cannot go out as one command line.
  static bool sendable(const std::string& line, std::string& why);
  DashboardResult send(const std::string& line, const DashboardCommand* command);

  DashboardClient& client_;
  const DashboardDialect dialect_;
};
