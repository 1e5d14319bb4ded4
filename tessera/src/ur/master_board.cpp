#include "tessera/ur/master_board.h"

// SIZE covers the layout without the Euromap block; the block is checked on
// its own once the flag is known. In the 3.x layouts the four bytes after the
// block (and the two safety inputs of 3.2) are not covered by either check
// when the block is present: a sub-package that ends inside them leaves the
// parser failed(), which refuses the packet.

namespace
{
// The layout of one controller generation: Head, the shared fields, Tail
// (which ends with the Euromap flag), the Euromap block when the flag is set,
// then Trailer.
template <typename Data, typename Trailer = wire::Layout<>>
bool parseGeneration(BinParser& bp, Data& data)
{
  if (!bp.checkSize<Data>())
    return false;
  Data::Head::read(bp, data);
  data.SharedMasterBoardData::parseWith(bp);
  Data::Tail::read(bp, data);
  if (data.euromap67_interface_installed)
  {
    if (!bp.checkSize(Data::EURO_SIZE))
      return false;
    Data::Euromap::read(bp, data);
  }
  Trailer::read(bp, data);
  return !bp.failed();
}
}  // namespace

bool SharedMasterBoardData::parseWith(BinParser& bp)
{
  Fields::read(bp, *this);
  return true;
}

bool MasterBoardData_V1_X::parseWith(BinParser& bp)
{
  return parseGeneration(bp, *this);
}

bool MasterBoardData_V1_X::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool MasterBoardData_V3_0__1::parseWith(BinParser& bp)
{
  return parseGeneration<MasterBoardData_V3_0__1, Trailer>(bp, *this);
}

bool MasterBoardData_V3_0__1::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool MasterBoardData_V3_2::parseWith(BinParser& bp)
{
  return wire::parseExtended<MasterBoardData_V3_2, MasterBoardData_V3_0__1>(bp, *this);
}

bool MasterBoardData_V3_2::consumeWith(URStatePacketConsumer& consumer)
{
  return consumer.consume(*this);
}
