#pragma once

#include <memory>
#include <vector>

#include "tessera/bin_parser.h"

// Decodes one packet read from a controller stream into packet objects of the
// family T (RTPacket, StatePacket or MessagePacket). Parsers hold no state.
//
// Thread: the producer thread that read the packet.
template <typename T>
class URParser
{
public:
  // `bp` spans one packet from its length field to its end. Appends the packet
  // objects it makes to `results`; false when the packet is refused (packets
  // appended before the refusal stay in `results`).
  virtual bool parse(BinParser& bp, std::vector<std::unique_ptr<T>>& results) = 0;

  // Parsers are made by the version factory and owned through this interface.
  virtual ~URParser() = default;
};
