#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessera/bin_parser.h"
#include "tessera/pipeline.h"
#include "tessera/types.h"
#include "tessera/ur/layout.h"

// Realtime packets (port 30003) in the five supported layouts. Each class
// names the controller versions it serves; the version factory decides which
// one a controller gets.
//
// SIZE of each class: wire bytes of the fields it stores (its own and its
// bases'), without the skipped areas and without the length field. WIRE_SIZE:
// every byte its layout reads after the length field, skipped areas included.
// A packet with fewer bytes than WIRE_SIZE after its length field is refused.
//
// Each class's Wire is its whole layout (the one it extends followed by its
// own steps), checked against the window once and then decoded at fixed
// offsets. parseWith is defined here, where the realtime parser sees it: the
// parser calls it on the class it made, without a virtual call, and the
// compiler inlines the decode there.

class URRTPacketConsumer;

class RTPacket
{
public:
  // Reads the layout after the length field; false (nothing kept) when the
  // packet is too short for it. Never reads outside `bp`.
  virtual bool parseWith(BinParser& bp) = 0;
  // Hands the packet, as its concrete class, to the matching consume overload.
  virtual bool consumeWith(URRTPacketConsumer& consumer) = 0;
  // Packets are owned and deleted through this base.
  virtual ~RTPacket() = default;
};

using joint_array_t = std::array<double, 6>;

// The fields that every realtime layout has. Arrays are in the controller's
// joint order: base, shoulder, elbow, wrist 1, wrist 2, wrist 3.
class RTShared
{
public:
  static constexpr size_t SIZE = 608;

  double time = 0;
  joint_array_t q_target{};
  joint_array_t qd_target{};
  joint_array_t qdd_target{};
  joint_array_t i_target{};
  joint_array_t m_target{};
  joint_array_t q_actual{};
  joint_array_t qd_actual{};
  joint_array_t i_actual{};
  // Force (x, y, z) and torque (x, y, z) at the tool centre point.
  joint_array_t tcp_force{};
  cartesian_coord_t tool_vector_actual{};
  cartesian_coord_t tcp_speed_actual{};
  // The eight bytes as a big-endian unsigned integer, not a converted double.
  uint64_t digital_inputs = 0;
  joint_array_t motor_temperatures{};
  double controller_time = 0;
  double robot_mode = 0;

  // The block from `time` to `i_actual`, for a caller that reads the blocks
  // one by one (the packet classes read their whole Wire at once).
  void parse_shared1(BinParser& bp);
  // The block from `digital_inputs` to `robot_mode`.
  void parse_shared2(BinParser& bp);

  struct Leading;
  struct Trailing;
};

struct RTShared::Leading
  : wire::Layout<wire::Field<&RTShared::time>, wire::Field<&RTShared::q_target>, wire::Field<&RTShared::qd_target>,
                 wire::Field<&RTShared::qdd_target>, wire::Field<&RTShared::i_target>, wire::Field<&RTShared::m_target>,
                 wire::Field<&RTShared::q_actual>, wire::Field<&RTShared::qd_actual>, wire::Field<&RTShared::i_actual>>
{
};
struct RTShared::Trailing
  : wire::Layout<wire::Field<&RTShared::digital_inputs>, wire::Field<&RTShared::motor_temperatures>,
                 wire::Field<&RTShared::controller_time>, wire::Skip<8>, wire::Field<&RTShared::robot_mode>>
{
};
static_assert(RTShared::Leading::wire == 392, "time to i_actual");
static_assert(RTShared::Trailing::wire == 80, "digital_inputs to robot_mode");
// The three pose/force arrays sit between the two blocks, in a different order per generation.
static_assert(RTShared::Leading::stored + size_t{ 3 } * 48 + RTShared::Trailing::stored == RTShared::SIZE,
              "the shared fields");

// Controller 1.6 to 1.7, and the 1.x versions before 1.6.
class RTState_V1_6__7
  : public RTShared
  , public RTPacket
{
public:
  static constexpr size_t SIZE = 632;
  static constexpr size_t WIRE_SIZE = 760;

  bool parseWith(BinParser& bp) override;
  bool consumeWith(URRTPacketConsumer& consumer) override;

  double3_t tool_accelerometer_values{};

  // Between the shared blocks, and the whole layout.
  struct Middle;
  struct Wire;
};

