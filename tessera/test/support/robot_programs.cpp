/*
 * Reads robot program files from the directory that TESSERA_RESOURCES names at build time and
 * fills in their {{NAME}} placeholders. servoProgram joins the two steps and derives the grace and
 * silence values from the servoj time in its arguments. An unreadable or empty file is recorded as
 * a test failure, and the text read so far is still returned.
 */
#include "robot_programs.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tessera_test
{
std::string robotProgramFile(const std::string& name)
{
  const std::string path = std::string(TESSERA_RESOURCES) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || text.str().empty())
    ADD_FAILURE() << "cannot read the robot program " << path;
  return text.str();
}

std::string filledIn(std::string text, const std::map<std::string, std::string>& values)
{
  for (const auto& v : values)
  {
    const std::string placeholder = "{{" + v.first + "}}";
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // is not expanded again.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + v.second.size()))
      text.replace(at, placeholder.size(), v.second);
  }
  return text;
}

std::string servoProgram(const std::string& host, int port, const std::string& servoj_args)
{
  // The node's grace of 24 ms without a setpoint, in servoj periods.
  // (8 ms where the arguments name no time, as in a test of what is refused)
  const size_t time = servoj_args.find("t=");
  const double servoj_time = time == std::string::npos ? 0.008 : std::stod(servoj_args.substr(time + 2));
  // At t=0.0080 this gives 3 periods, at t=0.002 it gives 12; a period too long for the division
  // to round to 1 still gets one.
  const int grace = std::max(1, static_cast<int>(std::lround(0.024 / servoj_time)));
  // SETPOINT_SILENCE is one period longer than the grace: (3 + 1) * 0.008 s gives "32 ms".
  return filledIn(robotProgramFile("servo_program.script"),
                  { { "JOINT_STATE_REPLACE", "1000000" },
                    { "SERVO_J_REPLACE", servoj_args },
                    { "SERVER_IP_REPLACE", host },
                    { "SERVER_PORT_REPLACE", std::to_string(port) },
                    { "STOP_ACCELERATION", "6.0000" },
                    { "SETPOINT_GRACE_PERIODS", std::to_string(grace) },
                    { "SETPOINT_SILENCE", std::to_string(std::lround((grace + 1) * servoj_time * 1000)) + " ms" } });
}
}  // namespace tessera_test
