/*
 * Turns a snapshot of the arm and the controller's status into the byte strings a client reads:
 * state messages made of sub-packages, flat realtime packets, version and text messages, and
 * deliberately malformed ones. derive computes readings the snapshot lacks, and the layouts given
 * by ControllerVersion decide which fields are written and in what order. beginLength returns a
 * mark that endLength takes once the content is written, so of nested pairs the outer one closes
 * last. malformedPacket reuses the valid builders for several kinds and depends on their offsets.
 */
#include "packets.h"

#include <cmath>

#include "wire.h"

namespace tessera_sim
{
namespace
{
// Values that follow from the arm's state: currents from a simple gravity and
// payload model, poses from the forward kinematics, constant supply readings.
struct Derived
{
  Joints i_target, m_target, i_actual, i_control, motor_temperatures, v_actual, joint_modes;
  Pose tool_actual, tool_target, speed_actual, speed_target, tcp_force;
  Vec3 accelerometer, elbow_position, elbow_velocity;
  double linear_momentum_norm, speed_scaling, v_main, v_robot, i_robot, robot_mode, safety_mode, program_state;
};

// The order is the priority: an arm both emergency and protective stopped reports 7, and a stopped
// arm in reduced mode never reports 2.
uint8_t safetyMode(const ArmSnapshot& arm)
{
  if (arm.emergency_stopped)
    return 7;  // robot emergency stop
  if (arm.protective_stopped)
    return 3;  // protective stop
  if (arm.reduced)
    return 2;  // reduced
  return 1;    // normal
}

Derived derive(const ArmSnapshot& arm, const ControllerStatus& status)
{
  Derived d{};
  double payload = arm.io.payload;
  for (int j = 0; j < 6; ++j)
  {
    // Joints 1 and 2 bear the payload, by the cosine of their angle (joint 2 adds joint 1's): with
    // no payload, 1.5 at angle 0 and 0 at a quarter turn. The other joints get a small sine term.
    double gravity = (j == 1 || j == 2) ? (1.5 + payload) * std::cos(arm.q_target[1] + (j == 2 ? arm.q_target[2] : 0)) :
                                          0.1 * std::sin(arm.q_target[j]);
    // For joint 1 at angle 0, at rest and without payload: 0.25 * 2 + 1.5 = 2.0, hence an m_target
    // of 25, an actual current of 2.02 and a control current of 1.96.
    d.i_target[j] = 0.25 * (j + 1) + gravity + 0.05 * arm.qd_target[j];
    d.m_target[j] = 12.5 * d.i_target[j];
    d.i_actual[j] = d.i_target[j] + 0.01 * (j + 1);
    d.i_control[j] = d.i_target[j] - 0.02 * (j + 1);
    d.motor_temperatures[j] = 31.25 + 0.75 * j;
    d.v_actual[j] = 47.625 - 0.125 * j;
    d.joint_modes[j] = 253.0;  // running
  }
  d.tool_actual = toolPose(arm.q_actual);
  d.tool_target = toolPose(arm.q_target);
  d.speed_actual = toolSpeed(arm.q_actual, arm.qd_actual);
  d.speed_target = toolSpeed(arm.q_target, arm.qd_target);
  d.tcp_force = { 0.5 + 0.25 * std::sin(arm.q_actual[0]), -0.75, -9.81 * payload - 2.0, 0.03125, -0.0625, 0.09375 };
  d.accelerometer = toolGravity(arm.q_actual);
  d.elbow_position = elbowPosition(arm.q_actual);
  d.elbow_velocity = elbowVelocity(arm.q_actual, arm.qd_actual);
  double v = std::sqrt(d.speed_actual[0] * d.speed_actual[0] + d.speed_actual[1] * d.speed_actual[1] +
                       d.speed_actual[2] * d.speed_actual[2]);
  d.linear_momentum_norm = (5.0 + payload) * v;
  d.speed_scaling = arm.speed_scaling;
  d.v_main = 48.125;
  d.v_robot = 47.875;
  d.i_robot = 0.8;
  for (double i : d.i_actual)
    d.i_robot += 0.05 * std::fabs(i);
  d.robot_mode = arm.robot_mode;
  d.safety_mode = safetyMode(arm);
  d.program_state = status.program_running ? 2.0 : 1.0;
  return d;
}

// The mode numbers differ between the two families: 7 counts as powered in 3.x and as unpowered in
// 1.x.
bool powerOn(const ControllerVersion& version, uint8_t mode)
{
  if (version.isV1())
    return mode != 7 && mode != 8 && mode != 9;  // no power, not connected, shut down
  return mode >= 4 && mode <= 7;                 // power on, idle, backdrive, running
}

// malformedPacket cuts this sub-package out by robotModeSize, so a field added or dropped here
// must be matched there. With the 5-byte header the fields come to 29 bytes for V1_X, and to 46
// and 47 for V3_2 and V3_5.
void robotModeData(Writer& w, const ControllerVersion& version, const ArmSnapshot& arm, const ControllerStatus& status)
{
  size_t at = w.beginLength();
  w.u8(ROBOT_MODE_DATA);
  w.u64(status.timestamp_ms);
  w.boolean(version.isV1() ? arm.robot_mode != 8 : arm.robot_mode != 0);  // physical_robot_connected
  w.boolean(true);                                                        // real_robot_enabled
  w.boolean(powerOn(version, arm.robot_mode));
  w.boolean(arm.emergency_stopped);
  w.boolean(arm.protective_stopped);
  w.boolean(status.program_running);
  // A protective stop while a program runs is reported as a pause, though the running flag stays
  // true.
  w.boolean(status.program_paused || (status.program_running && arm.protective_stopped));  // program_paused
  RobotModeLayout layout = version.robotModeLayout();
  if (layout == RobotModeLayout::V1_X)
  {
    w.u8(arm.robot_mode);
    // 1.x has no speed scaling of its own: the share its motions run at.
    w.f64(arm.speed_fraction * (arm.reduced ? kReducedScaling : 1.0));
  }
  else
  {
    w.u8(arm.robot_mode);
    w.u8(arm.control_mode);
    w.f64(arm.speed_fraction);  // target_speed_fraction
    w.f64(arm.speed_scaling);
    if (layout == RobotModeLayout::V3_2 || layout == RobotModeLayout::V3_5)
      w.f64(1.0);  // target_speed_fraction_limit
    if (layout == RobotModeLayout::V3_5)
      w.u8(0);  // unknown_internal_use
  }
  w.endLength(at);
}

// Each joint takes 41 bytes: three doubles, four floats and the mode. The sub-package is therefore
// 5 + 6 * 41 = 251 bytes.
void jointData(Writer& w, const ArmSnapshot& arm, const Derived& d)
{
  size_t at = w.beginLength();
  w.u8(JOINT_DATA);
  for (int j = 0; j < 6; ++j)
  {
    w.f64(arm.q_actual[j]);
    w.f64(arm.q_target[j]);
    w.f64(arm.qd_actual[j]);
    w.f32(static_cast<float>(d.i_actual[j]));
    w.f32(static_cast<float>(d.v_actual[j]));
    w.f32(static_cast<float>(d.motor_temperatures[j]));
    w.f32(static_cast<float>(d.motor_temperatures[j] + 4.5));  // micro-controller temperature
    w.u8(253);                                                 // joint mode: running
  }
  w.endLength(at);
}

void toolData(Writer& w, const ArmSnapshot& arm)
{
  size_t at = w.beginLength();
  w.u8(TOOL_DATA);
  w.i8(0);
  w.i8(1);
  w.f64(0.5);   // tool analog input 2
  w.f64(0.75);  // tool analog input 3
  w.f32(47.5f);
  w.u8(static_cast<uint8_t>(arm.io.tool_voltage));
  w.f32(0.125f);
  w.f32(33.0f);
  w.u8(253);
  w.endLength(at);
}

void masterBoardData(Writer& w, const ControllerVersion& version, const ArmSnapshot& arm,
                     const ControllerStatus& status)
{
  const IoState& io = arm.io;
  MasterBoardLayout layout = version.masterBoardLayout();
  bool v1 = layout == MasterBoardLayout::V1_X;
  size_t at = w.beginLength();
  w.u8(MASTERBOARD_DATA);
  if (v1)
  {
    // 1.x has 16-bit fields holding 10 inputs and 10 outputs; later layouts take 18 of each in 32
    // bits. The masks clear higher bits, so input bit 12 is reported by later layouts but not by
    // 1.x.
    w.u16(static_cast<uint16_t>(io.digital_in & 0x3ff));
    w.u16(static_cast<uint16_t>(io.digital_out & 0x3ff));
  }
  else
  {
    w.u32(io.digital_in & 0x3ffff);
    w.u32(io.digital_out & 0x3ffff);
  }
  w.i8(io.analog_in_range[0]);
  w.i8(io.analog_in_range[1]);
  w.f64(io.analog_in[0]);
  w.f64(io.analog_in[1]);
  w.i8(io.analog_out_domain[0]);
  w.i8(io.analog_out_domain[1]);
  w.f64(io.analog_out[0]);
  w.f64(io.analog_out[1]);
  w.f32(36.5f);                  // masterboard temperature
  w.f32(48.25f);                 // robot voltage 48 V
  w.f32(0.875f);                 // robot current
  w.f32(0.0625f);                // IO current
  w.u8(safetyMode(arm));         // master_safety_state (1.x) or safety_mode (3.x)
  w.boolean(v1 || arm.reduced);  // master_on_off_state (1.x, on) or in_reduced_mode (3.x)
  w.boolean(status.euromap);
  if (status.euromap)
  {
    w.i32(0x1234);  // Euromap 67 inputs
    w.i32(0x00ab);  // Euromap 67 outputs
    if (v1)
    {
      // The same two readings as in the other branch, but as integers, the second in thousandths:
      // 150 for 0.15.
      w.i16(24);
      w.i16(150);
    }
    else
    {
      w.f32(24.0f);
      w.f32(0.15f);
    }
  }
  if (!v1)
  {
    w.filler(4);
    if (layout == MasterBoardLayout::V3_2)
    {
      w.u8(0);  // operational mode selector input
      w.u8(1);  // three-position enabling device input
    }
  }
  w.endLength(at);
}

void cartesianInfo(Writer& w, const Derived& d)
{
  size_t at = w.beginLength();
  w.u8(CARTESIAN_INFO);
  w.f64s(d.tool_actual);
  w.endLength(at);
}

void realtimeBody(Writer& w, const ControllerVersion& version, const ArmSnapshot& arm, const ControllerStatus& status)
{
  Derived d = derive(arm, status);
  // The tag replaces the last joint's current after derive has run, so i_robot still sums the
  // computed current. State messages call derive themselves and never carry the tag.
  if (status.realtime_tag)
    d.i_actual[5] = static_cast<double>(*status.realtime_tag);
  RealtimeLayout layout = version.realtimeLayout();
  bool v1 = layout == RealtimeLayout::V1_6__7 || layout == RealtimeLayout::V1_8;

  w.f64(status.time);
  w.f64s(arm.q_target);
  w.f64s(arm.qd_target);
  w.f64s(arm.qdd_target);
  w.f64s(d.i_target);
  w.f64s(d.m_target);
  w.f64s(arm.q_actual);
  w.f64s(arm.qd_actual);
  w.f64s(d.i_actual);
  // Both branches write 288 bytes in different orders, so the digital inputs start at byte 684 of
  // the packet in every layout.
  if (v1)
  {
    w.f64s(d.accelerometer);
    w.filler(120);
    w.f64s(d.tcp_force);
    w.f64s(d.tool_actual);
    w.f64s(d.speed_actual);
  }
  else
  {
    w.f64s(d.i_control);
    w.f64s(d.tool_actual);
    w.f64s(d.speed_actual);
    w.f64s(d.tcp_force);
    w.f64s(d.tool_target);
    w.f64s(d.speed_target);
  }
  w.u64(arm.io.digital_in);
  w.f64s(d.motor_temperatures);
  w.f64(1000.0 + status.time);  // controller_time: a clock of its own
  w.filler(8);
  w.f64(d.robot_mode);
  // The layouts share a growing tail, and each return ends one: the whole packet is 764 bytes
  // here, 812 for V1_8, 1044 for V3_0__1, 1060 for V3_2__3 and 1108 with all fields. The fillers
  // count towards these sizes.
  if (layout == RealtimeLayout::V1_6__7)
    return;
  w.f64s(d.joint_modes);
  if (layout == RealtimeLayout::V1_8)
    return;
  w.f64(d.safety_mode);
  w.filler(48);
  w.f64s(d.accelerometer);
  w.filler(48);
  w.f64(d.speed_scaling);
  w.f64(d.linear_momentum_norm);
  w.filler(16);
  w.f64(d.v_main);
  w.f64(d.v_robot);
  w.f64(d.i_robot);
  w.f64s(d.v_actual);
  if (layout == RealtimeLayout::V3_0__1)
    return;
  w.u64(arm.io.digital_out);
  w.f64(d.program_state);
  if (layout == RealtimeLayout::V3_2__3)
    return;
  w.f64s(d.elbow_position);
  w.f64s(d.elbow_velocity);
}
}  // namespace

std::string versionMessage(const ControllerVersion& version, uint64_t timestamp_ms)
{
  static const std::string kProject = "URControl";
  Writer w;
  size_t at = w.beginLength();
  w.u8(ROBOT_MESSAGE);
  w.u64(timestamp_ms);
  w.u8(254);  // source: the controller
  w.u8(ROBOT_MESSAGE_VERSION);
  // The name carries its own length byte, 9 here; the date further down has none and runs to the
  // end of the message.
  w.u8(static_cast<uint8_t>(kProject.size()));
  w.bytes(kProject);
  w.u8(version.major);
  w.u8(version.minor);
  w.i32(version.bugfix);
  w.u32(version.build);
  w.bytes("22-11-2017, 13:04:25");
  w.endLength(at);
  return w.take();
}

std::string textMessage(const std::string& text, uint64_t timestamp_ms)
{
  Writer w;
  size_t at = w.beginLength();
  w.u8(ROBOT_MESSAGE);
  w.u64(timestamp_ms);
  w.u8(254);
  w.u8(ROBOT_MESSAGE_TEXT);
  w.bytes(text);
  w.endLength(at);
  return w.take();
}

// Robot mode data must stay the first sub-package: malformedPacket expects it at offset 5, after
// the 4-byte length and the type byte.
std::string stateMessage(const ControllerVersion& version, const ArmSnapshot& arm, const ControllerStatus& status)
{
  Derived d = derive(arm, status);
  Writer w;
  size_t at = w.beginLength();
  w.u8(ROBOT_STATE);
  robotModeData(w, version, arm, status);
  jointData(w, arm, d);
  toolData(w, arm);
  masterBoardData(w, version, arm, status);
  cartesianInfo(w, d);
  w.endLength(at);
  return w.take();
}

std::string realtimePacket(const ControllerVersion& version, const ArmSnapshot& arm, const ControllerStatus& status)
{
  Writer w;
  size_t at = w.beginLength();
  realtimeBody(w, version, arm, status);
  w.endLength(at);
  return w.take();
}

bool parseMalformed(const std::string& name, Malformed& out)
{
  static const std::pair<const char*, Malformed> kNames[] = {
    { "oversized", Malformed::Oversized },
    { "tiny-length", Malformed::TinyLength },
    { "truncated", Malformed::Truncated },
    { "long-subpackage", Malformed::LongSubpackage },
    { "bad-subpackage", Malformed::BadSubpackage },
    { "program-state", Malformed::ProgramState },
    { "text", Malformed::Text },
  };
  for (const auto& n : kNames)
    if (name == n.first)
    {
      out = n.second;
      return true;
    }
  return false;
}

// Only Oversized and Truncated look at `realtime`; the other kinds give the same bytes for either
// port.
std::string malformedPacket(Malformed kind, bool realtime, const ControllerVersion& version, const ArmSnapshot& arm,
                            const ControllerStatus& status, size_t oversized_length)
{
  Writer w;
  switch (kind)
  {
    case Malformed::Oversized: {
      std::string p = realtime ? realtimePacket(version, arm, status) : stateMessage(version, arm, status);
      // Sizes are unsigned, so a wanted length below the packet's own is raised to it; the
      // subtractions below would wrap otherwise.
      if (oversized_length < p.size())
        oversized_length = p.size();
      size_t at = w.beginLength();
      w.bytes(p.substr(4));
      // A sub-package needs 5 bytes for its length and type, so a gap of 0 to 4 gets bare filler.
      // Growing a 600-byte state message to 1000 adds one sub-package of 5 + 395 = 400 bytes.
      if (!realtime && oversized_length - p.size() >= 5)
      {
        // Pad with one sub-package of an unknown kind, so the message stays well formed.
        size_t sub = w.beginLength();
        w.u8(99);
        w.filler(oversized_length - p.size() - 5);
        w.endLength(sub);
      }
      else
        w.filler(oversized_length - p.size());
      w.endLength(at);
      return w.take();
    }
    case Malformed::TinyLength:
      // A length that includes its own 4 bytes can never be as small as 2.
      w.u32(2);
      return w.take();
    case Malformed::ProgramState: {
      size_t at = w.beginLength();
      w.u8(PROGRAM_STATE_MESSAGE);
      w.u64(status.timestamp_ms);
      w.u8(0);
      w.bytes("variable update");
      w.endLength(at);
      return w.take();
    }
    case Malformed::Text:
      return textMessage("a robot message that is not the version", status.timestamp_ms);
    case Malformed::Truncated:
      if (realtime)
      {
        std::string p = realtimePacket(version, arm, status);
        // Even the shortest layout has 764 bytes, so 700 always cuts. The new length field says
        // 700 too, which leaves the framing consistent and only the fields short.
        p.resize(700);
        Writer len;
        len.u32(700);
        return len.str() + p.substr(4);
      }
      // A state port's truncated packet is a robot mode data sub-package one byte short.
      [[fallthrough]];
    case Malformed::LongSubpackage: {
      std::string state = stateMessage(version, arm, status);
      // The robot mode data sub-package starts at offset 5 of the message.
      size_t rmd = robotModeSize(version.robotModeLayout());
      // Skips the message's and the sub-package's 5-byte headers. For V3_5 that leaves 47 - 5 = 42
      // bytes, which become 43 or 41; endLength then writes a length that matches the changed
      // content.
      std::string body = state.substr(5 + 5, rmd - 5);
      if (kind == Malformed::LongSubpackage)
        body.push_back('\0');
      else
        body.pop_back();
      size_t at = w.beginLength();
      w.u8(ROBOT_STATE);
      size_t sub = w.beginLength();
      w.u8(ROBOT_MODE_DATA);
      w.bytes(body);
      w.endLength(sub);
      w.bytes(state.substr(5 + rmd));
      w.endLength(at);
      return w.take();
    }
    case Malformed::BadSubpackage: {
      size_t at = w.beginLength();
      w.u8(ROBOT_STATE);
      // Claims 1000 bytes where 5 + 195 = 200 are present, counting the claim itself, while the
      // message's own length is right at 205.
      w.u32(1000);
      w.u8(JOINT_DATA);
      w.filler(195);
      w.endLength(at);
      return w.take();
    }
  }
  return w.take();
}
}  // namespace tessera_sim
