#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "tessera/bin_parser.h"
#include "tessera/ur/layout.h"
#include "tessera/ur/state.h"

// Masterboard data: the MASTERBOARD_DATA sub-package of a state message with
// the controller's IO, supply measurements, safety state and the optional
// Euromap 67 block. The Euromap fields are read only when
// euromap67_interface_installed is set; otherwise they stay zero.
//
// The layout of each generation is its Front (up to and including the Euromap
// flag), the Euromap block when the flag is set, and its Back. SIZE covers
// Front and Back and is checked before anything is read; the block is checked
// on its own once the flag is known. In the 3.x layouts the Back is not
// covered by either check when the block is present: a sub-package that ends
// inside it leaves the parser failed(), which refuses the packet.
//
// parseWith is defined here, where the state parser sees it: the parser calls
// it on the class it made, without a virtual call, and the compiler inlines
// the whole decode into the parser's loop.

// The fields that every layout has. Its parseWith reads the 52 bytes from
// analog_input_range0 to master_IO_current; the flag and the Euromap words are
// read by the versioned classes, whose layouts place them differently.
class SharedMasterBoardData
{
public:
  // No size check of its own (the versioned classes check their SIZE first).
  virtual bool parseWith(BinParser& bp);

  int8_t analog_input_range0 = 0;
  int8_t analog_input_range1 = 0;
  double analog_input0 = 0;
  double analog_input1 = 0;
  int8_t analog_output_domain0 = 0;
  int8_t analog_output_domain1 = 0;
  double analog_output0 = 0;
  double analog_output1 = 0;
  float master_board_temperature = 0;
  float robot_voltage_48V = 0;
  float robot_current = 0;
  float master_IO_current = 0;

  bool euromap67_interface_installed = false;
  int32_t euromap_input_bits = 0;
  int32_t euromap_output_bits = 0;

  struct Fields;

protected:
  ~SharedMasterBoardData() = default;

  // The decode of one generation's layout into `data` (see the top of this file).
  template <typename Data>
  static bool parseGeneration(BinParser& bp, Data& data)
  {
    if (!bp.checkSize<Data>())
      return false;
    Data::Front::read(bp, data);
    if (data.euromap67_interface_installed)
    {
      if (!bp.checkSize(Data::EURO_SIZE))
        return false;
      Data::Euromap::read(bp, data);
    }
    Data::Back::read(bp, data);
    return !bp.failed();
  }
};

struct SharedMasterBoardData::Fields
  : wire::Layout<
        wire::Field<&SharedMasterBoardData::analog_input_range0>,
        wire::Field<&SharedMasterBoardData::analog_input_range1>, wire::Field<&SharedMasterBoardData::analog_input0>,
        wire::Field<&SharedMasterBoardData::analog_input1>, wire::Field<&SharedMasterBoardData::analog_output_domain0>,
        wire::Field<&SharedMasterBoardData::analog_output_domain1>, wire::Field<&SharedMasterBoardData::analog_output0>,
        wire::Field<&SharedMasterBoardData::analog_output1>,
        wire::Field<&SharedMasterBoardData::master_board_temperature>,
        wire::Field<&SharedMasterBoardData::robot_voltage_48V>, wire::Field<&SharedMasterBoardData::robot_current>,
        wire::Field<&SharedMasterBoardData::master_IO_current>>
{
};
static_assert(SharedMasterBoardData::Fields::wire == 52, "analog IO and supply measurements");

// Controller 1.x. SIZE: body bytes needed before anything is read (the layout
// without the Euromap block); EURO_SIZE: the Euromap block.
class MasterBoardData_V1_X
  : public SharedMasterBoardData
  , public StatePacket
{
public:
  static constexpr size_t SIZE = 59;
  static constexpr size_t EURO_SIZE = 12;

  ~MasterBoardData_V1_X() override = default;
  bool parseWith(BinParser& bp) override;
  bool consumeWith(URStatePacketConsumer& consumer) override;

  std::bitset<10> digital_input_bits;
  std::bitset<10> digital_output_bits;
  uint8_t master_safety_state = 0;
  bool master_on_off_state = false;
  int16_t euromap_voltage = 0;
  int16_t euromap_current = 0;

  // Before the shared fields, after them, and the optional block; Front and
  // Back as parseGeneration reads them.
  struct Head;
  struct Tail;
  struct Euromap;
  struct Front;
  using Back = wire::Layout<>;
};

struct MasterBoardData_V1_X::Head
  : wire::Layout<wire::Bits<uint16_t, &MasterBoardData_V1_X::digital_input_bits>,
                 wire::Bits<uint16_t, &MasterBoardData_V1_X::digital_output_bits>>
{
};
struct MasterBoardData_V1_X::Tail
  : wire::Layout<wire::Field<&MasterBoardData_V1_X::master_safety_state>,
                 wire::Field<&MasterBoardData_V1_X::master_on_off_state>,
                 wire::Field<&MasterBoardData_V1_X::euromap67_interface_installed>>
{
};
struct MasterBoardData_V1_X::Euromap
  : wire::Layout<
        wire::Field<&MasterBoardData_V1_X::euromap_input_bits>, wire::Field<&MasterBoardData_V1_X::euromap_output_bits>,
        wire::Field<&MasterBoardData_V1_X::euromap_voltage>, wire::Field<&MasterBoardData_V1_X::euromap_current>>
{
};
struct MasterBoardData_V1_X::Front
  : wire::Layout<MasterBoardData_V1_X::Head, SharedMasterBoardData::Fields, MasterBoardData_V1_X::Tail>
{
};
static_assert(MasterBoardData_V1_X::Front::wire + MasterBoardData_V1_X::Back::wire == MasterBoardData_V1_X::SIZE,
              "1.x masterboard data without Euromap ends at byte 64 of the sub-package");
