#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <ros/console.h>

#include "tessera/bin_parser.h"
#include "tessera/log_throttle.h"
#include "tessera/ur/master_board.h"
#include "tessera/ur/messages.h"
#include "tessera/ur/parser.h"
#include "tessera/ur/robot_mode.h"
#include "tessera/ur/state.h"

// Splits a state message (secondary port) into its sub-packages and decodes
// robot mode data as RMD and masterboard data as MBD, each into a packet of
// its own; other sub-packages are skipped unread.
//
// Thread: the state pipeline's producer thread.
template <typename RMD, typename MBD>
class URStateParser : public URParser<StatePacket>
{
public:
  // Sub-package length and type bytes.
  static constexpr size_t SUB_HEADER_SIZE = sizeof(uint32_t) + sizeof(package_type);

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
      return shortHeader(packet_bytes);

    if (type != message_type::ROBOT_STATE)
    {
      if (type != message_type::ROBOT_MESSAGE)
        otherMessage(type);
      bp.consume();
      return true;
    }

    while (!bp.empty())
    {
      if (!bp.checkSize(sizeof(uint32_t)))
        return noRoomForLength();

      const uint32_t sub_size = bp.peek<uint32_t>();
      if (!bp.checkSize(static_cast<size_t>(sub_size)))
        return pastTheEnd(sub_size);
      // A length that does not even cover its own header would never move the
      // parser forward (a length of 0 would loop here for ever).
      if (sub_size < SUB_HEADER_SIZE)
        return belowHeader(sub_size);

      // The child's position is written back to bp when it goes out of scope,
      // which is what moves bp to the next sub-package.
      BinParser sub(bp, sub_size);
      sub.consume(sizeof(uint32_t));
      package_type sub_type;
      sub.parse(sub_type);

      // The packet is handed over as the class that was made, so parseWith
      // needs no virtual dispatch and the layout's decode is inlined here.
      bool decoded = false;
      const bool made = makeFor(sub_type, [&](auto* made_packet) {
        using Packet = std::remove_pointer_t<decltype(made_packet)>;
        std::unique_ptr<Packet> packet(made_packet);
        decoded = packet->Packet::parseWith(sub);
        // Made in place from the pointer: moving in a converted unique_ptr
        // would leave a temporary whose destructor the compiler cannot prove
        // empty.
        if (decoded)
          results.emplace_back(packet.release());
      });
      if (!made)
      {
        sub.consume();
        continue;
      }
      if (!decoded)
        return refused(sub_type);
      if (!sub.empty())
        return leftOver(sub_type, sub);
    }

    return true;
  }

private:
  // Makes the packet for a sub-package of `type` and hands it to `use` (a
  // callable taking a pointer to any of the decoded classes) as its own
  // class, which `use` then owns; false, without a call, for the kinds that
  // are skipped.
  template <typename Use>
  static bool makeFor(package_type type, Use&& use)
  {
    switch (type)
    {
      case package_type::ROBOT_MODE_DATA:
        use(new RMD);
        return true;
      case package_type::MASTERBOARD_DATA:
        use(new MBD);
        return true;
      default:
        return false;
    }
  }

  // What the parser says when it refuses a message (all false) or drops one.
  // They stay out of the decoding loop: the logging macros' set-up would
  // otherwise cost the loop registers and stack on every message.
  [[gnu::cold, gnu::noinline]] static bool shortHeader(size_t packet_bytes)
  {
    ROS_ERROR("State message of %zu bytes is shorter than its %zu-byte header", packet_bytes,
              sizeof(int32_t) + sizeof(message_type));
    return false;
  }

  // The controller may send a kind of message this port does not serve with
  // every state message: one line a second of each kind.
  [[gnu::cold, gnu::noinline]] static void otherMessage(message_type type)
  {
    static LogThrottle repeats;
    if (auto held = repeats.admit(std::to_string(static_cast<unsigned>(type))))
      ROS_WARN("Invalid state message type recieved: %u%s", static_cast<unsigned>(type), held->c_str());
  }

  [[gnu::cold, gnu::noinline]] static bool noRoomForLength()
  {
    ROS_ERROR("Failed to read sub-package length, there's likely a parsing error");
    return false;
  }

  [[gnu::cold, gnu::noinline]] static bool pastTheEnd(uint32_t sub_size)
  {
    ROS_WARN("Invalid sub-package size of %u received!", sub_size);
    return false;
  }

  [[gnu::cold, gnu::noinline]] static bool belowHeader(uint32_t sub_size)
  {
    ROS_ERROR("Sub-package size of %u is below its %zu-byte header", sub_size, SUB_HEADER_SIZE);
    return false;
  }

  [[gnu::cold, gnu::noinline]] static bool refused(package_type sub_type)
  {
    ROS_ERROR("Sub-package parsing of type %d failed!", static_cast<int>(sub_type));
    return false;
  }

  [[gnu::cold, gnu::noinline]] static bool leftOver(package_type sub_type, const BinParser& sub)
  {
    ROS_ERROR("Sub-package of type %d was not parsed completely!", static_cast<int>(sub_type));
    sub.debug();
    return false;
  }
};
