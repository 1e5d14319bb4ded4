#include "tessera/ur/rt_state.h"

// Every class checks its SIZE first, as the controller's stored fields need;
// the skipped areas are not counted in SIZE, so a packet between SIZE and
// WIRE_SIZE passes that check and is caught by the window: the read that would
// pass the end leaves the parser failed() and the packet is refused.

void RTShared::parse_shared1(BinParser& bp)
{
  Leading::read(bp, *this);
}

void RTShared::parse_shared2(BinParser& bp)
{
  Trailing::read(bp, *this);
}

bool RTState_V1_6__7::parseWith(BinParser& bp)
{
  if (!bp.checkSize<RTState_V1_6__7>())
    return false;
  parse_shared1(bp);
  Middle::read(bp, *this);
  parse_shared2(bp);
  return !bp.failed();
}

bool RTState_V1_6__7::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RTState_V1_8::parseWith(BinParser& bp)
{
  return wire::parseExtended<RTState_V1_8, RTState_V1_6__7>(bp, *this);
}

bool RTState_V1_8::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RTState_V3_0__1::parseWith(BinParser& bp)
{
  if (!bp.checkSize<RTState_V3_0__1>())
    return false;
  parse_shared1(bp);
  Middle::read(bp, *this);
  parse_shared2(bp);
  Tail::read(bp, *this);
  return !bp.failed();
}

bool RTState_V3_0__1::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RTState_V3_2__3::parseWith(BinParser& bp)
{
  return wire::parseExtended<RTState_V3_2__3, RTState_V3_0__1>(bp, *this);
}

bool RTState_V3_2__3::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RTState_V3_5__5_1::parseWith(BinParser& bp)
{
  return wire::parseExtended<RTState_V3_5__5_1, RTState_V3_2__3>(bp, *this);
}

bool RTState_V3_5__5_1::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}
