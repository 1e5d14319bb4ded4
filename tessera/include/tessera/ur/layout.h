#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tessera/bin_parser.h"
#include "tessera/types.h"

// A packet's wire layout written down as a list of steps (a stored field, a
// bit set cut from a word, or a skipped area), so that one definition both
// reads the bytes and tells the compiler how many bytes it covers. Each packet
// class checks its SIZE against its layout with a static_assert next to it.
//
// A layout that would run past the window reads nothing and leaves the
// parser failed() instead of reading outside it.
namespace wire
{
static_assert(sizeof(double) == 8 && sizeof(float) == 4, "IEEE 754 binary64 and binary32 expected");

// A stored field, decoded with the BinParser decoder for its type.
template <auto Member>
struct Field;

template <typename C, typename M, M C::*Member>
struct Field<Member>
{
  static constexpr size_t wire = BinParser::wireSize<M>();
  static constexpr size_t stored = wire;

  template <typename Obj>
  static void load(const uint8_t* at, Obj& obj)
  {
    BinParser::load(at, obj.*Member);
  }
};

// A bit set stored from the low bits of one big-endian word of type Word.
template <typename Word, auto Member>
struct Bits;

template <typename Word, typename C, size_t N, std::bitset<N> C::*Member>
struct Bits<Word, Member>
{
  static_assert(N <= 8 * sizeof(Word), "the word must hold every bit of the set");
  static constexpr size_t wire = sizeof(Word);
  static constexpr size_t stored = wire;

  template <typename Obj>
  static void load(const uint8_t* at, Obj& obj)
  {
    BinParser::loadBits<Word>(at, obj.*Member);
  }
};

// An area of the layout that is passed over and not stored.
template <size_t N>
struct Skip
{
  static constexpr size_t wire = N;
  static constexpr size_t stored = 0;

  template <typename Obj>
  static void load(const uint8_t*, Obj&)
  {
  }
};

// Steps one after the other, in wire order; a layout is itself a step.
//
// `read` checks the window once for the whole layout and then decodes every
// step at its fixed offset from one pointer. Checking each field instead
// costs more than decoding it: the position has to be reloaded after every
// store, and the compiler can neither merge nor schedule the loads.
template <typename... Steps>
struct Layout
{
  static constexpr size_t wire = (size_t{ 0 } + ... + Steps::wire);
  static constexpr size_t stored = (size_t{ 0 } + ... + Steps::stored);
  static constexpr size_t steps = sizeof...(Steps);

  // Reads nothing and leaves the parser failed() when fewer than `wire`
  // bytes remain.
  template <typename Obj>
  static void read(BinParser& bp, Obj& obj)
  {
    if (const uint8_t* at = bp.take(wire))
      load(at, obj);
  }

  // Decodes the `wire` bytes at `at`, which never overlap `obj` (the bytes
  // are the stream's buffer, the object a packet of its own). Saying so lets
  // the compiler merge and vectorise the loads and stores of neighbouring
  // one-byte fields, which it must otherwise keep apart in case a store to
  // the packet changed the bytes still to be read.
  template <typename Obj>
  static void load(const uint8_t* __restrict at, Obj& obj)
  {
    loadSteps(at, obj, std::index_sequence_for<Steps...>{});
  }

private:
  // Where step I begins: the wire bytes of the steps before it.
  template <size_t I>
  static constexpr size_t offset()
  {
    constexpr size_t widths[] = { Steps::wire..., 0 };
    size_t sum = 0;
    for (size_t i = 0; i < I; ++i)
      sum += widths[i];
    return sum;
  }

  template <typename Obj, size_t... I>
  static void loadSteps([[maybe_unused]] const uint8_t* at, [[maybe_unused]] Obj& obj, std::index_sequence<I...>)
  {
    (Steps::load(at + offset<I>(), obj), ...);
  }
};

// The decode step of a packet class whose whole layout is its `Wire` (the
// layout of the class it extends, if any, followed by its own steps). SIZE is
// checked before anything is read: a smaller window refuses the packet and
// leaves the parser as it was. A window of at least SIZE but shorter than the
// layout (whose skipped areas SIZE may leave out) reads nothing and leaves the
// parser failed(); the failed() test is what keeps such a packet from ever
// counting as decoded.
template <typename Self>
bool parseWhole(BinParser& bp, Self& self)
{
  if (!bp.checkSize<Self>())
    return false;
  Self::Wire::read(bp, self);
  return !bp.failed();
}
}  // namespace wire
