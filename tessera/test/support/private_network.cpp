/*
 * Moves the process into a network namespace of its own and there breaks the network on request,
 * by taking the loopback link down or by dropping packets with nft rules. enterPrivateNetwork must
 * succeed first: it stores the inode of the new namespace, and each fault function compares that
 * with the current one and fails the running test on a mismatch, before it changes anything. A
 * fault lasts until the same function is called with the opposite flag.
 */
#include "private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "simulator.h"

namespace tessera_test
{
namespace
{
// The inode of the namespace enterPrivateNetwork made; 0 before.
ino_t g_private_namespace = 0;

// Returns 0 when the namespace cannot be read. /proc/self stands for the process's main thread,
// whichever thread calls.
ino_t currentNamespace()
{
  struct stat st;
  return stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

bool setLinkFlag(const char* name, bool up, std::string& why)
{
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok)
  {
    // The flags were read first so that only IFF_UP changes: 0x49 (up, loopback, running) becomes
    // 0x48 when the link is taken down.
    request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // The message is built before close(), which could overwrite errno.
  if (!ok)
    why = std::string("cannot set link ") + name + (up ? " up: " : " down: ") + std::strerror(errno);
  close(fd);
  return ok;
}

// Runs nft with `script` on its standard input; its output on failure.
bool nft(const std::string& script, std::string& output)
{
  // nft reads the script from a temporary file, because the pipe from popen carries its output
  // back. mkstemp fills in the X's, so concurrent runs do not share a file.
  char path[] = "/tmp/tessera-nft-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0)
  {
    output = std::strerror(errno);
    return false;
  }
  const ssize_t written = write(fd, script.data(), script.size());
  close(fd);
  // A partly written script must not run, as it could apply only some of the rules.
  if (written != static_cast<ssize_t>(script.size()))
  {
    unlink(path);
    output = "cannot write the nft script";
    return false;
  }
  const std::string command = "nft -f " + std::string(path) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  char buf[512];
  while (pipe && fgets(buf, sizeof(buf), pipe))
    output += buf;
  // Only a normal exit with status 0 counts as success; a popen that failed gives -1.
  const int status = pipe ? pclose(pipe) : -1;
  unlink(path);
  return status == 0;
}

::testing::AssertionResult ownNetwork(const char* what)
{
  if (inPrivateNetwork())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " refused: this process is not in a network namespace of its own";
}
}  // namespace

bool enterPrivateNetwork(std::string& why)
{
  const ino_t before = currentNamespace();
  // unshare moves only the calling thread, and threads started later inherit its namespace. Call
  // this from the main thread before starting others; from another thread the inode read below
  // stays the same and the function reports failure.
  if (unshare(CLONE_NEWNET) != 0)
  {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  if (!setLinkFlag("lo", true, why))
    return false;
  const ino_t now = currentNamespace();
  if (now == 0 || now == before)
  {
    why = "the new network namespace cannot be told from the old one";
    return false;
  }
  g_private_namespace = now;
  return true;
}

bool inPrivateNetwork()
{
  return g_private_namespace != 0 && currentNamespace() == g_private_namespace;
}

void setLoopbackUp(bool up)
{
  // ASSERT_TRUE returns from this function only: the link stays untouched, the test is marked
  // failed, and the caller runs on.
  ASSERT_TRUE(ownNetwork("taking the loopback link down"));
  std::string why;
  EXPECT_TRUE(setLinkFlag("lo", up, why)) << why;
}

void dropTrafficOf(const std::string& address, bool drop)
{
  ASSERT_TRUE(ownNetwork("dropping packets"));
  // The simulator's control port stays reachable during the fault. Its accept rules must precede
  // the drops, since the first verdict that matches ends the chain.
  const std::string control = std::to_string(Simulator::kControlPort);
  // On loopback every packet, from the address or to it, passes the input
  // hook; dropped there, it is lost as on a wire: the sender retransmits and
  // times out, nothing reports an error.
  const std::string script = drop ? "table ip tessera_faults {\n"
                                    "  chain out {\n"
                                    "    type filter hook input priority 0; policy accept;\n"
                                    "    tcp dport " +
                                        control +
                                        " accept\n"
                                        "    tcp sport " +
                                        control +
                                        " accept\n"
                                        "    ip daddr " +
                                        address +
                                        " drop\n"
                                        "    ip saddr " +
                                        address +
                                        " drop\n"
                                        "  }\n"
                                        "}\n" :
                                    "delete table ip tessera_faults\n";
  // Repeated drops add rules to the same table, so one call with `drop` false lifts them for all
  // addresses. Deleting a table that does not exist makes nft fail, and with it the test.
  std::string output;
  EXPECT_TRUE(nft(script, output)) << "nft: " << output;
}

void dropTrafficOfPort(int port, int percent, bool drop)
{
  ASSERT_TRUE(ownNetwork("dropping packets"));
  // Checked when the fault is lifted too, so that call also needs a percentage in range.
  ASSERT_TRUE(percent > 0 && percent <= 100) << "a share of " << percent << " % of the packets; 1 to 100 allowed";
  const std::string p = std::to_string(port);
  // With 30, numgen draws 0 to 99 for each packet and the rule matches 0 to 29. With 100 the
  // condition is left out and every packet matches.
  const std::string share = percent == 100 ? "" : "numgen random mod 100 < " + std::to_string(percent) + " ";
  // A table separate from that of dropTrafficOf lets both faults hold at once and be lifted
  // independently. These rules match the port on any address, in both directions.
  const std::string script = drop ? "table ip tessera_port_faults {\n"
                                    "  chain in {\n"
                                    "    type filter hook input priority 0; policy accept;\n"
                                    "    tcp dport " +
                                        p + " " + share +
                                        "drop\n"
                                        "    tcp sport " +
                                        p + " " + share +
                                        "drop\n"
                                        "  }\n"
                                        "}\n" :
                                    "delete table ip tessera_port_faults\n";
  std::string output;
  EXPECT_TRUE(nft(script, output)) << "nft: " << output;
}
}  // namespace tessera_test
