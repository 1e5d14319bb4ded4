#pragma once

// The controller's packets, encoded from the layout tables of each software
// version. Nothing here is shared with the node's decoder.

#include <cstdint>
#include <optional>
#include <string>

#include "arm.h"
#include "version.h"

namespace tessera_sim
{
// Controller state that is not the arm's: clocks, program state, options.
struct ControllerStatus
{
  double time = 0.0;             // s since the controller started
  uint64_t timestamp_ms = 0;     // the same clock in milliseconds
  bool program_running = false;  // a robot program (not a secondary program) runs
  bool program_paused = false;   // the loaded program was paused through the dashboard
  bool euromap = false;          // a Euromap 67 interface is installed
  // Written in a realtime packet in place of the last joint's actual
  // current, so that a client can tell which packet a value came from.
  std::optional<uint64_t> realtime_tag;
};

enum message_type : uint8_t
{
  ROBOT_STATE = 16,
  ROBOT_MESSAGE = 20,
  PROGRAM_STATE_MESSAGE = 25,
};

enum package_type : uint8_t
{
  ROBOT_MODE_DATA = 0,
  JOINT_DATA = 1,
  TOOL_DATA = 2,
  MASTERBOARD_DATA = 3,
  CARTESIAN_INFO = 4,
};

enum robot_message_type : uint8_t
{
  ROBOT_MESSAGE_TEXT = 0,
  ROBOT_MESSAGE_VERSION = 3,
};

// Robot message with the controller's version: the first packet on the
// primary and secondary ports.
std::string versionMessage(const ControllerVersion& version, uint64_t timestamp_ms);
// Robot message with a line of text.
std::string textMessage(const std::string& text, uint64_t timestamp_ms);
// Robot state message: robot mode data, joint data, tool data, masterboard
// data and cartesian info, in the version's layouts.
std::string stateMessage(const ControllerVersion& version, const ArmSnapshot& arm, const ControllerStatus& status);
// One realtime packet in the version's layout.
std::string realtimePacket(const ControllerVersion& version, const ArmSnapshot& arm, const ControllerStatus& status);

// Faulty packets, for tests of the reader's error paths.
enum class Malformed
{
  Oversized,       // well framed, but longer than a reader's 4096-byte buffer
  TinyLength,      // a length field of 2: no packet can be that short; framing is lost
  Truncated,       // realtime: shorter than the layout; state: robot mode data one byte short
  LongSubpackage,  // state: robot mode data one byte longer than the layout
  BadSubpackage,   // state: a sub-package announcing more bytes than the message has
  ProgramState,    // a program state message (type 25)
  Text,            // a robot text message
};
bool parseMalformed(const std::string& name, Malformed& out);
// A faulty packet for a realtime (`realtime` true) or state port.
std::string malformedPacket(Malformed kind, bool realtime, const ControllerVersion& version, const ArmSnapshot& arm,
                            const ControllerStatus& status, size_t oversized_length = 5000);
}  // namespace tessera_sim
