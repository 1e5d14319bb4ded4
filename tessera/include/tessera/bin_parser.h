#pragma once

#include <endian.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <ros/console.h>

#include "tessera/types.h"

// Big-endian cursor over a window of bytes that the caller owns.
//
// Callers ask `checkSize` before reading a layout. Every read is still checked
// against the window: a read or skip that would pass the end reads nothing,
// leaves the position at the end and marks the parser failed. A failed child
// marks its parent failed when it goes out of scope, so the packet parsers only
// have to look at `failed()` once, after the last read of a packet.
//
// A reader of many fields can check once with `take` and then decode each
// field from its bytes with the static `load` decoders, which the `parse`
// overloads use too (see wire::Layout).
//
// Thread: the one thread that decodes the packet (a producer thread, or the
// start-up thread for the version message).
class BinParser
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

public:
  BinParser(uint8_t* buffer, size_t buf_len) : buf_pos_(buffer), buf_end_(buffer + buf_len), parent_(*this)
  {
  }

  // A child over the next `sub_len` bytes of `parent`. The caller checks
  // `parent.checkSize(sub_len)` first; a window that would still reach past the
  // parent's end gives an empty child that starts out failed.
  BinParser(BinParser& parent, size_t sub_len) : buf_pos_(parent.buf_pos_), buf_end_(parent.buf_pos_), parent_(parent)
  {
    if (parent.checkSize(sub_len))
      buf_end_ = buf_pos_ + sub_len;
    else
      failed_ = true;
  }

  BinParser(const BinParser&) = delete;
  BinParser& operator=(const BinParser&) = delete;

  ~BinParser()
  {
    if (&parent_ == this)
      return;
    parent_.buf_pos_ = buf_pos_;
    if (failed_)
      parent_.fail();
  }

  static uint8_t decode(uint8_t val)
  {
    return val;
  }
  static int8_t decode(int8_t val)
  {
    return val;
  }
  static uint16_t decode(uint16_t val)
  {
    return be16toh(val);
  }
  static int16_t decode(int16_t val)
  {
    return static_cast<int16_t>(be16toh(static_cast<uint16_t>(val)));
  }
  static uint32_t decode(uint32_t val)
  {
    return be32toh(val);
  }
  static int32_t decode(int32_t val)
  {
    return static_cast<int32_t>(be32toh(static_cast<uint32_t>(val)));
  }
  static uint64_t decode(uint64_t val)
  {
    return be64toh(val);
  }
  static int64_t decode(int64_t val)
  {
    return static_cast<int64_t>(be64toh(static_cast<uint64_t>(val)));
  }
  // One-byte enumerations travel as they are.
  template <typename T, typename std::enable_if<std::is_enum<T>::value && sizeof(T) == 1, int>::type = 0>
  static T decode(T val)
  {
    return val;
  }

  // Bytes that one value of T occupies on the wire.
  template <typename T>
  static constexpr size_t wireSize()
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
      return 3 * wireSize<double>();
    else if constexpr (std::is_same<T, cartesian_coord_t>::value)
      return 2 * wireSize<double3_t>();
    else if constexpr (IsStdArray<T>::value)
      return std::tuple_size<T>::value * wireSize<typename T::value_type>();
    else
      static_assert(AlwaysFalse<T>::value, "no wire width known for this type");
  }

  // Decoders of one value from the wireSize<T>() bytes at `at`, which the
  // caller has checked against the window (see `take`). They know nothing of
  // a position, so a decoder of a whole layout can read every field at a
  // fixed offset from one pointer.
  template <typename T,
            typename std::enable_if<
                (std::is_integral<T>::value && !std::is_same<T, bool>::value) || std::is_enum<T>::value, int>::type = 0>
  static void load(const uint8_t* at, T& val)
  {
    T raw;
    std::memcpy(&raw, at, sizeof(T));
    val = decode(raw);
  }

  static void load(const uint8_t* at, double& val)
  {
    uint64_t bits;
    load(at, bits);
    std::memcpy(&val, &bits, sizeof(val));
  }

  static void load(const uint8_t* at, float& val)
  {
    uint32_t bits;
    load(at, bits);
    std::memcpy(&val, &bits, sizeof(val));
  }

  static void load(const uint8_t* at, bool& val)
  {
    val = *at != 0;
  }

  static void load(const uint8_t* at, double3_t& val)
  {
    double v[3];
    loadDoubles<3>(at, v);
    val = { v[0], v[1], v[2] };
  }

  static void load(const uint8_t* at, cartesian_coord_t& val)
  {
    double v[6];
    loadDoubles<6>(at, v);
    val = { { v[0], v[1], v[2] }, { v[3], v[4], v[5] } };
  }

  template <typename T, size_t N>
  static void load(const uint8_t* at, std::array<T, N>& array)
  {
    if constexpr (std::is_same<T, double>::value)
      loadDoubles<N>(at, array.data());
    else
      for (size_t i = 0; i < N; ++i)
        load(at + i * wireSize<T>(), array[i]);
  }

  // N big-endian doubles. The bulk of a realtime packet is joint arrays, and
  // one 64-bit swap per double with a load and a store each is what made
  // decoding cost several memcpys of the packet; on a little-endian host with
  // vector extensions, two doubles are swapped at a time in one 16-byte
  // register instead: reverse the 16-bit words of each double, then the bytes
  // of each word. Both steps are plain SSE2 on x86-64 (a whole-byte shuffle
  // is not: without SSSE3 the compiler lowers it byte by byte).
  template <size_t N>
  static void loadDoubles(const uint8_t* at, double* out)
  {
    size_t i = 0;
#if defined(__GNUC__) && (defined(__clang__) || __GNUC__ >= 12) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    using Words = uint16_t __attribute__((vector_size(16)));
    for (; i + 2 <= N; i += 2)
    {
      Words words;
      std::memcpy(&words, at + i * sizeof(double), sizeof(words));
      words = __builtin_shufflevector(words, words, 3, 2, 1, 0, 7, 6, 5, 4);
      words = (words << 8) | (words >> 8);
      std::memcpy(out + i, &words, sizeof(words));
    }
#endif
    for (; i < N; ++i)
      load(at + i * sizeof(double), out[i]);
  }

  // One big-endian word of type Word; the set keeps its low N bits.
  template <typename Word, size_t N>
  static void loadBits(const uint8_t* at, std::bitset<N>& set)
  {
    static_assert(std::is_unsigned<Word>::value, "bit sets are read from unsigned words");
    Word word;
    load(at, word);
    set = std::bitset<N>(static_cast<unsigned long long>(word));
  }

  // The next `bytes` bytes of the window, and the position moved past them:
  // one check for a caller that then decodes them with `load`. Null when
  // fewer remain; then nothing is read and the parser is failed.
  const uint8_t* take(size_t bytes)
  {
    if (!checkSize(bytes))
    {
      fail();
      return nullptr;
    }
    const uint8_t* at = buf_pos_;
    buf_pos_ += bytes;
    return at;
  }

  // Integer or one-byte enumeration at the position, without moving.
  template <typename T>
  T peek()
  {
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value, "peek reads integers and enumerations");
    if (!checkSize(sizeof(T)))
    {
      fail();
      return T();
    }
    T val;
    load(buf_pos_, val);
    return val;
  }

  template <typename T,
            typename std::enable_if<
                (std::is_integral<T>::value && !std::is_same<T, bool>::value) || std::is_enum<T>::value, int>::type = 0>
  void parse(T& val)
  {
    readValue(val);
  }

  void parse(double& val)
  {
    readValue(val);
  }

  void parse(float& val)
  {
    readValue(val);
  }

  void parse(bool& val)
  {
    readValue(val);
  }

  void parse(double3_t& val)
  {
    readValue(val);
  }

  void parse(cartesian_coord_t& val)
  {
    readValue(val);
  }

  template <typename T, size_t N>
  void parse(std::array<T, N>& array)
  {
    readValue(array);
  }

  // One big-endian word of type T; the set keeps its low N bits.
  template <typename T, size_t N>
  void parse(std::bitset<N>& set)
  {
    if (const uint8_t* at = take(sizeof(T)))
      loadBits<T>(at, set);
    else
      set.reset();
  }

  void parse(std::string& val, size_t len)
  {
    if (!checkSize(len))
    {
      fail();
      val.clear();
      return;
    }
    val.assign(reinterpret_cast<const char*>(buf_pos_), len);
    buf_pos_ += len;
  }

  // A string with a one-byte length in front.
  void parse(std::string& val)
  {
    uint8_t len = 0;
    parse(len);
    parse(val, len);
  }

  void parse_remainder(std::string& val)
  {
    parse(val, remaining());
  }

  void consume()
  {
    buf_pos_ = buf_end_;
  }

  void consume(size_t bytes)
  {
    advance(bytes);
  }

  bool checkSize(size_t bytes) const
  {
    return remaining() >= bytes;
  }

  template <typename T>
  bool checkSize() const
  {
    return checkSize(T::SIZE);
  }

  bool empty() const
  {
    return buf_pos_ == buf_end_;
  }

  // True once any read or skip tried to pass the end of the window.
  bool failed() const
  {
    return failed_;
  }

  size_t remaining() const
  {
    return static_cast<size_t>(buf_end_ - buf_pos_);
  }

  void debug() const
  {
    ROS_DEBUG("BinParser: %p - %p (%zu bytes)", static_cast<const void*>(buf_pos_), static_cast<const void*>(buf_end_),
              remaining());
  }

private:
  // One value with one window check; a value that does not fit reads as zero.
  template <typename T>
  void readValue(T& val)
  {
    if (const uint8_t* at = take(wireSize<T>()))
      load(at, val);
    else
      val = T{};
  }

  void advance(size_t bytes)
  {
    if (!checkSize(bytes))
    {
      fail();
      return;
    }
    buf_pos_ += bytes;
  }

  void fail()
  {
    failed_ = true;
    buf_pos_ = buf_end_;
  }

  uint8_t* buf_pos_;
  uint8_t* buf_end_;
  BinParser& parent_;
  bool failed_ = false;
};
