#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessera/bin_parser.h"
#include "tessera/ur/layout.h"
#include "tessera/ur/state.h"

// Robot mode data: the ROBOT_MODE_DATA sub-package of a state message, in the
// layout of each controller generation. The mode bytes are stored as they
// arrive, also when they match no enumerator.
//
// Each class's Wire is the layout it extends followed by its own Fields, so a
// body is checked against the window once and then decoded field by field at
// fixed offsets. parseWith is defined here, where the state parser sees it:
// the parser calls it on the class it made, without a virtual call, and the
// compiler inlines the whole decode into the parser's loop.

enum class robot_mode_V1_X : uint8_t
{
  ROBOT_RUNNING_MODE = 0,
  ROBOT_FREEDRIVE_MODE = 1,
  ROBOT_READY_MODE = 2,
  ROBOT_INITIALIZING_MODE = 3,
  ROBOT_SECURITY_STOPPED_MODE = 4,
  ROBOT_EMERGENCY_STOPPED_MODE = 5,
  ROBOT_FATAL_ERROR_MODE = 6,
  ROBOT_NO_POWER_MODE = 7,
  ROBOT_NOT_CONNECTED_MODE = 8,
  ROBOT_SHUTDOWN_MODE = 9,
  ROBOT_SAFEGUARD_STOP_MODE = 10
};

enum class robot_mode_V3_X : uint8_t
{
  DISCONNECTED = 0,
  CONFIRM_SAFETY = 1,
  BOOTING = 2,
  POWER_OFF = 3,
  POWER_ON = 4,
  IDLE = 5,
  BACKDRIVE = 6,
  RUNNING = 7,
  UPDATING_FIRMWARE = 8
};

// What a robot mode means, said once for every consumer: whether it is the
// mode in which the arm may move, and its name ("running", "idle"; "unknown
// (N)" for a byte that matches no mode of the generation).
inline bool isRunningMode(robot_mode_V1_X mode)
{
  return mode == robot_mode_V1_X::ROBOT_RUNNING_MODE;
}
inline bool isRunningMode(robot_mode_V3_X mode)
{
  return mode == robot_mode_V3_X::RUNNING;
}
// `generation`: 1, or 3 for 3.x and later controllers.
std::string robotModeName(int generation, uint8_t mode);

enum class robot_control_mode_V3_X : uint8_t
{
  POSITION = 0,
  TEACH = 1,
  FORCE = 2,
  TORQUE = 3
};

// The fields that every layout has, right after the sub-package header.
class SharedRobotModeData
{
public:
  // Reads the shared fields in wire order; no size check of its own (the
  // versioned classes check their whole SIZE first).
  virtual bool parseWith(BinParser& bp);

  uint64_t timestamp = 0;
  bool physical_robot_connected = false;
  bool real_robot_enabled = false;
  bool robot_power_on = false;
  bool emergency_stopped = false;
  bool protective_stopped = false;
  bool program_running = false;
  bool program_paused = false;

  struct Fields;

protected:
  ~SharedRobotModeData() = default;
};

struct SharedRobotModeData::Fields
  : wire::Layout<
        wire::Field<&SharedRobotModeData::timestamp>, wire::Field<&SharedRobotModeData::physical_robot_connected>,
        wire::Field<&SharedRobotModeData::real_robot_enabled>, wire::Field<&SharedRobotModeData::robot_power_on>,
        wire::Field<&SharedRobotModeData::emergency_stopped>, wire::Field<&SharedRobotModeData::protective_stopped>,
        wire::Field<&SharedRobotModeData::program_running>, wire::Field<&SharedRobotModeData::program_paused>>
{
};
static_assert(SharedRobotModeData::Fields::wire == 15, "timestamp and seven flags");

// Controller 1.x. SIZE: body bytes after the sub-package header.
class RobotModeData_V1_X
  : public SharedRobotModeData
  , public StatePacket
{
public:
  static constexpr size_t SIZE = 24;

  ~RobotModeData_V1_X() override = default;
  bool parseWith(BinParser& bp) override;
  bool consumeWith(URStatePacketConsumer& consumer) override;

  robot_mode_V1_X robot_mode = robot_mode_V1_X::ROBOT_RUNNING_MODE;
  double speed_fraction = 0;

  // Its own fields, and the whole layout from the shared fields on.
  struct Fields;
  struct Wire;
};

