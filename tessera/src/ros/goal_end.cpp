/*
 * Turns the reason a goal ended into what the client and the log get to see: result code, text,
 * log line and final state of the goal handle. A constant table with one row per reason holds the
 * fixed part, and the GoalEnd carries the detail of the case. An end may first pass through
 * withStreamTrouble, which adds what the stream suffered; endGoal then builds the result from row
 * and detail, logs, and closes the handle according to whether the goal was running.
 */
#include "goal_end.h"

#include <array>

#include "texts.h"

#include "tessera/ros/action_server.h"

namespace
{
using Result = control_msgs::FollowJointTrajectoryResult;
using Level = ros::console::levels::Level;
using R = GoalEndReason;
using O = GoalOutcome;

constexpr int32_t OTHER_FAILURE = ActionServer::OTHER_FAILURE;

// In the order of GoalEndReason.
// clang-format off
constexpr std::array<GoalEndRow, 14> ROWS = { {
  // reason            code                             text                                          a goal that ran: ends so, and logs
  { R::RobotNotReady,  OTHER_FAILURE,                   nullptr,                                      O::Aborted,   Level::Warn,  "Goal aborted:" },
  { R::InvalidJoints,  Result::INVALID_JOINTS,          nullptr,                                      O::Aborted,   Level::Warn,  "Goal aborted:" },
  { R::InvalidGoal,    Result::INVALID_GOAL,            nullptr,                                      O::Aborted,   Level::Warn,  "Goal aborted:" },
  { R::Replaced,       Result::INVALID_GOAL,            "Received another trajectory",                O::Cancelled, Level::Info,  "Trajectory replaced" },
  { R::Cancelled,      OTHER_FAILURE,                   "Goal cancelled by client",                   O::Cancelled, Level::Info,  "Trajectory interrupted" },
  { R::Stale,          OTHER_FAILURE,                   nullptr,                                      O::Aborted,   Level::Warn,  "Goal aborted:" },
  { R::ShuttingDown,   OTHER_FAILURE,                   "The node is shutting down",                  O::Aborted,   Level::Info,  "Trajectory interrupted" },
  { R::Succeeded,      Result::SUCCESSFUL,              nullptr,                                      O::Succeeded, Level::Info,  "Trajectory executed successfully" },
  { R::SafetyStop,     OTHER_FAILURE,                   "Robot safety stop",                          O::Aborted,   Level::Warn,  "Trajectory interrupted:", true },
  { R::NotStarted,     OTHER_FAILURE,                   "Robot connection could not be established",  O::Aborted,   Level::Error, "Failed to start trajectory follower!" },
  { R::ConnectionLost, OTHER_FAILURE,                   "Connection to robot was lost",               O::Aborted,   Level::Info,  "Trajectory failed", true },
  { R::ProgramEnded,   OTHER_FAILURE,                   nullptr,                                      O::Aborted,   Level::Warn,  "Trajectory failed:" },
  { R::PathTolerance,  Result::PATH_TOLERANCE_VIOLATED, nullptr,                                      O::Aborted,   Level::Warn,  "Goal aborted:" },
  { R::GoalTolerance,  Result::GOAL_TOLERANCE_VIOLATED, nullptr,                                      O::Aborted,   Level::Warn,  "Goal aborted:" },
} };
// clang-format on

constexpr bool rowsInOrder()
{
  // Evaluated by the static_assert below, so a row in the wrong place stops the build. It compares
  // the rows with their positions only: a reason added to the enum needs its row and a larger
  // array as well.
  for (size_t i = 0; i < ROWS.size(); ++i)
    if (static_cast<size_t>(ROWS[i].reason) != i)
      return false;
  return true;
}
// A row out of place would give a goal another reason's code and text.
static_assert(rowsInOrder(), "one row per GoalEndReason, in its order");

std::string lineOf(const GoalEndRow& row, const GoalEnd& end, const std::string& text)
{
  std::string line = row.line;
  // A trailing colon in the row's line asks for the text to follow, as in "Trajectory interrupted:
  // Robot safety stop". A line without one, such as "Trajectory replaced", is logged as it stands.
  if (line.empty() || line.back() != ':')
    return line;
  line += " " + text;
  // Brackets are for a detail that `text` does not hold yet. Without a fixed row.text, `text` is
  // the detail itself, and with text_names_detail resultOf has already appended it; either way it
  // would appear twice.
  if (row.text && !row.text_names_detail && !end.detail.empty())
    line += " (" + end.detail + ")";
  return line;
}
}  // namespace

