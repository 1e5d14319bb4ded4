/*
 * Turns a version text into numbers and picks the packet layouts and sizes that go with it.
 * parse() fills a ControllerVersion, its layout methods choose an enum value from major and minor
 * alone, and the size functions map that value to bytes. A major other than 1 or 3 falls through
 * to the last layouts, so 5.1 gets the same ones as 3.5.
 */
#include "version.h"

#include <cstdio>
#include <sstream>

namespace tessera_sim
{
bool ControllerVersion::parse(const std::string& text, ControllerVersion& out)
{
  unsigned major = 0, minor = 0, build = 0;
  int bugfix = 0;
  char trailing = 0;
  int n = std::sscanf(text.c_str(), "%u.%u.%d.%u%c", &major, &minor, &bugfix, &build, &trailing);
  // A fifth conversion means text after the fourth number. The range is checked before the casts
  // to uint8_t below, which would turn 259 into 3.
  if (n < 2 || n > 4 || major > 255 || minor > 255 || (major == 0 && minor == 0))
    return false;
  // sscanf stops at the first character it cannot use; refuse "3.5x".
  std::ostringstream canonical;
  canonical << major << "." << minor;
  if (n >= 3)
    canonical << "." << bugfix;
  if (n == 4)
    canonical << "." << build;
  // Writing the numbers back and comparing also refuses "03.5" and "3.5.", which sscanf accepts.
  if (canonical.str() != text)
    return false;
  out.major = static_cast<uint8_t>(major);
  out.minor = static_cast<uint8_t>(minor);
  out.bugfix = n >= 3 ? bugfix : 0;
  out.build = n == 4 ? build : 0;
  return true;
}

std::string ControllerVersion::text() const
{
  std::ostringstream s;
  s << unsigned(major) << "." << unsigned(minor) << "." << bugfix << "." << build;
  return s.str();
}

RealtimeLayout ControllerVersion::realtimeLayout() const
{
  if (major == 1)
    return minor <= 7 ? RealtimeLayout::V1_6__7 : RealtimeLayout::V1_8;
  if (major == 3)
  {
    if (minor <= 1)
      return RealtimeLayout::V3_0__1;
    if (minor <= 4)
      return RealtimeLayout::V3_2__3;
  }
  return RealtimeLayout::V3_5__5_1;
}

// The boundaries differ between the packets: 3.2 has the V3_2__3 realtime layout but V3_0__1 here
// and for the masterboard.
RobotModeLayout ControllerVersion::robotModeLayout() const
{
  if (major == 1)
    return RobotModeLayout::V1_X;
  if (major == 3)
  {
    if (minor <= 2)
      return RobotModeLayout::V3_0__1;
    if (minor <= 4)
      return RobotModeLayout::V3_2;
  }
  return RobotModeLayout::V3_5;
}

MasterBoardLayout ControllerVersion::masterBoardLayout() const
{
  if (major == 1)
    return MasterBoardLayout::V1_X;
  if (major == 3 && minor <= 2)
    return MasterBoardLayout::V3_0__1;
  return MasterBoardLayout::V3_2;
}

size_t realtimePacketSize(RealtimeLayout layout)
{
  switch (layout)
  {
    case RealtimeLayout::V1_6__7:
      return 764;
    case RealtimeLayout::V1_8:
      return 812;
    case RealtimeLayout::V3_0__1:
      return 1044;
    case RealtimeLayout::V3_2__3:
      return 1060;
    case RealtimeLayout::V3_5__5_1:
      return 1108;
  }
  return 0;
}

size_t robotModeSize(RobotModeLayout layout)
{
  switch (layout)
  {
    case RobotModeLayout::V1_X:
      return 29;
    case RobotModeLayout::V3_0__1:
      return 38;
    case RobotModeLayout::V3_2:
      return 46;
    case RobotModeLayout::V3_5:
      return 47;
  }
  return 0;
}

size_t masterBoardSize(MasterBoardLayout layout, bool euromap)
{
  switch (layout)
  {
    case MasterBoardLayout::V1_X:
      return euromap ? 76 : 64;
    case MasterBoardLayout::V3_0__1:
      return euromap ? 88 : 72;
    case MasterBoardLayout::V3_2:
      return euromap ? 90 : 74;
  }
  return 0;
}
}  // namespace tessera_sim
