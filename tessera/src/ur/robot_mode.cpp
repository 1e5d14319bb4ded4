#include "tessera/ur/robot_mode.h"

// The versioned classes decode their whole layout at once (see robot_mode.h);
// the shared fields' own step stays for a caller that reads only them.

std::string robotModeName(int generation, uint8_t mode)
{
  static const char* const V1[] = { "running",          "freedrive",         "ready",         "initializing",
                                    "security stopped", "emergency stopped", "fatal error",   "no power",
                                    "not connected",    "shutdown",          "safeguard stop" };
  static const char* const V3[] = { "disconnected", "confirm safety", "booting", "power off",        "power on",
                                    "idle",         "backdrive",      "running", "updating firmware" };
  if (generation == 1 && mode < sizeof(V1) / sizeof(V1[0]))
    return V1[mode];
  if (generation == 3 && mode < sizeof(V3) / sizeof(V3[0]))
    return V3[mode];
  return "unknown (" + std::to_string(mode) + ")";
}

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
