/*
 * Checks how BinParser turns big-endian bytes into typed values and what it does when the bytes
 * run out. A test builds a byte vector, wraps its pointer and length in a parser and reads in wire
 * order, since each read starts where the previous one ended. It then compares the values, the
 * position left behind and the failure flag. Nested parsers and field layouts get the same
 * treatment, because both have to leave the outer parser at the right position.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "tessera/bin_parser.h"
#include "tessera/ur/layout.h"

namespace
{
// Owns the test data. The parser is handed a bare pointer and a length, so a Bytes object has to
// stay alive for as long as its parser is used.
struct Bytes
{
  explicit Bytes(std::vector<uint8_t> b) : data(std::move(b))
  {
  }
  BinParser parser()
  {
    return BinParser(data.data(), data.size());
  }
  std::vector<uint8_t> data;
};

// The underlying type is fixed to one byte, so a value such as 0x2A is representable although only
// 1 has a name. The integer test relies on that.
enum class OneByteEnum : uint8_t
{
  A = 1
};

struct Sized
{
  static const size_t SIZE = 3;
};

// Target for the layout tests. The defaults of 7 are markers: a field that still holds 7
// afterwards was not written by the read.
struct Record
{
  uint32_t id = 7;
  double value = 7.0;
  std::array<double, 3> vector{ { 7.0, 7.0, 7.0 } };

  using Fields =
      wire::Layout<wire::Field<&Record::id>, wire::Skip<2>, wire::Field<&Record::value>, wire::Field<&Record::vector>>;
};
// 38 bytes in all. The two skipped bytes exist only on the wire, so the struct's own size says
// nothing about this sum.
static_assert(Record::Fields::wire == 4 + 2 + 8 + 24, "the test record's layout");
}  // namespace

TEST(BinParser, IntegersAreBigEndianAndSigned)
{
  // Split by field: FF FE as int16 is -2, the same FF FE as uint16 is 0xFFFE, then four bytes for
  // the uint32, eight for the int64 with only its top and bottom bits set, and 2A for the enum.
  // That is 17 bytes, so the parser must end up empty.
  Bytes b({ 0xFF, 0xFE, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0x01, 0x2A });
  BinParser bp(b.data.data(), b.data.size());
  int16_t i16;
  uint16_t u16;
  uint32_t u32;
  int64_t i64;
  OneByteEnum e;
  bp.parse(i16);
  bp.parse(u16);
  bp.parse(u32);
  bp.parse(i64);
  bp.parse(e);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u16, 0xFFFE);
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(i64, static_cast<int64_t>(0x8000000000000001ull));
  EXPECT_EQ(static_cast<uint8_t>(e), 0x2A) << "values outside the enumeration are kept";
  EXPECT_TRUE(bp.empty());
  EXPECT_FALSE(bp.failed());
}

TEST(BinParser, FloatingPointKeepsItsBits)
{
  // 3F F0 followed by six zeros is 1.0 as a double, and 3F 80 00 00 is 1.0 as a float. The last
  // byte is 2 rather than 1 to show that a bool does not depend on the lowest bit.
  Bytes b({ 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x3F, 0x80, 0, 0, 0x02 });
  BinParser bp(b.data.data(), b.data.size());
  double d;
  float f;
  bool flag;
  bp.parse(d);
  bp.parse(f);
  bp.parse(flag);
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(f, 1.0f);
  EXPECT_TRUE(flag) << "any non-zero byte is true";
}

TEST(BinParser, CompositesReadInFieldOrder)
{
  // Twelve doubles with the values 1 to 12, so each value tells its position: the pose must take 1
  // to 6 and the joints 7 to 12.
  std::vector<uint8_t> data;
  for (int i = 1; i <= 12; ++i)
  {
    double v = i;
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // Emits the most significant byte first by shifting, which gives big-endian data whatever the
    // byte order of the host.
    for (int s = 56; s >= 0; s -= 8)
      data.push_back(static_cast<uint8_t>(bits >> s));
  }
  BinParser bp(data.data(), data.size());
  cartesian_coord_t pose;
  std::array<double, 6> joints;
  bp.parse(pose);
  bp.parse(joints);
  EXPECT_EQ(pose.position.x, 1.0);
  EXPECT_EQ(pose.position.z, 3.0);
  EXPECT_EQ(pose.rotation.x, 4.0);
  EXPECT_EQ(pose.rotation.z, 6.0);
  EXPECT_EQ(joints[0], 7.0);
  EXPECT_EQ(joints[5], 12.0);
  EXPECT_TRUE(bp.empty());
}

TEST(BinParser, BitsetsKeepTheLowBitsOfTheWord)
{
  // The first word has all 16 bits set, of which ten fit the bitset. The second is 0x00040001,
  // bits 18 and 0; a bitset of 18 holds bits 0 to 17, so only bit 0 survives. Each read still
  // consumes its whole word.
  Bytes b({ 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x01 });
  BinParser bp(b.data.data(), b.data.size());
  std::bitset<10> ten;
  std::bitset<18> eighteen;
  bp.parse<uint16_t>(ten);
  bp.parse<uint32_t>(eighteen);
  EXPECT_EQ(ten.count(), 10u);
  EXPECT_EQ(eighteen.to_ulong(), 1u) << "bit 18 of the word is dropped";
  EXPECT_TRUE(bp.empty());
}

TEST(BinParser, Strings)
{
  // Three string forms in a row: a length byte of 3 with "abc", a length byte of 0, then bytes
  // without a length, of which one is read by explicit size and the last two as the remainder.
  std::vector<uint8_t> data = { 3, 'a', 'b', 'c', 0, 'x', 'y', 0 };
  BinParser bp(data.data(), data.size());
  std::string counted, empty, fixed, rest;
  bp.parse(counted);
  bp.parse(empty);
  bp.parse(fixed, 1);
  bp.parse_remainder(rest);
  EXPECT_EQ(counted, "abc");
  EXPECT_EQ(empty, "");
  EXPECT_EQ(fixed, "x");
  EXPECT_EQ(rest, std::string("y\0", 2)) << "the remainder keeps trailing zero bytes";
  EXPECT_TRUE(bp.empty());
  EXPECT_FALSE(bp.failed());

  // One length byte plus 255 characters: the longest string that a one-byte length can announce,
  // filling its window exactly.
  std::vector<uint8_t> long_string(256, 'z');
  long_string[0] = 255;
  BinParser lp(long_string.data(), long_string.size());
  bp.parse(counted);
  lp.parse(counted);
  EXPECT_EQ(counted.size(), 255u);
  EXPECT_FALSE(lp.failed());
}

TEST(BinParser, PeekDoesNotMove)
{
  Bytes b({ 0x12, 0x34 });
  BinParser bp(b.data.data(), b.data.size());
  EXPECT_EQ(bp.peek<uint16_t>(), 0x1234);
  EXPECT_TRUE(bp.checkSize(2));
  uint16_t v;
  bp.parse(v);
  EXPECT_EQ(v, 0x1234);
  EXPECT_TRUE(bp.empty());
}

TEST(BinParser, EmptyWindow)
{
  // Gives the parser a valid address even though the window holds no bytes.
  uint8_t dummy = 0;
  BinParser bp(&dummy, 0);
  std::string rest;
  EXPECT_TRUE(bp.empty());
  EXPECT_TRUE(bp.checkSize(0));
  EXPECT_FALSE(bp.checkSize(1));
  bp.parse_remainder(rest);
  EXPECT_EQ(rest, "");
  EXPECT_FALSE(bp.failed());
}

TEST(BinParser, CheckSizeOfAPacketClass)
{
  Bytes b({ 1, 2, 3 });
  BinParser bp(b.data.data(), b.data.size());
  EXPECT_TRUE(bp.checkSize<Sized>());
  // Leaves two bytes, one fewer than Sized::SIZE, so the same check now has to fail.
  bp.consume(1);
  EXPECT_FALSE(bp.checkSize<Sized>());
}

TEST(BinParser, ChildHandsItsPositionBack)
{
  Bytes b({ 0, 0, 0xAA, 0xBB, 0xCC });
  BinParser bp(b.data.data(), b.data.size());
  bp.consume(2);
  {
    // The child's window is AA BB. After reading AA it has one byte left, so a check for two fails
    // although the parent still holds BB and CC. The enclosing block ends the child before the
    // parent is read again.
    BinParser child(bp, 2);
    uint8_t first;
    child.parse(first);
    EXPECT_EQ(first, 0xAA);
    EXPECT_FALSE(child.checkSize(2)) << "the child cannot see its parent's next block";
  }
  uint8_t next;
  bp.parse(next);
  EXPECT_EQ(next, 0xBB) << "the parent continues right after what the child read";
  {
    // The second child covers only CC. Consuming without a count takes everything the child has,
    // which leaves the parent empty too.
    BinParser child(bp, 1);
    child.consume();
  }
  EXPECT_TRUE(bp.empty());
  EXPECT_FALSE(bp.failed());
}

// Every way of reading past the window: nothing outside is touched, the
// position stays at the end, and the failure reaches the top-level parser.
TEST(BinParser, ReadsPastTheEndFailWithoutLeavingTheWindow)
{
  // The window is the number of bytes the parser may see, and the read asks for more than that,
  // for example six doubles (48 bytes) from a window of 47.
  struct Case
  {
    const char* what;
    size_t window;
    std::function<void(BinParser&)> read;
  };
  std::vector<Case> cases = {
    { "uint32 from 3 bytes", 3,
      [](BinParser& bp) {
        uint32_t v;
        bp.parse(v);
      } },
    { "double from 7 bytes", 7,
      [](BinParser& bp) {
        double v;
        bp.parse(v);
      } },
    { "joint array from 47 bytes", 47,
      [](BinParser& bp) {
        std::array<double, 6> v;
        bp.parse(v);
      } },
    { "string announcing more than remains", 4,
      [](BinParser& bp) {
        std::string s;
        bp.parse(s);
      } },
    { "fixed string too long", 4,
      [](BinParser& bp) {
        std::string s;
        bp.parse(s, 5);
      } },
    { "skip past the end", 4, [](BinParser& bp) { bp.consume(5); } },
    { "peek past the end", 1, [](BinParser& bp) { bp.peek<uint16_t>(); } },
    { "take past the end", 4, [](BinParser& bp) { EXPECT_EQ(bp.take(5), nullptr); } },
    { "child longer than the parent", 4,
      [](BinParser& bp) {
        BinParser child(bp, 8);
        uint8_t v;
        child.parse(v);
      } },
    { "read past a child's end", 4,
      [](BinParser& bp) {
        // The parent's four bytes would satisfy the uint32, but the child's limit of two must hold
        // and its failure must show in the parent.
        BinParser child(bp, 2);
        uint32_t v;
        child.parse(v);
      } },
  };

  for (const auto& c : cases)
  {
    // The byte right behind the window is a guard that must never be read or skipped into.
    std::vector<uint8_t> data(c.window + 1, 0x7F);
    data[0] = 0x10;  // a string length byte of 16
    // The parser is told of one byte fewer than the vector holds, so the guard byte lies in valid
    // memory but outside the window.
    BinParser bp(data.data(), c.window);
    c.read(bp);
    EXPECT_TRUE(bp.failed()) << c.what;
    EXPECT_FALSE(bp.checkSize(1)) << c.what << ": the position must stay at the end of the window";
    EXPECT_TRUE(bp.empty()) << c.what;
  }
}

TEST(BinParser, FailedReadLeavesValuesZero)
{
  Bytes b({ 0x01 });
  BinParser bp(b.data.data(), b.data.size());
  // Starts at a non-zero value, so that the 0 checked below must have been written by the failed
  // read.
  uint32_t v = 99;
  bp.parse(v);
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(bp.failed());
}

// A layout is checked against the window once, as a whole: one that runs
// short reads none of its fields, not even those that would still fit.
TEST(BinParser, LayoutThatRunsShortReadsNothing)
{
  // 37 bytes for a layout of 38. The id alone would fit, yet it has to keep its marker value.
  Bytes b(std::vector<uint8_t>(Record::Fields::wire - 1, 0x40));
  BinParser bp = b.parser();
  Record r;
  Record::Fields::read(bp, r);
  EXPECT_TRUE(bp.failed());
  EXPECT_TRUE(bp.empty());
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.value, 7.0);
  EXPECT_EQ(r.vector[0], 7.0);
}

TEST(BinParser, LayoutReadsEachFieldAtItsOffset)
{
  // The id takes offsets 0 to 3, EE EE is the skipped area, and the value starts at offset 6. The
  // loop below appends the vector from offset 14 to 37, which puts the extra 0x55 at offset 38.
  std::vector<uint8_t> data = { 0x00, 0x00, 0x01, 0x02, 0xEE, 0xEE, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0 };
  for (double v : { 2.0, -0.5, 3.0 })
  {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    for (int shift = 56; shift >= 0; shift -= 8)
      data.push_back(static_cast<uint8_t>(bits >> shift));
  }
  data.push_back(0x55);  // after the layout
  Bytes b(data);
  BinParser bp = b.parser();
  Record r;
  Record::Fields::read(bp, r);
  EXPECT_FALSE(bp.failed());
  EXPECT_EQ(r.id, 0x0102u);
  EXPECT_EQ(r.value, 1.0);
  EXPECT_EQ(r.vector, (std::array<double, 3>{ { 2.0, -0.5, 3.0 } }));
  EXPECT_EQ(bp.remaining(), 1u) << "the position moves past the whole layout, skipped area included";
}