struct RobotModeData_V1_X::Fields
  : wire::Layout<wire::Field<&RobotModeData_V1_X::robot_mode>, wire::Field<&RobotModeData_V1_X::speed_fraction>>
{
};
struct RobotModeData_V1_X::Wire : wire::Layout<SharedRobotModeData::Fields, RobotModeData_V1_X::Fields>
{
};
static_assert(RobotModeData_V1_X::Wire::wire == RobotModeData_V1_X::SIZE,
              "1.x robot mode data ends at byte 29 of the sub-package");

inline bool RobotModeData_V1_X::parseWith(BinParser& bp)
{
  return wire::parseWhole(bp, *this);
}

// Controller 3.0 to 3.1 (and the state layout of 3.2).
class RobotModeData_V3_0__1
  : public SharedRobotModeData
  , public StatePacket
{
public:
  static constexpr size_t SIZE = 33;

  ~RobotModeData_V3_0__1() override = default;
  bool parseWith(BinParser& bp) override;
  bool consumeWith(URStatePacketConsumer& consumer) override;

  robot_mode_V3_X robot_mode = robot_mode_V3_X::DISCONNECTED;
  robot_control_mode_V3_X control_mode = robot_control_mode_V3_X::POSITION;
  double target_speed_fraction = 0;
  double speed_scaling = 0;

  struct Fields;
  struct Wire;
};

struct RobotModeData_V3_0__1::Fields
  : wire::Layout<wire::Field<&RobotModeData_V3_0__1::robot_mode>, wire::Field<&RobotModeData_V3_0__1::control_mode>,
                 wire::Field<&RobotModeData_V3_0__1::target_speed_fraction>,
                 wire::Field<&RobotModeData_V3_0__1::speed_scaling>>
{
};
struct RobotModeData_V3_0__1::Wire : wire::Layout<SharedRobotModeData::Fields, RobotModeData_V3_0__1::Fields>
{
};
static_assert(RobotModeData_V3_0__1::Wire::wire == RobotModeData_V3_0__1::SIZE,
              "3.0 robot mode data ends at byte 38 of the sub-package");

inline bool RobotModeData_V3_0__1::parseWith(BinParser& bp)
{
  return wire::parseWhole(bp, *this);
}

// Controller 3.3 to 3.4: the 3.0 layout plus a speed fraction limit.
class RobotModeData_V3_2 : public RobotModeData_V3_0__1
{
public:
  static constexpr size_t SIZE = 41;

  ~RobotModeData_V3_2() override = default;
  bool parseWith(BinParser& bp) override;
  bool consumeWith(URStatePacketConsumer& consumer) override;

  double target_speed_fraction_limit = 0;

  struct Fields;
  struct Wire;
};

struct RobotModeData_V3_2::Fields : wire::Layout<wire::Field<&RobotModeData_V3_2::target_speed_fraction_limit>>
{
};
struct RobotModeData_V3_2::Wire : wire::Layout<RobotModeData_V3_0__1::Wire, RobotModeData_V3_2::Fields>
{
};
static_assert(RobotModeData_V3_2::Wire::wire == RobotModeData_V3_2::SIZE,
              "3.2 robot mode data ends at byte 46 of the sub-package");

inline bool RobotModeData_V3_2::parseWith(BinParser& bp)
{
  return wire::parseWhole(bp, *this);
}

// Controller 3.5 and later: one more byte. Consumers receive it through the
// RobotModeData_V3_2 overload.
class RobotModeData_V3_5 : public RobotModeData_V3_2
{
public:
  static constexpr size_t SIZE = 42;

  ~RobotModeData_V3_5() override = default;
  bool parseWith(BinParser& bp) override;
  bool consumeWith(URStatePacketConsumer& consumer) override;

  unsigned char unknown_internal_use = 0;

  struct Fields;
  struct Wire;
};

struct RobotModeData_V3_5::Fields : wire::Layout<wire::Field<&RobotModeData_V3_5::unknown_internal_use>>
{
};
struct RobotModeData_V3_5::Wire : wire::Layout<RobotModeData_V3_2::Wire, RobotModeData_V3_5::Fields>
{
};
static_assert(RobotModeData_V3_5::Wire::wire == RobotModeData_V3_5::SIZE,
              "3.5 robot mode data ends at byte 47 of the sub-package");

inline bool RobotModeData_V3_5::parseWith(BinParser& bp)
{
  return wire::parseWhole(bp, *this);
}
