#include "robot_programs.h"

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
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + v.second.size()))
      text.replace(at, placeholder.size(), v.second);
  }
  return text;
}

std::string servoProgram(const std::string& host, int port, const std::string& servoj_args)
{
  return filledIn(robotProgramFile("servo_program.script"), { { "JOINT_STATE_REPLACE", "1000000" },
                                                              { "SERVO_J_REPLACE", servoj_args },
                                                              { "SERVER_IP_REPLACE", host },
                                                              { "SERVER_PORT_REPLACE", std::to_string(port) },
                                                              { "STOP_ACCELERATION", "6.0000" } });
}
}  // namespace tessera_test
