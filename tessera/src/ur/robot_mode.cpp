#include "tessera/ur/robot_mode.h"

// The versioned classes decode their whole layout at once (see robot_mode.h);
// the shared fields' own step stays for a caller that reads only them.

bool SharedRobotModeData::parseWith(BinParser& bp)
{
  Fields::read(bp, *this);
  return true;
}

bool RobotModeData_V1_X::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RobotModeData_V3_0__1::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RobotModeData_V3_2::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

// There is no overload of its own: consumers see it as the 3.2 data it extends.
bool RobotModeData_V3_5::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(static_cast<RobotModeData_V3_2&>(*this));
}
