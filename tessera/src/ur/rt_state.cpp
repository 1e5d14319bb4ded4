#include "tessera/ur/rt_state.h"

// The layouts are decoded in rt_state.h. Every class checks its SIZE first;
// the skipped areas are not counted in SIZE, so a packet between SIZE and
// WIRE_SIZE passes that check and is caught by the window: the layout that
// would pass the end leaves the parser failed() and the packet is refused.

void RTShared::parse_shared1(BinParser& bp)
{
  Leading::read(bp, *this);
}

void RTShared::parse_shared2(BinParser& bp)
{
  Trailing::read(bp, *this);
}

bool RTState_V1_6__7::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RTState_V1_8::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RTState_V3_0__1::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RTState_V3_2__3::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool RTState_V3_5__5_1::consumeWith(URRTPacketConsumer& consumer)
{
  return consumer.consume(*this);
}
