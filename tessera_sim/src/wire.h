#pragma once

// Big-endian encoding of controller packets. Every value is written with
// explicit shifts, so the output does not depend on the host's byte order.

#include <cstdint>
#include <cstring>
#include <string>

namespace tessera_sim
{
class Writer
{
public:
  void u8(uint8_t v)
  {
    out_.push_back(static_cast<char>(v));
  }
  void i8(int8_t v)
  {
    u8(static_cast<uint8_t>(v));
  }
  void boolean(bool v)
  {
    u8(v ? 1 : 0);
  }
  void u16(uint16_t v)
  {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void i16(int16_t v)
  {
    u16(static_cast<uint16_t>(v));
  }
  void u32(uint32_t v)
  {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void i32(int32_t v)
  {
    u32(static_cast<uint32_t>(v));
  }
  void u64(uint64_t v)
  {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void f32(float v)
  {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
  }
  void f64(double v)
  {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  template <typename Array>
  void f64s(const Array& values)
  {
    for (double v : values)
      f64(v);
  }
  void bytes(const std::string& s)
  {
    out_.append(s);
  }
  // `n` bytes the reader skips; filled with a recognisable marker so that a
  // reader that does not skip them sees nonsense rather than plausible zeros.
  void filler(size_t n)
  {
    out_.append(n, static_cast<char>(0x7f));
  }

  // Reserves a 4-byte length field and returns its position.
  size_t beginLength()
  {
    size_t at = out_.size();
    u32(0);
    return at;
  }
  // Writes the number of bytes from `at` to the end into the field at `at`.
  void endLength(size_t at)
  {
    uint32_t len = static_cast<uint32_t>(out_.size() - at);
    for (int i = 0; i < 4; ++i)
      out_[at + i] = static_cast<char>(len >> (24 - 8 * i));
  }

  size_t size() const
  {
    return out_.size();
  }
  const std::string& str() const
  {
    return out_;
  }
  std::string take()
  {
    return std::move(out_);
  }

private:
  std::string out_;
};
}  // namespace tessera_sim
