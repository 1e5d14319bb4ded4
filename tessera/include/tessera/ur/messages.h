#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessera/bin_parser.h"
#include "tessera/pipeline.h"

// Kind of a framed controller packet (the byte after the length field).
enum class message_type : uint8_t
{
  ROBOT_STATE = 16,
  ROBOT_MESSAGE = 20,
  PROGRAM_STATE_MESSAGE = 25
};

// Kind of a robot message. Only the version message is decoded.
enum class robot_message_type : uint8_t
{
  ROBOT_MESSAGE_TEXT = 0,
  ROBOT_MESSAGE_PROGRAM_LABEL = 1,
  PROGRAM_STATE_MESSAGE_VARIABLE_UPDATE = 2,
  ROBOT_MESSAGE_VERSION = 3,
  ROBOT_MESSAGE_SAFETY_MODE = 5,
  ROBOT_MESSAGE_ERROR_CODE = 6,
  ROBOT_MESSAGE_KEY = 7,
  ROBOT_MESSAGE_REQUEST_VALUE = 9,
  ROBOT_MESSAGE_RUNTIME_EXCEPTION = 10
};

class URMessagePacketConsumer;

// A robot message, with the timestamp and source of its header.
class MessagePacket
{
public:
  MessagePacket(uint64_t timestamp, uint8_t source) : timestamp(timestamp), source(source)
  {
  }

  // Reads the body after the robot message type byte; false when it is refused.
  virtual bool parseWith(BinParser& bp) = 0;
  virtual bool consumeWith(URMessagePacketConsumer& consumer) = 0;
  // Messages are owned and deleted through this base.
  virtual ~MessagePacket() = default;

  uint64_t timestamp;
  uint8_t source;
};

// The controller's software version, the first packet of the primary port.
class VersionMessage : public MessagePacket
{
public:
  VersionMessage(uint64_t timestamp, uint8_t source) : MessagePacket(timestamp, source)
  {
  }

  // Project name (one length byte, then the characters), major, minor, svn
  // version, four unused bytes, and every remaining byte as the build date.
  // False when the packet ends before the build date.
  bool parseWith(BinParser& bp) override;
  bool consumeWith(URMessagePacketConsumer& consumer) override;

  std::string project_name;
  uint8_t major_version = 0;
  uint8_t minor_version = 0;
  int32_t svn_version = 0;
  std::string build_date;

  // Bytes after the robot message type byte that precede the build date,
  // besides the project name's characters: its length byte, major, minor,
  // svn version and the four unused bytes.
  static constexpr size_t FIXED_SIZE = 1 + 1 + 1 + 4 + 4;
};

// Receives robot messages as their concrete class.
//
// Thread: whoever drives the producer (the start-up thread, for the factory).
class URMessagePacketConsumer : public IConsumer<MessagePacket>
{
public:
  bool consume(std::shared_ptr<MessagePacket> packet) override
  {
    return packet->consumeWith(*this);
  }

  virtual bool consume(VersionMessage& message) = 0;

protected:
  ~URMessagePacketConsumer() = default;
};
