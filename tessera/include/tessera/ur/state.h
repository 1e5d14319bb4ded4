#pragma once

#include <cstdint>
#include <memory>

#include "tessera/bin_parser.h"
#include "tessera/pipeline.h"

// Sub-package kinds of a state message (secondary port). Only robot mode data
// and masterboard data are decoded; every other kind, known or not, is skipped.
enum class package_type : uint8_t
{
  ROBOT_MODE_DATA = 0,
  JOINT_DATA = 1,
  TOOL_DATA = 2,
  MASTERBOARD_DATA = 3,
  CARTESIAN_INFO = 4,
  KINEMATICS_INFO = 5,
  CONFIGURATION_DATA = 6,
  FORCE_MODE_DATA = 7,
  ADDITIONAL_INFO = 8,
  CALIBRATION_DATA = 9
};

class URStatePacketConsumer;

// A decoded sub-package of a state message. Made by the state parser, then
// shared read-only with the consumers of the state pipeline.
class StatePacket
{
public:
  virtual ~StatePacket() = default;
  // Reads the body (after the length and type bytes); false when the body is
  // refused. Never reads outside `bp`.
  virtual bool parseWith(BinParser& bp) = 0;
  // Hands the packet, as its concrete class, to the matching consume overload.
  virtual bool consumeWith(URStatePacketConsumer& consumer) = 0;
};

class MasterBoardData_V1_X;
class MasterBoardData_V3_0__1;
class MasterBoardData_V3_2;
class RobotModeData_V1_X;
class RobotModeData_V3_0__1;
class RobotModeData_V3_2;

// Receives state packets as their concrete class. RobotModeData_V3_5 arrives
// through the RobotModeData_V3_2 overload.
//
// Thread: the state pipeline's consumer thread.
class URStatePacketConsumer : public IConsumer<StatePacket>
{
public:
  bool consume(std::shared_ptr<StatePacket> packet) override
  {
    return packet->consumeWith(*this);
  }

  virtual bool consume(MasterBoardData_V1_X& data) = 0;
  virtual bool consume(MasterBoardData_V3_0__1& data) = 0;
  virtual bool consume(MasterBoardData_V3_2& data) = 0;
  virtual bool consume(RobotModeData_V1_X& data) = 0;
  virtual bool consume(RobotModeData_V3_0__1& data) = 0;
  virtual bool consume(RobotModeData_V3_2& data) = 0;

protected:
  ~URStatePacketConsumer() = default;
};

// A state consumer that reads robot mode data alone: masterboard data of
// every layout pass it by, accepted.
//
// Thread: the state pipeline's consumer thread.
class URRobotModeConsumer : public URStatePacketConsumer
{
public:
  using URStatePacketConsumer::consume;
  bool consume(MasterBoardData_V1_X&) final
  {
    return true;
  }
  bool consume(MasterBoardData_V3_0__1&) final
  {
    return true;
  }
  bool consume(MasterBoardData_V3_2&) final
  {
    return true;
  }

protected:
  ~URRobotModeConsumer() = default;
};
