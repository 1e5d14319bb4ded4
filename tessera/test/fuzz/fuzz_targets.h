#pragma once

// The decoders that see controller bytes, one fuzz target each, and the one
// entry point they share. The libFuzzer build (scripts/run-fuzzers) and the
// corpus replay test (make test) run the same fuzzOne.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tessera/bin_parser.h"
#include "tessera/ur/messages_parser.h"
#include "tessera/ur/rt_parser.h"
#include "tessera/ur/state_parser.h"

namespace fuzz
{
// Every target is named as its corpus folder is.
#define TESSERA_FUZZ_TARGET_TYPE(name, packet, ...)                                                                    \
  struct name                                                                                                          \
  {                                                                                                                    \
    using Packet = packet;                                                                                             \
    using Parser = __VA_ARGS__;                                                                                        \
    static constexpr const char* NAME = #name;                                                                         \
  }

TESSERA_FUZZ_TARGET_TYPE(state_1_x, StatePacket, URStateParser<RobotModeData_V1_X, MasterBoardData_V1_X>);
TESSERA_FUZZ_TARGET_TYPE(state_3_0, StatePacket, URStateParser<RobotModeData_V3_0__1, MasterBoardData_V3_0__1>);
TESSERA_FUZZ_TARGET_TYPE(state_3_3, StatePacket, URStateParser<RobotModeData_V3_2, MasterBoardData_V3_2>);
TESSERA_FUZZ_TARGET_TYPE(state_3_5, StatePacket, URStateParser<RobotModeData_V3_5, MasterBoardData_V3_2>);
TESSERA_FUZZ_TARGET_TYPE(rt_1_6, RTPacket, URRTStateParser<RTState_V1_6__7>);
TESSERA_FUZZ_TARGET_TYPE(rt_1_8, RTPacket, URRTStateParser<RTState_V1_8>);
TESSERA_FUZZ_TARGET_TYPE(rt_3_0, RTPacket, URRTStateParser<RTState_V3_0__1>);
TESSERA_FUZZ_TARGET_TYPE(rt_3_2, RTPacket, URRTStateParser<RTState_V3_2__3>);
TESSERA_FUZZ_TARGET_TYPE(rt_3_5, RTPacket, URRTStateParser<RTState_V3_5__5_1>);
TESSERA_FUZZ_TARGET_TYPE(message, MessagePacket, URMessageParser);

#undef TESSERA_FUZZ_TARGET_TYPE

// The producer never hands a parser more than its 4096-byte buffer.
constexpr size_t MAX_PACKET = 4096;

// Parses one input as a packet read from a stream. The bytes are copied into
// a heap block of exactly their size, so a sanitizer sees any read past them.
template <typename Target>
int fuzzOne(const uint8_t* data, size_t size)
{
  if (size > MAX_PACKET)
    return -1;  // not added to the corpus
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0)
    std::copy(data, data + size, bytes.get());
  BinParser bp(bytes.get(), size);
  typename Target::Parser parser;
  std::vector<std::unique_ptr<typename Target::Packet>> results;
  parser.parse(bp, results);
  return 0;
}
}  // namespace fuzz
