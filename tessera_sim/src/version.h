#pragma once

#include <cstdint>
#include <string>

namespace tessera_sim
{
// Realtime packet layouts, named by the controller versions that send them.
enum class RealtimeLayout
{
  V1_6__7,   // 764 bytes
  V1_8,      // 812 bytes
  V3_0__1,   // 1044 bytes
  V3_2__3,   // 1060 bytes
  V3_5__5_1  // 1108 bytes
};

// Layouts of the robot mode data and masterboard data sub-packages.
enum class RobotModeLayout
{
  V1_X,     // 29 bytes
  V3_0__1,  // 38 bytes
  V3_2,     // 46 bytes
  V3_5      // 47 bytes
};
enum class MasterBoardLayout
{
  V1_X,     // 64 bytes, 76 with the Euromap 67 block
  V3_0__1,  // 72 / 88 bytes
  V3_2      // 74 / 90 bytes
};

// The controller software version the simulator reports, and the layouts a
// controller of that version sends.
struct ControllerVersion
{
  uint8_t major = 3;
  uint8_t minor = 5;
  int32_t bugfix = 0;
  uint32_t build = 0;

  // "3.5", "3.5.4" or "3.5.4.10845". False for anything else, or for 0.0.
  static bool parse(const std::string& text, ControllerVersion& out);
  std::string text() const;

  bool isV1() const
  {
    return major == 1;
  }
  RealtimeLayout realtimeLayout() const;
  RobotModeLayout robotModeLayout() const;
  MasterBoardLayout masterBoardLayout() const;
};

size_t realtimePacketSize(RealtimeLayout layout);
size_t robotModeSize(RobotModeLayout layout);
size_t masterBoardSize(MasterBoardLayout layout, bool euromap);
}  // namespace tessera_sim