struct RTState_V1_6__7::Middle
  : wire::Layout<wire::Field<&RTState_V1_6__7::tool_accelerometer_values>, wire::Skip<120>,
                 wire::Field<&RTShared::tcp_force>, wire::Field<&RTShared::tool_vector_actual>,
                 wire::Field<&RTShared::tcp_speed_actual>>
{
};
struct RTState_V1_6__7::Wire : wire::Layout<RTShared::Leading, RTState_V1_6__7::Middle, RTShared::Trailing>
{
};
static_assert(RTState_V1_6__7::Wire::stored == RTState_V1_6__7::SIZE, "1.6 stored fields");
static_assert(RTState_V1_6__7::Wire::wire == RTState_V1_6__7::WIRE_SIZE,
              "a 1.6 packet is 764 bytes with its length field");

inline bool RTState_V1_6__7::parseWith(BinParser& bp)
{
  return wire::parseWhole(bp, *this);
}

// Controller 1.8: the 1.6 layout plus the joint modes.
class RTState_V1_8 : public RTState_V1_6__7
{
public:
  static constexpr size_t SIZE = 680;
  static constexpr size_t WIRE_SIZE = 808;

  bool parseWith(BinParser& bp) override;
  bool consumeWith(URRTPacketConsumer& consumer) override;

  joint_array_t joint_modes{};

  struct Fields;
  struct Wire;
};

struct RTState_V1_8::Fields : wire::Layout<wire::Field<&RTState_V1_8::joint_modes>>
{
};
struct RTState_V1_8::Wire : wire::Layout<RTState_V1_6__7::Wire, RTState_V1_8::Fields>
{
};
static_assert(RTState_V1_8::Wire::stored == RTState_V1_8::SIZE, "1.8 stored fields");
static_assert(RTState_V1_8::Wire::wire == RTState_V1_8::WIRE_SIZE, "a 1.8 packet is 812 bytes with its length field");

inline bool RTState_V1_8::parseWith(BinParser& bp)
{
  return wire::parseWhole(bp, *this);
}

// Controller 3.0 to 3.1. The block between the shared ones is ordered
// differently from 1.x, and more follows after them.
class RTState_V3_0__1
  : public RTShared
  , public RTPacket
{
public:
  static constexpr size_t SIZE = 920;
  static constexpr size_t WIRE_SIZE = 1040;

  bool parseWith(BinParser& bp) override;
  bool consumeWith(URRTPacketConsumer& consumer) override;

  joint_array_t i_control{};
  cartesian_coord_t tool_vector_target{};
  cartesian_coord_t tcp_speed_target{};
  joint_array_t joint_modes{};
  double safety_mode = 0;
  double3_t tool_accelerometer_values{};
  double speed_scaling = 0;
  double linear_momentum_norm = 0;
  double v_main = 0;
  double v_robot = 0;
  double i_robot = 0;
  joint_array_t v_actual{};

  // Between the shared blocks, after them, and the whole layout.
  struct Middle;
  struct Tail;
  struct Wire;
};

struct RTState_V3_0__1::Middle
  : wire::Layout<wire::Field<&RTState_V3_0__1::i_control>, wire::Field<&RTShared::tool_vector_actual>,
                 wire::Field<&RTShared::tcp_speed_actual>, wire::Field<&RTShared::tcp_force>,
                 wire::Field<&RTState_V3_0__1::tool_vector_target>, wire::Field<&RTState_V3_0__1::tcp_speed_target>>
{
};
struct RTState_V3_0__1::Tail
  : wire::Layout<wire::Field<&RTState_V3_0__1::joint_modes>, wire::Field<&RTState_V3_0__1::safety_mode>, wire::Skip<48>,
                 wire::Field<&RTState_V3_0__1::tool_accelerometer_values>, wire::Skip<48>,
                 wire::Field<&RTState_V3_0__1::speed_scaling>, wire::Field<&RTState_V3_0__1::linear_momentum_norm>,
                 wire::Skip<8>, wire::Skip<8>, wire::Field<&RTState_V3_0__1::v_main>,
                 wire::Field<&RTState_V3_0__1::v_robot>, wire::Field<&RTState_V3_0__1::i_robot>,
                 wire::Field<&RTState_V3_0__1::v_actual>>
{
};
struct RTState_V3_0__1::Wire
  : wire::Layout<RTShared::Leading, RTState_V3_0__1::Middle, RTShared::Trailing, RTState_V3_0__1::Tail>
{
};
static_assert(RTState_V3_0__1::Wire::stored == RTState_V3_0__1::SIZE, "3.0 stored fields");
static_assert(RTState_V3_0__1::Wire::wire == RTState_V3_0__1::WIRE_SIZE,
              "a 3.0 packet is 1044 bytes with its length field");

