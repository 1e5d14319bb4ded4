#include "tessera/ur/messages.h"

#include <ros/console.h>

#include "tessera/ur/messages_parser.h"

bool VersionMessage::parseWith(BinParser& bp)
{
  bp.parse(project_name);
  bp.parse(major_version);
  bp.parse(minor_version);
  bp.parse(svn_version);
  bp.consume(4);
  // A packet that ended before this point leaves the parser failed; the build
  // date is then not taken from whatever happens to remain.
  if (bp.failed())
    return false;
  bp.parse_remainder(build_date);
  return true;
}

bool VersionMessage::consumeWith(URMessagePacketConsumer& consumer)
{
  return consumer.consume(*this);
}

bool URMessageParser::parse(BinParser& bp, std::vector<std::unique_ptr<MessagePacket>>& results)
{
  // Length field, message type, timestamp, source, robot message type.
  constexpr size_t HEADER_SIZE = 4 + 1 + 8 + 1 + 1;

  const size_t packet_bytes = bp.remaining();
  int32_t packet_size = 0;  // not used: the stream has framed the packet
  message_type type = message_type::ROBOT_MESSAGE;
  bp.parse(packet_size);
  bp.parse(type);
  if (bp.failed())
  {
    ROS_ERROR("Robot message of %zu bytes is shorter than its %zu-byte header", packet_bytes, HEADER_SIZE);
    return false;
  }
  if (type != message_type::ROBOT_MESSAGE)
  {
    ROS_WARN("Invalid message type recieved: %u", static_cast<unsigned>(type));
    return false;
  }

  uint64_t timestamp = 0;
  uint8_t source = 0;
  robot_message_type robot_type = robot_message_type::ROBOT_MESSAGE_TEXT;
  bp.parse(timestamp);
  bp.parse(source);
  bp.parse(robot_type);
  if (bp.failed())
  {
    ROS_ERROR("Robot message of %zu bytes is shorter than its %zu-byte header", packet_bytes, HEADER_SIZE);
    return false;
  }
  if (robot_type != robot_message_type::ROBOT_MESSAGE_VERSION)
    return false;

  const size_t body = bp.remaining();
  const size_t needed = (body > 0 ? bp.peek<uint8_t>() : 0) + VersionMessage::FIXED_SIZE;
  std::unique_ptr<VersionMessage> version(new VersionMessage(timestamp, source));
  const bool ok = version->parseWith(bp);
  if (!ok)
    ROS_ERROR("Version message has %zu bytes after its header, %zu needed", body, needed);
  results.push_back(std::move(version));
  return ok;
}
