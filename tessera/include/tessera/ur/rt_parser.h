#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <ros/console.h>

#include "tessera/bin_parser.h"
#include "tessera/ur/parser.h"
#include "tessera/ur/rt_state.h"

// Decodes one realtime packet into one packet of the layout T.
//
// Thread: the realtime pipeline's producer thread.
template <typename T>
class URRTStateParser : public URParser<RTPacket>
{
public:
  // `bp` spans one packet from its length field to its end. False, with
  // nothing appended, when the length field claims more bytes than `bp` holds
  // (a negative length counts as huge) or the packet is too short for T's
  // layout. Bytes after T's layout are ignored.
  bool parse(BinParser& bp, std::vector<std::unique_ptr<RTPacket>>& results) override
  {
    // Sign extension on purpose: a negative length must fail the size test.
    const int32_t packet_size = bp.checkSize(sizeof(int32_t)) ? bp.peek<int32_t>() : -1;
    if (!bp.checkSize(static_cast<size_t>(static_cast<int64_t>(packet_size))))
    {
      ROS_ERROR("Buffer len shorter than expected packet length");
      return false;
    }
    bp.consume(sizeof(int32_t));

    const size_t body = bp.remaining();
    std::unique_ptr<T> packet(new T);
    // The class that was made is named: no virtual dispatch, and its layout's
    // decode is inlined here.
    if (!packet->T::parseWith(bp))
    {
      // Without this line a realtime pipeline (and, by default, the node)
      // would end without saying why.
      ROS_ERROR("Realtime packet of %zu bytes is shorter than the %zu bytes of this controller version's layout",
                body + sizeof(int32_t), T::WIRE_SIZE + sizeof(int32_t));
      return false;
    }
    results.push_back(std::move(packet));
    return true;
  }
};