const GoalEndRow& rowOf(GoalEndReason reason)
{
  // Indexes without a bounds check, which rests on the table having a row for each reason.
  return ROWS[static_cast<size_t>(reason)];
}

std::string troubleText(const StreamTrouble& trouble)
{
  std::string text;
  if (trouble.target_stalled.count() > 0)
    text = "the controller's target stalled or braked for " + fixedText(trouble.target_stalled.count() / 1e9, 3) +
           " s mid-path";
  // Counters count only when the link could be read. A backed-up link is reported even with 0
  // retransmissions, and the separator appears only after a stall text.
  if (trouble.link_known && (trouble.link.retransmissions > 0 || trouble.link.backed_up))
    text += (text.empty() ? "" : "; ") + std::to_string(trouble.link.retransmissions) +
            " TCP retransmissions to the robot, up to " + std::to_string(trouble.link.most_unacknowledged_bytes) +
            " bytes unacknowledged";
  return text;
}

GoalEnd withStreamTrouble(GoalEnd end, const StreamTrouble& trouble)
{
  // An empty text means there was no trouble, and the end goes back untouched.
  const std::string text = troubleText(trouble);
  if (text.empty())
    return end;
  switch (end.reason)
  {
    case R::Succeeded:
      // Arrived and at rest, as the robot's own data showed; the stream
      // that took it there did not keep up all the way, and that is said.
      end.detail = "Trajectory executed through a degraded stream: " + text;
      break;
    // Here the trouble may help explain the failure, so it is added after the existing detail
    // instead of replacing it. Other reasons, such as a cancel, keep their detail unchanged.
    case R::ConnectionLost:
    case R::ProgramEnded:
    case R::Stale:
      end.detail += (end.detail.empty() ? "" : "; ") + text;
      break;
    default:
      break;
  }
  return end;
}

Result resultOf(const GoalEnd& end)
{
  const GoalEndRow& row = rowOf(end.reason);
  Result res;
  res.error_code = row.code;
  // Without a fixed text the detail is the whole message. With one, the detail follows only if the
  // row says so: ConnectionLost with detail "x" gives "Connection to robot was lost: x", while
  // Replaced leaves its detail out.
  res.error_string = row.text ? row.text : end.detail;
  if (row.text_names_detail && !end.detail.empty())
    res.error_string += ": " + end.detail;
  return res;
}

// `running` must match the handle's state, since actionlib takes a rejection only for a goal not
// yet accepted and an abort only for an accepted one. The row's outcome and log line apply to
// running goals alone; a waiting one ends cancelled or rejected.
GoalOutcome endGoal(GoalHandle& gh, const GoalEnd& end, bool running)
{
  const GoalEndRow& row = rowOf(end.reason);
  const Result res = resultOf(end);
  if (!running)
  {
    if (end.reason == GoalEndReason::Cancelled)
    {
      gh.setCanceled(res);
      return GoalOutcome::Cancelled;
    }
    // Superseded while it waited: no fault of the goal's, and a stream of
    // goals supersedes one for each message; the caller says it once.
    if (end.reason != GoalEndReason::Replaced)
      ROS_WARN("Goal error: %s", res.error_string.c_str());
    gh.setRejected(res, res.error_string);
    return GoalOutcome::Rejected;
  }

  // Passed through "%s" because the text can contain names the client sent, and a percent sign in
  // one would be read as a format.
  ROS_LOG(row.level, ROSCONSOLE_DEFAULT_NAME, "%s", lineOf(row, end, res.error_string).c_str());
  switch (row.while_running)
  {
    case GoalOutcome::Succeeded:
      gh.setSucceeded(res);
      break;
    case GoalOutcome::Cancelled:
      gh.setCanceled(res, res.error_string);
      break;
    case GoalOutcome::Aborted:
    // A goal that was accepted can no longer be rejected, so both outcomes abort it.
    case GoalOutcome::Rejected:
      gh.setAborted(res, res.error_string);
      break;
  }
  return row.while_running;
}
