#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <ros/console.h>

#include "tessera/bin_parser.h"
#include "tessera/ur/master_board.h"
#include "tessera/ur/messages.h"
#include "tessera/ur/parser.h"
#include "tessera/ur/robot_mode.h"
#include "tessera/ur/state.h"

// Splits a state message (secondary port) into its sub-packages and decodes
// robot mode data as RMD and masterboard data as MBD; other sub-packages are
// skipped unread.
//
// Thread: the state pipeline's producer thread.
template <typename RMD, typename MBD>
class URStateParser : public URParser<StatePacket>
{
public:
  // Sub-package length and type bytes.
  static constexpr size_t SUB_HEADER_SIZE = sizeof(uint32_t) + sizeof(package_type);

  // A new packet for the sub-package kinds that are decoded, else null.
  StatePacket* from_type(package_type type)
  {
    switch (type)
    {
      case package_type::ROBOT_MODE_DATA:
        return new RMD;
      case package_type::MASTERBOARD_DATA:
        return new MBD;
      default:
        return nullptr;
    }
  }

  // `bp` spans one packet from its length field to its end. Decoded
  // sub-packages are appended in wire order; on a false result the ones
  // appended before the failure stay in `results`.
  bool parse(BinParser& bp, std::vector<std::unique_ptr<StatePacket>>& results) override
  {
    const size_t packet_bytes = bp.remaining();
    int32_t packet_size = 0;  // not used: the stream has framed the packet
    message_type type = message_type::ROBOT_STATE;
    bp.parse(packet_size);
    bp.parse(type);
    if (bp.failed())
    {
      ROS_ERROR("State message of %zu bytes is shorter than its %zu-byte header", packet_bytes,
                sizeof(int32_t) + sizeof(message_type));
      return false;
    }

    if (type != message_type::ROBOT_STATE)
    {
      if (type != message_type::ROBOT_MESSAGE)
        ROS_WARN("Invalid state message type recieved: %u", static_cast<unsigned>(type));
      bp.consume();
      return true;
    }

    while (!bp.empty())
    {
      if (!bp.checkSize(sizeof(uint32_t)))
      {
        ROS_ERROR("Failed to read sub-package length, there's likely a parsing error");
        return false;
      }

      const uint32_t sub_size = bp.peek<uint32_t>();
      if (!bp.checkSize(static_cast<size_t>(sub_size)))
      {
        ROS_WARN("Invalid sub-package size of %u received!", sub_size);
        return false;
      }
      // A length that does not even cover its own header would never move the
      // parser forward (a length of 0 would loop here for ever).
      if (sub_size < SUB_HEADER_SIZE)
      {
        ROS_ERROR("Sub-package size of %u is below its %zu-byte header", sub_size, SUB_HEADER_SIZE);
        return false;
      }

      // The child's position is written back to bp when it goes out of scope,
      // which is what moves bp to the next sub-package.
      BinParser sub(bp, sub_size);
      sub.consume(sizeof(uint32_t));
      package_type sub_type;
      sub.parse(sub_type);

      std::unique_ptr<StatePacket> packet(from_type(sub_type));
      if (!packet)
      {
        sub.consume();
        continue;
      }

      if (!packet->parseWith(sub))
      {
        ROS_ERROR("Sub-package parsing of type %d failed!", static_cast<int>(sub_type));
        return false;
      }

      results.push_back(std::move(packet));

      if (!sub.empty())
      {
        ROS_ERROR("Sub-package of type %d was not parsed completely!", static_cast<int>(sub_type));
        sub.debug();
        return false;
      }
    }

    return true;
  }
};
