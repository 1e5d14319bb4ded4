/*
 * Loads one text file from the package's resources folder in a single pass and returns its bytes
 * unchanged, placeholders included.
 */
#include "robot_program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <ros/console.h>
#include <ros/package.h>

std::string readRobotProgram(const std::string& file_name)
{
  const std::string package = ros::package::getPath("tessera");
  if (package.empty())
  {
    ROS_FATAL("Cannot find the robot program %s: the package tessera is not on ROS_PACKAGE_PATH (source the "
              "workspace's setup.bash)",
              file_name.c_str());
    std::exit(1);
  }
  const std::string path = package + "/resources/" + file_name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Opening or reading can fail on `in`, while an empty file leaves `in` good: the text is tested
  // as well.
  if (!in || text.str().empty())
  {
    ROS_FATAL("Cannot read the robot program %s: %s", path.c_str(), in ? "the file is empty" : std::strerror(errno));
    std::exit(1);
  }
  return text.str();
}
