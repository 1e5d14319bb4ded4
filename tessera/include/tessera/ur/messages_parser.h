#pragma once

#include <memory>
#include <vector>

#include "tessera/bin_parser.h"
#include "tessera/ur/messages.h"
#include "tessera/ur/parser.h"

// Decodes the version message of the primary port; every other packet is refused.
//
// Thread: the start-up thread (through the version factory's producer).
class URMessageParser : public URParser<MessagePacket>
{
public:
  // `bp` spans one packet from its length field to its end; the length field
  // is not used. A version message is appended even when it is truncated, and
  // the result is then false.
  bool parse(BinParser& bp, std::vector<std::unique_ptr<MessagePacket>>& results) override;
};
