// What a controller address may be, and what its lookup makes of it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tessera/ur/address.h"

TEST(ControllerHost, TakesIPv4AndHostNamesAndSaysWhatIsWrongWithTheRest)
{
  struct Case
  {
    std::string host;
    // The tested function may add details after this text, since just the beginning is compared.
    std::string why;  // the start of the reason; empty: well-formed
  };
  // Rows come in near pairs that mark the borders. Digits and dots alone must form a full IPv4
  // address, so 1.2.3 is not taken for a host name, and 010 is refused for its leading zero. The
  // 64 letters are one more than a DNS label may have.
  const std::vector<Case> cases = {
    { "192.168.1.10", "" },
    { "127.0.0.98", "" },
    { "localhost", "" },
    { "ur5-left.lab.example.", "" },
    { "robot_1", "" },
    { "999.1.1.1", "not an IPv4 address" },
    { "1.2.3", "not an IPv4 address" },
    { "192.168.1.010", "not an IPv4 address" },
    { "not an address", "neither an IPv4 address" },
    { "-robot", "neither an IPv4 address" },
    { "robot..lab", "neither an IPv4 address" },
    { std::string(64, 'a'), "neither an IPv4 address" },
    { "127.0.0.98:30001", "an address with a port" },
    { "robot:30002", "an address with a port" },
    { "::1", "an IPv6 address" },
    { "[fe80::1]", "an IPv6 address" },
    { "::ffff:10.0.0.1", "an IPv6 address" },
    { "a:b:c", "neither an IPv4 address" },
  };
  for (const auto& c : cases)
  {
    std::string why;
    EXPECT_EQ(wellFormedControllerHost(c.host, why), c.why.empty()) << c.host << ": " << why;
    // Searching backwards from position 0 can match at the start alone, which makes this a test
    // for a prefix. An empty prefix matches any text, so for well-formed hosts this line demands
    // nothing.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.host << ": " << why;
  }
}

TEST(ControllerHost, LookupTellsIPv4FromIPv6Only)
{
  // This flag stays false, so the lookups that use it run to their end.
  const std::atomic<bool> never{ false };
  std::string detail;
  EXPECT_EQ(lookUpControllerHost("127.0.0.98", never, detail), HostLookup::IPv4);
  EXPECT_EQ(lookUpControllerHost("localhost", never, detail), HostLookup::IPv4) << "IPv4 among its addresses";
  EXPECT_EQ(lookUpControllerHost("::1", never, detail), HostLookup::IPv6Only);
  EXPECT_EQ(detail, "::1") << "the addresses found";
  // The flag is already true when the call starts, so even a name that can be found must give
  // GaveUp.
  const std::atomic<bool> given_up{ true };
  EXPECT_EQ(lookUpControllerHost("localhost", given_up, detail), HostLookup::GaveUp)
      << "a lookup given up at once returns at once";
}
