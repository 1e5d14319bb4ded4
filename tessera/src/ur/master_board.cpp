#include "tessera/ur/master_board.h"

// SIZE covers the layout without the Euromap block; the block is checked on
// its own once the flag is known. In the 3.x layouts the four bytes after the
// block (and the two safety inputs of 3.2) are not covered by either check
// when the block is present: a sub-package that ends inside them leaves the
// parser failed(), which refuses the packet.

bool SharedMasterBoardData::parseWith(BinParser& bp)
{
  Fields::read(bp, *this);
  return true;
}

bool MasterBoardData_V1_X::parseWith(BinParser& bp)
{
  if (!bp.checkSize<MasterBoardData_V1_X>())
    return false;
  Head::read(bp, *this);
  SharedMasterBoardData::parseWith(bp);
  Tail::read(bp, *this);
  if (euromap67_interface_installed)
  {
    if (!bp.checkSize(EURO_SIZE))
      return false;
    Euromap::read(bp, *this);
  }
  return !bp.failed();
}

bool MasterBoardData_V1_X::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool MasterBoardData_V3_0__1::parseWith(BinParser& bp)
{
  if (!bp.checkSize<MasterBoardData_V3_0__1>())
    return false;
  Head::read(bp, *this);
  SharedMasterBoardData::parseWith(bp);
  Tail::read(bp, *this);
  if (euromap67_interface_installed)
  {
    if (!bp.checkSize(EURO_SIZE))
      return false;
    Euromap::read(bp, *this);
  }
  Trailer::read(bp, *this);
  return !bp.failed();
}

bool MasterBoardData_V3_0__1::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool MasterBoardData_V3_2::parseWith(BinParser& bp)
{
  if (!bp.checkSize<MasterBoardData_V3_2>())
    return false;
  if (!MasterBoardData_V3_0__1::parseWith(bp))
    return false;
  Fields::read(bp, *this);
  return !bp.failed();
}

bool MasterBoardData_V3_2::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}
