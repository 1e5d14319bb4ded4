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
// Thread: the one thread that decodes the packet (a producer thread, or the
// start-up thread for the version message).
class BinParser
{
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

  static uint8_t decode(uint8_t val) { return val; }
  static int8_t decode(int8_t val) { return val; }
  static uint16_t decode(uint16_t val) { return be16toh(val); }
  static int16_t decode(int16_t val) { return static_cast<int16_t>(be16toh(static_cast<uint16_t>(val))); }
  static uint32_t decode(uint32_t val) { return be32toh(val); }
  static int32_t decode(int32_t val) { return static_cast<int32_t>(be32toh(static_cast<uint32_t>(val))); }
  static uint64_t decode(uint64_t val) { return be64toh(val); }
  static int64_t decode(int64_t val) { return static_cast<int64_t>(be64toh(static_cast<uint64_t>(val))); }
  // One-byte enumerations travel as they are.
  template <typename T, typename std::enable_if<std::is_enum<T>::value && sizeof(T) == 1, int>::type = 0>
  static T decode(T val)
  {
    return val;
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
    std::memcpy(&val, buf_pos_, sizeof(T));
    return decode(val);
  }

  template <typename T,
            typename std::enable_if<(std::is_integral<T>::value && !std::is_same<T, bool>::value) || std::is_enum<T>::value,
                                    int>::type = 0>
  void parse(T& val)
  {
    val = peek<T>();
    advance(sizeof(T));
  }

  void parse(double& val)
  {
    uint64_t bits = 0;
    parse(bits);
    std::memcpy(&val, &bits, sizeof(val));
  }

  void parse(float& val)
  {
    uint32_t bits = 0;
    parse(bits);
    std::memcpy(&val, &bits, sizeof(val));
  }

  void parse(bool& val)
  {
    uint8_t byte = 0;
    parse(byte);
    val = byte != 0;
  }

  void parse(double3_t& val)
  {
    double v[3] = {};
    parseDoubles(v, 3);
    val = { v[0], v[1], v[2] };
  }

  void parse(cartesian_coord_t& val)
  {
    double v[6] = {};
    parseDoubles(v, 6);
    val = { { v[0], v[1], v[2] }, { v[3], v[4], v[5] } };
  }

  template <typename T, size_t N>
  void parse(std::array<T, N>& array)
  {
    for (auto& element : array)
      parse(element);
  }

  // Joint arrays, the bulk of every realtime packet: one window check for all.
  template <size_t N>
  void parse(std::array<double, N>& array)
  {
    parseDoubles(array.data(), N);
  }

  // One big-endian word of type T; the set keeps its low N bits.
  template <typename T, size_t N>
  void parse(std::bitset<N>& set)
  {
    static_assert(std::is_unsigned<T>::value, "bit sets are read from unsigned words");
    T word = 0;
    parse(word);
    set = std::bitset<N>(static_cast<unsigned long long>(word));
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
  // n big-endian doubles with one window check; like every read, all or
  // nothing. The position is read once: stores through `out` might alias the
  // member, and re-reading it after each one costs a third of a packet's decode.
  void parseDoubles(double* out, size_t n)
  {
    if (!checkSize(n * sizeof(uint64_t)))
    {
      fail();
      return;
    }
    const uint8_t* src = buf_pos_;
    for (size_t i = 0; i < n; ++i)
    {
      uint64_t bits;
      std::memcpy(&bits, src + i * sizeof(uint64_t), sizeof(bits));
      bits = be64toh(bits);
      std::memcpy(&out[i], &bits, sizeof(bits));
    }
    buf_pos_ += n * sizeof(uint64_t);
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