inline bool RTState_V3_0__1::parseWith(BinParser& bp)
{
  return wire::parseWhole(bp, *this);
}

// Controller 3.2 to 3.4: the 3.0 layout plus digital outputs and program state.
class RTState_V3_2__3 : public RTState_V3_0__1
{
public:
  static constexpr size_t SIZE = 936;
  static constexpr size_t WIRE_SIZE = 1056;

  bool parseWith(BinParser& bp) override;
  bool consumeWith(URRTPacketConsumer& consumer) override;

  // Like digital_inputs: the eight bytes as an unsigned integer.
  uint64_t digital_outputs = 0;
  double program_state = 0;

  struct Fields;
  struct Wire;
};

struct RTState_V3_2__3::Fields
  : wire::Layout<wire::Field<&RTState_V3_2__3::digital_outputs>, wire::Field<&RTState_V3_2__3::program_state>>
{
};
struct RTState_V3_2__3::Wire : wire::Layout<RTState_V3_0__1::Wire, RTState_V3_2__3::Fields>
{
};
static_assert(RTState_V3_2__3::Wire::stored == RTState_V3_2__3::SIZE, "3.2 stored fields");
static_assert(RTState_V3_2__3::Wire::wire == RTState_V3_2__3::WIRE_SIZE,
              "a 3.2 packet is 1060 bytes with its length field");

inline bool RTState_V3_2__3::parseWith(BinParser& bp)
{
  return wire::parseWhole(bp, *this);
}

// Controller 3.5 to 5.1 (and newer majors): the 3.2 layout plus the elbow.
class RTState_V3_5__5_1 : public RTState_V3_2__3
{
public:
  static constexpr size_t SIZE = 984;
  static constexpr size_t WIRE_SIZE = 1104;

  bool parseWith(BinParser& bp) override;
  bool consumeWith(URRTPacketConsumer& consumer) override;

  double3_t elbow_position{};
  double3_t elbow_velocity{};

  struct Fields;
  struct Wire;
};

struct RTState_V3_5__5_1::Fields
  : wire::Layout<wire::Field<&RTState_V3_5__5_1::elbow_position>, wire::Field<&RTState_V3_5__5_1::elbow_velocity>>
{
};
struct RTState_V3_5__5_1::Wire : wire::Layout<RTState_V3_2__3::Wire, RTState_V3_5__5_1::Fields>
{
};
static_assert(RTState_V3_5__5_1::Wire::stored == RTState_V3_5__5_1::SIZE, "3.5 stored fields");
static_assert(RTState_V3_5__5_1::Wire::wire == RTState_V3_5__5_1::WIRE_SIZE,
              "a 3.5 packet is 1108 bytes with its length field");

inline bool RTState_V3_5__5_1::parseWith(BinParser& bp)
{
  return wire::parseWhole(bp, *this);
}

// Receives realtime packets as their concrete class; consumers that need only
// the common fields derive from URRTSharedConsumer below.
//
// Thread: the realtime pipeline's consumer thread.
class URRTPacketConsumer : public IConsumer<RTPacket>
{
public:
  bool consume(std::shared_ptr<RTPacket> packet) override
  {
    return packet->consumeWith(*this);
  }

  virtual bool consume(RTState_V1_6__7& state) = 0;
  virtual bool consume(RTState_V1_8& state) = 0;
  virtual bool consume(RTState_V3_0__1& state) = 0;
  virtual bool consume(RTState_V3_2__3& state) = 0;
  virtual bool consume(RTState_V3_5__5_1& state) = 0;

protected:
  ~URRTPacketConsumer() = default;
};

// A realtime consumer that reads only the fields every layout shares: each
// layout's consume hands the packet, as its RTShared part, to consumeShared
// and returns its result.
//
// Thread: the realtime pipeline's consumer thread.
class URRTSharedConsumer : public URRTPacketConsumer
{
public:
  using URRTPacketConsumer::consume;
  bool consume(RTState_V1_6__7& state) final
  {
    return consumeShared(state);
  }
  bool consume(RTState_V1_8& state) final
  {
    return consumeShared(state);
  }
  bool consume(RTState_V3_0__1& state) final
  {
    return consumeShared(state);
  }
  bool consume(RTState_V3_2__3& state) final
  {
    return consumeShared(state);
  }
  bool consume(RTState_V3_5__5_1& state) final
  {
    return consumeShared(state);
  }

protected:
  // The packet's shared fields, whatever its layout; false ends the consumer side.
  virtual bool consumeShared(RTShared& shared) = 0;

  ~URRTSharedConsumer() = default;
};
