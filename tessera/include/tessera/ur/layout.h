#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <type_traits>

#include "tessera/bin_parser.h"
#include "tessera/types.h"

// A packet's wire layout written down as a list of steps (a stored field, a
// bit set cut from a word, or a skipped area), so that one definition both
// reads the bytes and tells the compiler how many bytes it covers. Each packet
// class checks its SIZE against its layout with a static_assert next to it.
//
// Reads go through BinParser: a layout that runs past the window leaves the
// parser failed() instead of reading outside it.
namespace wire
{
template <typename T>
struct IsStdArray : std::false_type
{
};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type
{
};

template <typename T>
struct AlwaysFalse : std::false_type
{
};

// Bytes that one value of T occupies on the wire.
template <typename T>
constexpr size_t width()
{
  if constexpr (std::is_same<T, bool>::value)
    return 1;
  else if constexpr (std::is_same<T, double>::value)
    return 8;
  else if constexpr (std::is_same<T, float>::value)
    return 4;
  else if constexpr (std::is_integral<T>::value || std::is_enum<T>::value)
    return sizeof(T);
  else if constexpr (std::is_same<T, double3_t>::value)
    return 3 * width<double>();
  else if constexpr (std::is_same<T, cartesian_coord_t>::value)
    return 2 * width<double3_t>();
  else if constexpr (IsStdArray<T>::value)
    return std::tuple_size<T>::value * width<typename T::value_type>();
  else
    static_assert(AlwaysFalse<T>::value, "no wire width known for this type");
}

static_assert(sizeof(double) == 8 && sizeof(float) == 4, "IEEE 754 binary64 and binary32 expected");

// A stored field, read with the BinParser overload for its type.
template <auto Member>
struct Field;

template <typename C, typename M, M C::*Member>
struct Field<Member>
{
  static constexpr size_t wire = width<M>();
  static constexpr size_t stored = wire;

  template <typename Obj>
  static void read(BinParser& bp, Obj& obj)
  {
    bp.parse(obj.*Member);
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
  static void read(BinParser& bp, Obj& obj)
  {
    bp.parse<Word>(obj.*Member);
  }
};

// An area of the layout that is passed over and not stored.
template <size_t N>
struct Skip
{
  static constexpr size_t wire = N;
  static constexpr size_t stored = 0;

  template <typename Obj>
  static void read(BinParser& bp, Obj&)
  {
    bp.consume(N);
  }
};

// Steps read one after the other, in wire order.
template <typename... Steps>
struct Layout
{
  static constexpr size_t wire = (size_t{ 0 } + ... + Steps::wire);
  static constexpr size_t stored = (size_t{ 0 } + ... + Steps::stored);
  static constexpr size_t steps = sizeof...(Steps);

  template <typename Obj>
  static void read(BinParser& bp, Obj& obj)
  {
    (Steps::read(bp, obj), ...);
  }
};

// The decode step of a packet class whose layout is that of `Base` followed by
// its own `Fields`. Self's whole SIZE is checked before the first read, so the
// reads of the base cannot run short; the failed() test after the last read is
// what keeps a layout from ever counting as decoded when the window was too
// small for it.
template <typename Self, typename Base>
bool parseExtended(BinParser& bp, Self& self)
{
  if (!bp.checkSize<Self>())
    return false;
  if (!self.Base::parseWith(bp))
    return false;
  Self::Fields::read(bp, self);
  return !bp.failed();
}
}  // namespace wire
