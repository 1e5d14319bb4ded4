#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace fixture
{
inline void appendBE(std::vector<uint8_t>& b, uint64_t v, size_t width)
{
  for (size_t i = 0; i < width; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * (width - 1 - i))));
}

// A robot message laid out by offset: 0 length, 4 message type, 5 timestamp,
// 13 source, 14 robot message type, 15 name length n, 16 name, 16+n major,
// 17+n minor, 18+n svn version, 22+n four unused bytes, 26+n build date.
inline std::vector<uint8_t> versionPacket(const std::string& name, uint8_t major, uint8_t minor, int32_t svn,
                                          const std::string& date, uint8_t robot_type = 3, uint8_t type = 20)
{
  std::vector<uint8_t> b;
  appendBE(b, 0, 4);
  b.push_back(type);
  appendBE(b, 0x0102030405060708ULL, 8);
  b.push_back(0xFE);
  b.push_back(robot_type);
  b.push_back(static_cast<uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(major);
  b.push_back(minor);
  appendBE(b, static_cast<uint32_t>(svn), 4);
  appendBE(b, 0xDEADBEEF, 4);
  b.insert(b.end(), date.begin(), date.end());
  std::vector<uint8_t> length;
  appendBE(length, b.size(), 4);
  std::copy(length.begin(), length.end(), b.begin());
  return b;
}
}  // namespace fixture
