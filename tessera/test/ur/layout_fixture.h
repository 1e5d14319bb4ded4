#pragma once

// An independent writer of controller packets for the decoder tests. A layout
// is a table of (offset, field) rows copied from the controller's offset
// tables; the writer puts a distinctive big-endian value at every row's offset
// and the row checks that the decoded field holds exactly that value. Nothing
// here uses the decoders' own layout definitions.
//
// Values depend on the offset and on a round number, so a field read from the
// wrong offset, in the wrong byte order or with the wrong width never matches;
// booleans are checked over several rounds so that each one gets its own
// pattern of true and false.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "tessera/types.h"

namespace fixture
{
class Bytes
{
public:
  explicit Bytes(size_t n, uint8_t fill = 0xC3) : data_(n, fill)
  {
  }

  void u8(size_t off, uint8_t v)
  {
    data_.at(off) = v;
  }
  void be(size_t off, uint64_t v, size_t width)
  {
    for (size_t i = 0; i < width; ++i)
      data_.at(off + i) = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  }
  void f64(size_t off, double v)
  {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    be(off, bits, 8);
  }
  void f32(size_t off, float v)
  {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    be(off, bits, 4);
  }

  std::vector<uint8_t>& data()
  {
    return data_;
  }

private:
  std::vector<uint8_t> data_;
};

// Distinctive values per offset and round.
inline double f64At(size_t off, int round)
{
  return static_cast<double>(off) + 1000.0 * round + 1.0 / 3.0;
}
inline float f32At(size_t off, int round)
{
  return static_cast<float>(off) + 100.0f * static_cast<float>(round) + 0.25f;
}
inline uint64_t u64At(size_t off, int round)
{
  return 0xF0E1D2C3B4A59687ULL ^ (static_cast<uint64_t>(off) << 16) ^ static_cast<uint64_t>(round);
}
inline uint32_t u32At(size_t off, int round)
{
  return 0x80000000u | static_cast<uint32_t>(off << 8) | static_cast<uint32_t>(round);
}
inline uint16_t u16At(size_t off, int round)
{
  return static_cast<uint16_t>(0x8000u | (off << 4) | static_cast<unsigned>(round));
}
inline uint8_t u8At(size_t off, int round)
{
  return static_cast<uint8_t>(0x80u | ((off * 7 + static_cast<size_t>(round) * 3) & 0x7F));
}
// Over rounds 0..2 consecutive offsets get different patterns; true is any
// non-zero byte, not only 1.
inline uint8_t boolByteAt(size_t off, int round)
{
  const bool value = ((off >> round) & 1u) != 0;
  return value ? static_cast<uint8_t>(1u << (off % 8)) : 0;
}
constexpr int ROUNDS = 3;

template <typename P>
struct Row
{
  size_t offset;
  size_t width;  // 0: a field that must stay untouched
  std::string name;
  std::function<void(Bytes&, int)> write;
  std::function<void(const P&, int)> check;
  bool stored = true;
};

template <typename P>
using Table = std::vector<Row<P>>;

template <typename P>
struct Rows
{
  // A field of wire type W at `off`, read back through `get`.
  template <typename W, typename Get>
  static Row<P> field(size_t off, const std::string& name, Get get)
  {
    Row<P> r{ off, width<W>(), name, nullptr, nullptr };
    r.write = [off](Bytes& b, int round) { put<W>(b, off, round); };
    r.check = [off, name, get](const P& p, int round) { expect<W>(get(p), off, round, name); };
    return r;
  }

  // A bit set cut from a word of type W.
  template <typename W, size_t N, typename Get>
  static Row<P> bits(size_t off, const std::string& name, Get get)
  {
    Row<P> r{ off, sizeof(W), name, nullptr, nullptr };
    // The high bits of the word are set as well: the set must drop them.
    auto word = [off](int round) -> W {
      return static_cast<W>(sizeof(W) == 2 ? u16At(off, round) | 0xFC00u : u32At(off, round) | 0xFFFC0000u);
    };
    r.write = [off, word](Bytes& b, int round) { b.be(off, word(round), sizeof(W)); };
    r.check = [name, get, word](const P& p, int round) {
      const std::bitset<N> set = get(p);
      EXPECT_EQ(set.to_ullong(), static_cast<unsigned long long>(word(round)) & ((1ULL << N) - 1)) << name;
    };
    return r;
  }

  // A bool whose byte is given, for flags that select a layout.
  template <typename Get>
  static Row<P> flag(size_t off, const std::string& name, bool value, Get get)
  {
    Row<P> r{ off, 1, name, nullptr, nullptr };
    r.write = [off, value](Bytes& b, int) { b.u8(off, value ? 0x01 : 0x00); };
    r.check = [name, get, value](const P& p, int) { EXPECT_EQ(get(p), value) << name; };
    return r;
  }

  // A field that the layout does not carry: it must keep its initial zero.
  template <typename Get>
  static Row<P> zero(size_t off, const std::string& name, Get get)
  {
    Row<P> r{ off, 0, name, [](Bytes&, int) {}, nullptr };
    r.check = [name, get](const P& p, int) { EXPECT_EQ(get(p), 0) << name << " is not on the wire"; };
    r.stored = false;
    return r;
  }

