#include "tessera/ur/robot_mode.h"

// Each class checks its whole SIZE before the first read, so the reads of its
// bases cannot run short; the failed() test after the last read is what keeps
// a layout from ever counting as decoded when the window was too small.

bool SharedRobotModeData::parseWith(BinParser& bp)
{
  Fields::read(bp, *this);
  return true;
}

bool RobotModeData_V1_X::parseWith(BinParser& bp)
{
  if (!bp.checkSize<RobotModeData_V1_X>())
    return false;
  SharedRobotModeData::parseWith(bp);
  Fields::read(bp, *this);
  return !bp.failed();
}

bool RobotModeData_V1_X::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RobotModeData_V3_0__1::parseWith(BinParser& bp)
{
  if (!bp.checkSize<RobotModeData_V3_0__1>())
    return false;
  SharedRobotModeData::parseWith(bp);
  Fields::read(bp, *this);
  return !bp.failed();
}

bool RobotModeData_V3_0__1::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RobotModeData_V3_2::parseWith(BinParser& bp)
{
  if (!bp.checkSize<RobotModeData_V3_2>())
    return false;
  if (!RobotModeData_V3_0__1::parseWith(bp))
    return false;
  Fields::read(bp, *this);
  return !bp.failed();
}

bool RobotModeData_V3_2::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RobotModeData_V3_5::parseWith(BinParser& bp)
{
  if (!bp.checkSize<RobotModeData_V3_5>())
    return false;
  if (!RobotModeData_V3_2::parseWith(bp))
    return false;
  Fields::read(bp, *this);
  return !bp.failed();
}

// There is no overload of its own: consumers see it as the 3.2 data it extends.
bool RobotModeData_V3_5::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(static_cast<RobotModeData_V3_2&>(*this));
}
