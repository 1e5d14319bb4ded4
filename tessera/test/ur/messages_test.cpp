// Robot messages of the primary port: the version message decoded from a
// fixture laid out by hand, and every other packet refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tessera/ur/messages_parser.h"
#include "version_packet.h"

using tessera_test::LogCapture;

namespace
{
using Bytes = std::vector<uint8_t>;

void be(Bytes& b, uint64_t v, size_t width)
{
  fixture::appendBE(b, v, width);
}
using fixture::versionPacket;

struct Outcome
{
  // Can be false while packets still holds a message, as the truncated version messages show, so a
  // test checks the two separately.
  bool ok;
  std::vector<std::unique_ptr<MessagePacket>> packets;
  std::vector<std::string> lines;  // warn and above
};

// Decodes one packet with a fresh parser. BinParser gets a pointer into the bytes, so they are
// held here by value until the parse is over.
Outcome run(Bytes bytes)
{
  // Must exist before the parse to catch what it logs. The texts are copied into the outcome
  // because the capture ends with this function.
  LogCapture log;
  Outcome o;
  URMessageParser parser;
  BinParser bp(bytes.data(), bytes.size());
  o.ok = parser.parse(bp, o.packets);
  for (const auto& l : log.lines())
    if (l.level >= ros::console::levels::Warn)
      o.lines.push_back(l.text);
  return o;
}

class Recorder : public URMessagePacketConsumer
{
public:
  // Stores the address without owning the message, so seen is valid only while the caller keeps
  // the packet. This override alone would hide the base class's other consume overloads; the using
  // declaration below keeps the one for shared pointers callable.
  bool consume(VersionMessage& message) override
  {
    seen = &message;
    return true;
  }
  using URMessagePacketConsumer::consume;
  VersionMessage* seen = nullptr;
};
}  // namespace

TEST(VersionMessageTest, DecodesEveryField)
{
  // The zeros are added as characters because a literal converted to std::string ends at its first
  // zero. The date is thus 20 + 2 = 22 bytes long and the packet 35 + 22 = 57.
  const std::string date = std::string("12-03-2019, 10:11:12") + '\0' + '\0';
  auto packet = versionPacket("URControl", 3, 10, -123456, date);
  // With a name of 9 characters the fields sit at these offsets.
  ASSERT_EQ(packet[25], 3);
  // 15 header bytes, the name's length byte and 9 characters put the major version at 15 + 1 + 9 =
  // 25 and the minor one at 26. Eight more bytes follow, so the date starts at 35.
  ASSERT_EQ(packet[26], 10);
  ASSERT_EQ(packet.size(), 35 + date.size());

  auto o = run(packet);
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.lines.empty());
  ASSERT_EQ(o.packets.size(), 1u);
  auto& v = dynamic_cast<VersionMessage&>(*o.packets[0]);
  // Eight different bytes, so a wrong byte order or a shifted read cannot give the same number.
  EXPECT_EQ(v.timestamp, 0x0102030405060708ULL);
  EXPECT_EQ(v.source, 0xFE);
  EXPECT_EQ(v.project_name, "URControl");
  EXPECT_EQ(v.major_version, 3);
  EXPECT_EQ(v.minor_version, 10);
  // A negative number shows that the field is decoded as signed.
  EXPECT_EQ(v.svn_version, -123456);
  EXPECT_EQ(v.build_date, date) << "every byte to the end, trailing zeros included";

  Recorder r;
  // Only the ownership moves, not the message, so its address stays the same for the comparison
  // below.
  std::shared_ptr<MessagePacket> shared = std::move(o.packets[0]);
  EXPECT_TRUE(r.consume(shared));
  EXPECT_EQ(r.seen, shared.get());
}

TEST(VersionMessageTest, TakesTheBytesGivenWhateverTheLengthFieldSays)
{
  struct Case
  {
    std::string what;
    // 0 keeps the length field that versionPacket wrote; any other value replaces the packet's
    // first four bytes.
    uint32_t length;
    std::string name, date;
  };
  const Case cases[] = {
    { "an empty build date", 0, "URControl", "" },
    { "an empty project name", 0, "", "d" },
    { "a length field that is too small", 5, "URControl", "date" },
    { "a length field that is too large", 0xFFFFFFFF, "URControl", "date" },
    { "a project name of 255 characters", 0, std::string(255, 'n'), "date" },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto packet = versionPacket(c.name, 5, 1, 7, c.date);
    if (c.length != 0)
    {
      Bytes length;
      be(length, c.length, 4);
      std::copy(length.begin(), length.end(), packet.begin());
    }
    auto o = run(packet);
    ASSERT_TRUE(o.ok);
    auto& v = dynamic_cast<VersionMessage&>(*o.packets.at(0));
    EXPECT_EQ(v.project_name, c.name);
    EXPECT_EQ(v.build_date, c.date);
    EXPECT_EQ(v.major_version, 5);
    EXPECT_EQ(v.svn_version, 7);
  }
}

TEST(MessageParserTest, RefusesEveryOtherPacket)
{
  struct Case
  {
    std::string what;
    Bytes bytes;
    // The complete list of expected warnings. It is empty for the text and safety mode messages,
    // which are refused silently.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
    { "a state message", versionPacket("URControl", 3, 5, 1, "d", 3, 16), { "Invalid message type recieved: 16" } },
    { "a program state message",
      versionPacket("URControl", 3, 5, 1, "d", 3, 25),
      { "Invalid message type recieved: 25" } },
    { "a text message", versionPacket("hello", 3, 5, 1, "d", 0), {} },
    { "a safety mode message", versionPacket("x", 3, 5, 1, "d", 5), {} },
    { "an empty packet", Bytes{}, { "Robot message of 0 bytes is shorter than its 15-byte header" } },
    { "a packet of only its length field",
      Bytes{ 0, 0, 0, 4 },
      { "Robot message of 4 bytes is shorter than its 15-byte header" } },
    { "a robot message that ends in its header",
      Bytes{ 0, 0, 0, 14, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9 },
      { "Robot message of 14 bytes is shorter than its 15-byte header" } },
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    auto o = run(c.bytes);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.packets.empty());
    EXPECT_EQ(o.lines, c.lines);
  }
}

// A version message cut anywhere before its build date is refused; the cut
// message is still appended, and the name length byte never reads past the end.
TEST(MessageParserTest, RefusesEveryTruncatedVersionMessage)
{
  const auto whole = versionPacket("URControl", 3, 5, 1, "");
  ASSERT_EQ(whole.size(), 35u);
  // Starts at 15 because anything shorter already fails the header check, which has its own cases
  // above.
  for (size_t length = 15; length < whole.size(); ++length)
  {
    SCOPED_TRACE("cut at " + std::to_string(length) + " bytes");
    auto o = run(Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.packets.size(), 1u);
    // With 15 bytes the name's length byte is missing and the name counts as empty: 1 + 0 + 2 + 8
    // = 11. From 16 bytes on its length of 9 is known, which gives 20.
    const std::string needed = length == 15 ? "11" : "20";
    EXPECT_EQ(o.lines, std::vector<std::string>{ "Version message has " + std::to_string(length - 15) +
                                                 " bytes after its header, " + needed + " needed" });
  }
  EXPECT_TRUE(run(whole).ok) << "an empty build date is no truncation";
}