static_assert(MasterBoardData_V1_X::Euromap::wire == MasterBoardData_V1_X::EURO_SIZE, "1.x Euromap block");

inline bool MasterBoardData_V1_X::parseWith(BinParser& bp)
{
  return parseGeneration(bp, *this);
}

// Controller 3.0 to 3.1 (and the state layout of 3.2). SIZE counts the four
// bytes that follow the flag (or the Euromap block) and are not stored.
class MasterBoardData_V3_0__1
  : public SharedMasterBoardData
  , public StatePacket
{
public:
  static constexpr size_t SIZE = 67;
  static constexpr size_t EURO_SIZE = 16;

  ~MasterBoardData_V3_0__1() override = default;
  bool parseWith(BinParser& bp) override;
  bool consumeWith(URStatePacketConsumer& consumer) override;

  std::bitset<18> digital_input_bits;
  std::bitset<18> digital_output_bits;
  uint8_t safety_mode = 0;
  bool in_reduced_mode = false;
  float euromap_voltage = 0;
  float euromap_current = 0;

  // Before the shared fields, after them, the optional block, and the end;
  // Front and Back as parseGeneration reads them.
  struct Head;
  struct Tail;
  struct Euromap;
  struct Trailer;
  struct Front;
  struct Back;
};

struct MasterBoardData_V3_0__1::Head
  : wire::Layout<wire::Bits<uint32_t, &MasterBoardData_V3_0__1::digital_input_bits>,
                 wire::Bits<uint32_t, &MasterBoardData_V3_0__1::digital_output_bits>>
{
};
struct MasterBoardData_V3_0__1::Tail
  : wire::Layout<wire::Field<&MasterBoardData_V3_0__1::safety_mode>,
                 wire::Field<&MasterBoardData_V3_0__1::in_reduced_mode>,
                 wire::Field<&MasterBoardData_V3_0__1::euromap67_interface_installed>>
{
};
struct MasterBoardData_V3_0__1::Euromap
  : wire::Layout<wire::Field<&MasterBoardData_V3_0__1::euromap_input_bits>,
                 wire::Field<&MasterBoardData_V3_0__1::euromap_output_bits>,
                 wire::Field<&MasterBoardData_V3_0__1::euromap_voltage>,
                 wire::Field<&MasterBoardData_V3_0__1::euromap_current>>
{
};
struct MasterBoardData_V3_0__1::Trailer : wire::Layout<wire::Skip<4>>
{
};
struct MasterBoardData_V3_0__1::Front
  : wire::Layout<MasterBoardData_V3_0__1::Head, SharedMasterBoardData::Fields, MasterBoardData_V3_0__1::Tail>
{
};
struct MasterBoardData_V3_0__1::Back : wire::Layout<MasterBoardData_V3_0__1::Trailer>
{
};
static_assert(MasterBoardData_V3_0__1::Front::wire + MasterBoardData_V3_0__1::Back::wire ==
                  MasterBoardData_V3_0__1::SIZE,
              "3.0 masterboard data without Euromap ends at byte 72 of the sub-package");
static_assert(MasterBoardData_V3_0__1::Euromap::wire == MasterBoardData_V3_0__1::EURO_SIZE, "3.x Euromap block");

inline bool MasterBoardData_V3_0__1::parseWith(BinParser& bp)
{
  return parseGeneration(bp, *this);
}

// Controller 3.3 and later: the 3.0 layout plus two safety inputs.
class MasterBoardData_V3_2 : public MasterBoardData_V3_0__1
{
public:
  static constexpr size_t SIZE = 69;

  ~MasterBoardData_V3_2() override = default;
  bool parseWith(BinParser& bp) override;
  bool consumeWith(URStatePacketConsumer& consumer) override;

  uint8_t operational_mode_selector_input = 0;
  uint8_t three_position_enabling_device_input = 0;

  // Its own fields, and the 3.0 Back followed by them.
  struct Fields;
  struct Back;
};

struct MasterBoardData_V3_2::Fields
  : wire::Layout<wire::Field<&MasterBoardData_V3_2::operational_mode_selector_input>,
                 wire::Field<&MasterBoardData_V3_2::three_position_enabling_device_input>>
{
};
struct MasterBoardData_V3_2::Back : wire::Layout<MasterBoardData_V3_0__1::Back, MasterBoardData_V3_2::Fields>
{
};
static_assert(MasterBoardData_V3_2::Front::wire + MasterBoardData_V3_2::Back::wire == MasterBoardData_V3_2::SIZE,
              "3.2 masterboard data without Euromap ends at byte 74 of the sub-package");

inline bool MasterBoardData_V3_2::parseWith(BinParser& bp)
{
  return parseGeneration(bp, *this);
}
