#include "tessera/ur/master_board.h"

// The versioned classes decode their layouts in master_board.h; the shared
// fields' own step stays for a caller that reads only them.

bool SharedMasterBoardData::parseWith(BinParser& bp)
{
  Fields::read(bp, *this);
  return true;
}

bool MasterBoardData_V1_X::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool MasterBoardData_V3_0__1::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool MasterBoardData_V3_2::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}