  static Row<P> skip(size_t off, size_t n)
  {
    Row<P> r{ off, n, "skipped", [](Bytes&, int) {}, [](const P&, int) {} };
    r.stored = false;
    return r;
  }

private:
  template <typename W>
  static constexpr size_t width()
  {
    if constexpr (std::is_same<W, double3_t>::value)
      return 24;
    else if constexpr (std::is_same<W, cartesian_coord_t>::value)
      return 48;
    else if constexpr (std::is_same<W, std::array<double, 6>>::value)
      return 48;
    else if constexpr (std::is_same<W, bool>::value)
      return 1;
    else
      return sizeof(W);
  }

  template <typename W>
  static void put(Bytes& b, size_t off, int round)
  {
    if constexpr (std::is_same<W, double>::value)
      b.f64(off, f64At(off, round));
    else if constexpr (std::is_same<W, float>::value)
      b.f32(off, f32At(off, round));
    else if constexpr (std::is_same<W, bool>::value)
      b.u8(off, boolByteAt(off, round));
    else if constexpr (std::is_same<W, double3_t>::value || std::is_same<W, cartesian_coord_t>::value ||
                       std::is_same<W, std::array<double, 6>>::value)
      for (size_t i = 0; i < width<W>() / 8; ++i)
        b.f64(off + 8 * i, f64At(off + 8 * i, round));
    else if constexpr (sizeof(W) == 8)
      b.be(off, u64At(off, round), 8);
    else if constexpr (sizeof(W) == 4)
      b.be(off, u32At(off, round), 4);
    else if constexpr (sizeof(W) == 2)
      b.be(off, u16At(off, round), 2);
    else
      b.u8(off, u8At(off, round));
  }

  template <typename W, typename V>
  static void expect(const V& got, size_t off, int round, const std::string& name)
  {
    if constexpr (std::is_same<W, double>::value)
      EXPECT_EQ(got, f64At(off, round)) << name << " at " << off;
    else if constexpr (std::is_same<W, float>::value)
      EXPECT_EQ(got, f32At(off, round)) << name << " at " << off;
    else if constexpr (std::is_same<W, bool>::value)
      EXPECT_EQ(got, boolByteAt(off, round) != 0) << name << " at " << off << " in round " << round;
    else if constexpr (std::is_same<W, double3_t>::value)
    {
      EXPECT_EQ(got.x, f64At(off, round)) << name << ".x at " << off;
      EXPECT_EQ(got.y, f64At(off + 8, round)) << name << ".y at " << off + 8;
      EXPECT_EQ(got.z, f64At(off + 16, round)) << name << ".z at " << off + 16;
    }
    else if constexpr (std::is_same<W, cartesian_coord_t>::value)
    {
      expect<double3_t>(got.position, off, round, name + ".position");
      expect<double3_t>(got.rotation, off + 24, round, name + ".rotation");
    }
    else if constexpr (std::is_same<W, std::array<double, 6>>::value)
    {
      for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(got[i], f64At(off + 8 * i, round)) << name << "[" << i << "] at " << off + 8 * i;
    }
    else
    {
      // Integers and one-byte enumerations: the wire bits, as stored.
      uint64_t want = sizeof(W) == 8 ? u64At(off, round) :
                      sizeof(W) == 4 ? u32At(off, round) :
                      sizeof(W) == 2 ? u16At(off, round) :
                                       u8At(off, round);
      using U = typename std::make_unsigned<typename std::conditional<std::is_enum<W>::value, std::underlying_type<W>,
                                                                      std::common_type<W>>::type::type>::type;
      EXPECT_EQ(static_cast<U>(got), static_cast<U>(want)) << name << " at " << off;
    }
  }
};

// The rows must tile [first, end) without gaps or overlaps, so that the table
// really is the whole layout.
template <typename P>
::testing::AssertionResult tiles(Table<P> table, size_t first, size_t end)
{
  table.erase(std::remove_if(table.begin(), table.end(), [](const Row<P>& r) { return r.width == 0; }), table.end());
  std::sort(table.begin(), table.end(), [](const Row<P>& a, const Row<P>& b) { return a.offset < b.offset; });
  size_t at = first;
  for (const auto& r : table)
  {
    if (r.offset != at)
      return ::testing::AssertionFailure() << "row " << r.name << " at " << r.offset << ", expected one at " << at;
    at += r.width;
  }
  if (at != end)
    return ::testing::AssertionFailure() << "rows end at " << at << ", layout at " << end;
  return ::testing::AssertionSuccess();
}

template <typename P>
size_t storedBytes(const Table<P>& table)
{
  size_t n = 0;
  for (const auto& r : table)
    n += r.stored ? r.width : 0;
  return n;
}

// A buffer of `length` bytes with every row written for `round`; the rest
// (skipped areas) keeps a filler byte.
template <typename P>
Bytes build(const Table<P>& table, size_t length, int round)
{
  Bytes b(length);
  for (const auto& r : table)
    r.write(b, round);
  return b;
}

template <typename P>
void checkAll(const Table<P>& table, const P& packet, int round)
{
  for (const auto& r : table)
    r.check(packet, round);
}
}  // namespace fixture
