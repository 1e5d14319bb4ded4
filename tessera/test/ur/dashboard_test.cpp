// Dashboard commands as each controller generation offers them: which
// command a line is, what each generation may be sent, how an answer is
// judged, and the lines that are refused without reaching the server (a
// scripted one on a loopback socket, which shows what did arrive).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "peer.h"
#include "tessera/ur/dashboard.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_test::kTimeScale;
using tessera_test::Peer;

namespace
{
// One row of the version table: the software version and the generation expected for it.
struct Version
{
  uint8_t major, minor;
  DashboardGeneration generation;
};

TEST(DashboardDialect, EachVersionGetsTheCommandsOfItsGeneration)
{
  // 2.x and 4.x were never released: such a controller gets the older set.
  const Version versions[] = { { 1, 8, DashboardGeneration::V1 }, { 0, 1, DashboardGeneration::V1 },
                               { 2, 0, DashboardGeneration::V1 }, { 3, 0, DashboardGeneration::V3 },
                               { 3, 5, DashboardGeneration::V3 }, { 4, 0, DashboardGeneration::V3 },
                               { 5, 1, DashboardGeneration::V5 }, { 10, 0, DashboardGeneration::V5 } };
  // find returns null for a line that is no known command, so dereferencing it relies on these
  // three being in the command table.
  const DashboardCommand& play = *DashboardDialect::find("play");
  const DashboardCommand& power_on = *DashboardDialect::find("power on");
  const DashboardCommand& remote = *DashboardDialect::find("is in remote control");
  for (const Version& v : versions)
  {
    const DashboardDialect dialect(v.major, v.minor);
    const std::string version = std::to_string(v.major) + "." + std::to_string(v.minor);
    EXPECT_EQ(dialect.generation(), v.generation) << version;
    EXPECT_TRUE(dialect.offers(play)) << version;
    // The comparison relies on the generations being ordered V1, V3, V5. For 3.5 it expects "power
    // on" to be offered and "is in remote control" not; for 10.0 it expects both.
    EXPECT_EQ(dialect.offers(power_on), v.generation >= DashboardGeneration::V3) << version;
    EXPECT_EQ(dialect.offers(remote), v.generation >= DashboardGeneration::V5) << version;
  }
  EXPECT_EQ(DashboardDialect(1, 8).lacks(power_on),
            "'power on' needs a controller of the 3.x generation or later; this one runs software 1.8 (1.x)");
}

TEST(DashboardDialect, ALineIsTheLongestCommandWhoseWordsBeginIt)
{
  // Each line maps to the words of the command expected for it, with an empty string where find
  // should return null. "load installation default.installation" begins with two commands, "load"
  // and "load installation", and the longer one wins. Case and repeated spaces do not matter, but
  // words must match whole: "stopped" is not "stop", and "poweron" is not "power on".
  const std::map<std::string, std::string> lines = {
    { "load installation default.installation", "load installation" },
    { "load prog.urp", "load" },
    { "LOAD Prog.urp", "load" },
    { "power   on", "power on" },
    { "close popup", "close popup" },
    { "close safety popup", "close safety popup" },
    { "programstate", "programState" },
    { "poweron", "" },
    { "stopped", "" },
    { "get serial number", "" },
  };
  for (const auto& [line, words] : lines)
  {
    const DashboardCommand* command = DashboardDialect::find(line);
    EXPECT_EQ(command ? command->words : "", words) << line;
  }
}

// A scripted dashboard server: answers each command line from a table, and
// keeps every line it received.
class ScriptedServer
{
public:
  // Members are built in the order they are declared, not in the order written here. thread_ is
  // declared last, so serve starts when the peer, the table, the flag and the mutex already exist.
  explicit ScriptedServer(std::map<std::string, std::string> answers)
    : answers_(std::move(answers)), thread_([this] { serve(); })
  {
  }
  // The thread uses the other members, so it is joined before they are destroyed. serve looks at
  // done_ between waits of 100ms, so the join is short even if no client ever came.
  ~ScriptedServer()
  {
    done_ = true;
    thread_.join();
  }
  int port() const
  {
    return peer_.port();
  }
  // Returns a copy made under the lock, because serve may be adding a line at the same moment.
  std::vector<std::string> received()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

private:
  void serve()
  {
    // Accepting in slices of 100ms lets the destructor end a server that nobody connects to.
    while (!done_ && !peer_.accept(100ms))
    {
    }
    peer_.send("Connected: Universal Robots Dashboard Server\n");
    std::string line;
    while (!done_)
    {
      if (!peer_.receiveLine(line, 100ms))
        continue;
      {
        // The line is recorded before its answer is sent, so a caller that has its answer will
        // find its command in received(). The lock is released before sending.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(line);
      }
      // The lookup is exact, including case and spaces, so a command sent in another form than the
      // table's gets the "could not understand" answer. The map is const and needs no lock.
      auto answer = answers_.find(line);
      peer_.send((answer == answers_.end() ? "could not understand: '" + line + "'" : answer->second) + "\n");
    }
  }

  Peer peer_;
  const std::map<std::string, std::string> answers_;
  std::atomic<bool> done_{ false };
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// The answer serves twice: as what the scripted server sends and as what the result must contain.
struct Judged
{
  const char* line;
  const char* answer;
  bool success;
};

// The server is declared before the client because the client needs its port; it also outlives the
// client, which is destroyed first.
class DashboardTest : public ::testing::Test
{
protected:
  // An ASSERT macro cannot be used in a constructor, so a failed connection is reported by EXPECT
  // and the test body still runs.
  DashboardTest() : server(answers()), client("127.0.0.1", server.port(), 2s * kTimeScale)
  {
    client.start();
    EXPECT_TRUE(client.waitConnected(std::chrono::steady_clock::now() + 5s * kTimeScale));
  }

