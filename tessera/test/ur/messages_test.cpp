// Robot messages of the primary port: the version message decoded from a
// fixture laid out by hand, and every other packet refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tessera/ur/messages_parser.h"

using tessera_test::LogCapture;

namespace
{
using Bytes = std::vector<uint8_t>;

void be(Bytes& b, uint64_t v, size_t width)
{
  for (size_t i = 0; i < width; ++i)
    b.push_back(static_cast<uint8_t>(v >> (8 * (width - 1 - i))));
}

// Offsets from the first byte of the packet: 0 length, 4 message type, 5
// timestamp, 13 source, 14 robot message type, 15 name length n, 16 name,
// 16+n major, 17+n minor, 18+n svn, 22+n four unused bytes, 26+n build date.
Bytes versionPacket(const std::string& name, uint8_t major, uint8_t minor, int32_t svn, const std::string& date,
                    uint8_t robot_type = 3, uint8_t type = 20)
{
  Bytes b;
  be(b, 0, 4);
  b.push_back(type);
  be(b, 0x0102030405060708ULL, 8);
  b.push_back(0xFE);
  b.push_back(robot_type);
  b.push_back(static_cast<uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(major);
  b.push_back(minor);
  be(b, static_cast<uint32_t>(svn), 4);
  be(b, 0xDEADBEEF, 4);
  b.insert(b.end(), date.begin(), date.end());
  Bytes length;
  be(length, b.size(), 4);
  std::copy(length.begin(), length.end(), b.begin());
  return b;
}

struct Outcome
{
  bool ok;
  std::vector<std::unique_ptr<MessagePacket>> packets;
  std::vector<std::string> lines;  // warn and above
};

Outcome run(Bytes bytes)
{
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
  const std::string date = std::string("12-03-2019, 10:11:12") + '\0' + '\0';
  auto packet = versionPacket("URControl", 3, 10, -123456, date);
  // With a name of 9 characters the fields sit at these offsets.
  ASSERT_EQ(packet[25], 3);
  ASSERT_EQ(packet[26], 10);
  ASSERT_EQ(packet.size(), 35 + date.size());

  auto o = run(packet);
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.lines.empty());
  ASSERT_EQ(o.packets.size(), 1u);
  auto& v = dynamic_cast<VersionMessage&>(*o.packets[0]);
  EXPECT_EQ(v.timestamp, 0x0102030405060708ULL);
  EXPECT_EQ(v.source, 0xFE);
  EXPECT_EQ(v.project_name, "URControl");
  EXPECT_EQ(v.major_version, 3);
  EXPECT_EQ(v.minor_version, 10);
  EXPECT_EQ(v.svn_version, -123456);
  EXPECT_EQ(v.build_date, date) << "every byte to the end, trailing zeros included";

  Recorder r;
  std::shared_ptr<MessagePacket> shared = std::move(o.packets[0]);
  EXPECT_TRUE(r.consume(shared));
  EXPECT_EQ(r.seen, shared.get());
}

TEST(VersionMessageTest, TakesTheBytesGivenWhateverTheLengthFieldSays)
{
  struct Case
  {
    std::string what;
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
    std::vector<std::string> lines;
  };
  const Case cases[] = {
    { "a state message", versionPacket("URControl", 3, 5, 1, "d", 3, 16), { "Invalid message type recieved: 16" } },
    { "a program state message", versionPacket("URControl", 3, 5, 1, "d", 3, 25),
      { "Invalid message type recieved: 25" } },
    { "a text message", versionPacket("hello", 3, 5, 1, "d", 0), {} },
    { "a safety mode message", versionPacket("x", 3, 5, 1, "d", 5), {} },
    { "an empty packet", Bytes{}, { "Robot message of 0 bytes is shorter than its 15-byte header" } },
    { "a packet of only its length field", Bytes{ 0, 0, 0, 4 },
      { "Robot message of 4 bytes is shorter than its 15-byte header" } },
    { "a robot message that ends in its header", Bytes{ 0, 0, 0, 14, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9 },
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
  for (size_t length = 15; length < whole.size(); ++length)
  {
    SCOPED_TRACE("cut at " + std::to_string(length) + " bytes");
    auto o = run(Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.packets.size(), 1u);
    const std::string needed = length == 15 ? "11" : "20";
    EXPECT_EQ(o.lines, std::vector<std::string>{ "Version message has " + std::to_string(length - 15) +
                                                 " bytes after its header, " + needed + " needed" });
  }
  EXPECT_TRUE(run(whole).ok) << "an empty build date is no truncation";
}
