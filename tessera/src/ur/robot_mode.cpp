#include "tessera/ur/robot_mode.h"

// Each layout is the one it derives from followed by its own Fields; the 1.x
// and 3.0 layouts start from the shared fields. wire::parseExtended checks a
// class's whole SIZE before its first read.

bool SharedRobotModeData::parseWith(BinParser& bp)
{
  Fields::read(bp, *this);
  return true;
}

bool RobotModeData_V1_X::parseWith(BinParser& bp)
{
  return wire::parseExtended<RobotModeData_V1_X, SharedRobotModeData>(bp, *this);
}

bool RobotModeData_V1_X::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RobotModeData_V3_0__1::parseWith(BinParser& bp)
{
  return wire::parseExtended<RobotModeData_V3_0__1, SharedRobotModeData>(bp, *this);
}

bool RobotModeData_V3_0__1::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RobotModeData_V3_2::parseWith(BinParser& bp)
{
  return wire::parseExtended<RobotModeData_V3_2, RobotModeData_V3_0__1>(bp, *this);
}

bool RobotModeData_V3_2::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RobotModeData_V3_5::parseWith(BinParser& bp)
{
  return wire::parseExtended<RobotModeData_V3_5, RobotModeData_V3_2>(bp, *this);
}

// There is no overload of its own: consumers see it as the 3.2 data it extends.
bool RobotModeData_V3_5::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(static_cast<RobotModeData_V3_2&>(*this));
}