  static const std::vector<Judged>& judged()
  {
    // Success means that the controller accepted the command, not that the news is good: "Program
    // running: false" is a success, while "No program loaded" is not. "load" appears twice,
    // because the same command can go either way depending on its answer.
    static const std::vector<Judged> rows = {
      { "power on", "Powering on", true },
      { "brake release", "Brake releasing", true },
      { "unlock protective stop",
        "Cannot unlock protective stop until 5s after occurrence. Always inspect cause of protective stop before "
        "unlocking",
        false },
      { "play", "Failed to execute: play", false },
      { "stop", "stopped", true },
      { "get loaded program", "No program loaded", false },
      { "load prog.urp", "File not found: /programs/prog.urp", false },
      { "load other.urp", "Loading program: /programs/other.urp", true },
      { "robotmode", "Robotmode: IDLE", true },
      { "safetymode", "Safetymode: PROTECTIVE_STOP", true },
      { "programState", "PAUSED prog.urp", true },
      { "running", "Program running: false", true },
      // Commands this node does not know are judged by the general refusals only.
      { "get serial number", "20185500001", true },
      { "generate flight results", "could not understand: 'generate flight results'", false },
    };
    return rows;
  }

  // Keyed by line, so two rows with the same line would leave only the later answer in the script.
  static std::map<std::string, std::string> answers()
  {
    std::map<std::string, std::string> out;
    for (const Judged& j : judged())
      out[j.line] = j.answer;
    return out;
  }

  ScriptedServer server;
  DashboardClient client;
};
}  // namespace

TEST_F(DashboardTest, SuccessIsReadFromTheAnswer)
{
  // 3.5 offers the known commands among the rows. Lines that find does not recognize, such as "get
  // serial number", are expected to be sent all the same.
  Dashboard dashboard(client, DashboardDialect(3, 5));
  for (const Judged& j : judged())
  {
    const DashboardResult result = dashboard.runLine(j.line);
    EXPECT_EQ(result.success, j.success) << j.line << " -> " << j.answer;
    EXPECT_TRUE(result.sent) << j.line;
    EXPECT_EQ(result.answer, j.answer) << j.line;
    EXPECT_EQ(result.message, j.answer) << "the message is the controller's own answer";
  }
  // The argument is trimmed and joined with one space: "  other.urp " has to reach the server as
  // "load other.urp", or the script would not know it.
  const DashboardResult load = dashboard.run(*DashboardDialect::find("load"), "  other.urp ");
  EXPECT_TRUE(load.success) << load.message;
  EXPECT_EQ(server.received().back(), "load other.urp");
}

TEST_F(DashboardTest, RefusedLinesNeverReachTheServer)
{
  // message is a part of the expected text, not necessarily the whole of it.
  struct Refused
  {
    const char* why;
    uint8_t major;
    std::string line;
    std::string message;
  };
  // In "play\npower on" the line end follows four characters, so it is reported at byte 4. Blanks
  // alone count as an empty command.
  const std::vector<Refused> refused = {
    { "1.x has no power commands", 1, "power on",
      "'power on' needs a controller of the 3.x generation or later; this one runs software 1.8 (1.x); not sent" },
    { "whatever the case", 1, "Brake Release", "'brake release' needs a controller of the 3.x generation" },
    { "3.x has no remote control", 3, "is in remote control", "needs a controller of the 5.x generation" },
    { "the connection is the node's", 5, "quit", "'quit' would end the node's own dashboard connection; not sent" },
    { "a second command behind a line end", 5, "play\npower on", "holds the control character 0x0a at byte 4" },
    { "nothing", 5, "   ", "An empty dashboard command; nothing sent" },
    { "a line no dashboard takes", 5, std::string(2000, 'x'), "A dashboard command of 2000 bytes; at most 1024" },
  };
  for (const Refused& r : refused)
  {
    // The minor version follows from the major: 1.8, 3.5 or 5.1. All the rows share one client, so
    // the server's record covers every refusal.
    Dashboard dashboard(client, DashboardDialect(r.major, r.major == 1 ? 8 : r.major == 3 ? 5 : 1));
    const DashboardResult result = dashboard.runLine(r.line);
    EXPECT_FALSE(result.success) << r.why;
    EXPECT_FALSE(result.sent) << r.why;
    EXPECT_TRUE(result.answer.empty()) << r.why;
    EXPECT_NE(result.message.find(r.message), std::string::npos) << r.why << ": " << result.message;
  }

  // An argument that would make the command another one.
  Dashboard dashboard(client, DashboardDialect(3, 5));
  // Joined, this would read "load Installation default.installation", and since case is ignored,
  // the longest match would be "load installation" instead of "load".
  const DashboardResult result = dashboard.run(*DashboardDialect::find("load"), "Installation default.installation");
  EXPECT_FALSE(result.sent);
  EXPECT_EQ(result.message, "'Installation default.installation' would turn 'load' into 'load installation'; not sent");
  const DashboardResult broken = dashboard.run(*DashboardDialect::find("popup"), "two\rlines");
  EXPECT_FALSE(broken.sent) << broken.message;

  // Something that is sent, so that nothing sent before it can hide behind the wait.
  EXPECT_TRUE(dashboard.runLine("robotmode").sent);
  // Lines on one connection arrive in order, so a refused command that had been sent after all
  // would stand before "robotmode".
  EXPECT_EQ(server.received(), std::vector<std::string>{ "robotmode" });
}
