// The dashboard connection against a scripted server on a loopback socket:
// answers matched to their commands however they arrive, an answer that
// never comes, a server that is not there and then is, and a stop while a
// caller waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "peer.h"
#include "tessera/ur/dashboard_client.h"
#include "wait.h"

using namespace std::chrono_literals;
using tessera_test::kTimeScale;
using tessera_test::LogCapture;
using tessera_test::Peer;
using tessera_test::waitFor;
using Clock = std::chrono::steady_clock;
using Status = DashboardClient::Answer::Status;

namespace
{
// The absent-server test looks for this same text in the log, so the two have to change together.
const std::string GREETING = "Connected: Universal Robots Dashboard Server\n";

bool contains(const std::string& text, const std::string& part)
{
  return text.find(part) != std::string::npos;
}

// The pauses the client announced, in its seconds, in the order it tried.
std::vector<long> announcedPauses(const LogCapture& log)
{
  std::vector<long> out;
  for (const auto& l : log.lines())
  {
    // The phrase is 16 characters long, so at + 16 is the first digit of the pause; stol stops at
    // the first character that is not a digit, so "trying again in 4 seconds" would give 4.
    const size_t at = l.text.find("trying again in ");
    // rfind from position 0 can match only at the very start, so a line that merely mentions the
    // phrase further on is left out.
    if (l.text.rfind("Dashboard server at ", 0) == 0 && at != std::string::npos)
      out.push_back(std::stol(l.text.substr(at + 16)));
  }
  return out;
}

class DashboardClientTest : public ::testing::Test
{
protected:
  // Accepts the client and greets it.
  ::testing::AssertionResult greet(Peer& server)
  {
    // Also used for a reconnection. The caller must first have seen the client leave the old
    // connection, or waitConnected could succeed on that one.
    if (!server.accept(5s * kTimeScale))
      return ::testing::AssertionFailure() << "the client did not connect";
    server.send(GREETING);
    if (!client.waitConnected(Clock::now() + 5s * kTimeScale))
      return ::testing::AssertionFailure() << "the client did not take the greeting";
    return ::testing::AssertionSuccess();
  }

  // Greets the client's current connection. A client that was not greeted
  // tries again and again; the attempts it gave up wait in the listener's
  // backlog before the current one, and each is taken, greeted and closed
  // in turn.
  ::testing::AssertionResult greetTheLatest(Peer& server)
  {
    return waitFor(
        [&] {
          if (client.connected())
            return true;
          // A greeting the client takes shows before the next accept would
          // close its connection.
          return server.accept(50ms) && server.send(GREETING) && client.waitConnected(Clock::now() + timeout);
        },
        "the client to take a greeting");
  }

  // Short, because one test lets it run out in full.
  const std::chrono::milliseconds timeout = 300ms * kTimeScale;
  LogCapture log;
  Peer server;
  DashboardClient client{ "127.0.0.1", server.port(), timeout, 10ms };
};
}  // namespace

TEST_F(DashboardClientTest, EachAnswerGoesToItsCommandHoweverItArrives)
{
  client.start();
  ASSERT_TRUE(greet(server));

  auto first = std::async(std::launch::async, [&] { return client.call("robotmode"); });
  std::string line;
  ASSERT_TRUE(server.receiveLine(line));
  EXPECT_EQ(line, "robotmode");
  server.send("Robotmode: ");
  std::this_thread::sleep_for(20ms);
  server.send("RUNNING\r\n");
  auto answer = first.get();
  EXPECT_EQ(answer.status, Status::Answered);
  EXPECT_EQ(answer.text, "Robotmode: RUNNING") << "the line end, with its carriage return, is not part of it";

  // A line nobody asked for is not taken as the answer to the next command.
  server.send("Unasked for\n");
  ASSERT_TRUE(waitFor([&] { return log.countContaining("sent lines nobody asked for, ignored: 'Unasked for'") == 1; },
                      "the stray line to be noticed"));
  auto second = std::async(std::launch::async, [&] { return client.call("running"); });
  ASSERT_TRUE(server.receiveLine(line));
  EXPECT_EQ(line, "running");
  server.send("Program running: false\n");
  EXPECT_EQ(second.get().text, "Program running: false");

  // A server that ends the connection: the client connects again at once,
  // and a command given meanwhile waits for the new connection.
  server.closeClient();
  ASSERT_TRUE(waitFor([&] { return !client.connected(); }, "the client to notice the end"));
  auto meanwhile = std::async(std::launch::async, [&] { return client.call("play"); });
  ASSERT_TRUE(greet(server));
  ASSERT_TRUE(server.receiveLine(line));
  EXPECT_EQ(line, "play");
  server.send("Starting program\n");
  answer = meanwhile.get();
  EXPECT_EQ(answer.status, Status::Answered) << answer.text;
  EXPECT_EQ(answer.text, "Starting program");

  // A server that takes the new connection but does not greet: the command
  // ends within its time-out, unsent, and is never sent later.
  server.closeClient();
  ASSERT_TRUE(waitFor([&] { return !client.connected(); }, "the client to notice the end"));
  answer = client.call("stop");
  EXPECT_EQ(answer.status, Status::NotSent);
  EXPECT_TRUE(contains(answer.text, "'stop' was not sent")) << answer.text;
  ASSERT_TRUE(greetTheLatest(server));
  EXPECT_TRUE(server.receiveAll(100ms).empty()) << "a command whose time-out has passed is not sent later";
}

TEST_F(DashboardClientTest, AnAnswerThatNeverComesEndsTheCallAndTheConnection)
{
  client.start();
  ASSERT_TRUE(greet(server));
  const auto start = Clock::now();
  // No second thread is needed here: the server stays silent, so the call returns by its own
  // timeout.
  auto answer = client.call("power on");
  const auto waited = Clock::now() - start;
  EXPECT_EQ(answer.status, Status::NoAnswer);
  EXPECT_TRUE(contains(answer.text, "to 'power on' within ")) << answer.text;
  EXPECT_TRUE(contains(answer.text, "whether the controller carried it out is not known")) << answer.text;
  // The clock starts before the call, so the measured time includes the whole timeout. Before
  // scaling, the accepted range is 300ms up to, but not including, 3s.
  EXPECT_GE(waited, timeout) << "it waited for the answer";
  EXPECT_LT(waited, 10 * timeout) << "and not much longer";

  // A late answer on that connection would pass for the next command's.
  EXPECT_TRUE(server.clientClosed());
  // Sent into the connection the client has already closed. The robotmode call below must get
  // "Robotmode: IDLE", not this text.
  server.send("Powering on\n");
  ASSERT_TRUE(greet(server)) << "the client connects again";
  auto next = std::async(std::launch::async, [&] { return client.call("robotmode"); });
  std::string line;
  ASSERT_TRUE(server.receiveLine(line));
  EXPECT_EQ(line, "robotmode");
  server.send("Robotmode: IDLE\n");
  EXPECT_EQ(next.get().text, "Robotmode: IDLE");
}

// A command queued behind one whose answer never comes is sent on the next
// connection, once the server greets again within the command's own time-out.
TEST_F(DashboardClientTest, ACommandQueuedBehindAnUnansweredOneIsSentOnTheNextConnection)
{
  client.start();
  ASSERT_TRUE(greet(server));
  const auto start = Clock::now();
  auto unanswered = std::async(std::launch::async, [&] { return client.call("robotmode"); });
  std::string line;
  ASSERT_TRUE(server.receiveLine(line));
  EXPECT_EQ(line, "robotmode");
  // Given half a time-out later, as an operator's stop comes while a query
  // waits: the query's time-out then leaves the stop half of its own.
  std::this_thread::sleep_until(start + timeout / 2);
  auto queued = std::async(std::launch::async, [&] { return client.call("stop"); });

  EXPECT_EQ(unanswered.get().status, Status::NoAnswer);
  ASSERT_TRUE(server.clientClosed());
  ASSERT_TRUE(greet(server)) << "the client connects again at once";
  ASSERT_TRUE(server.receiveLine(line));
  EXPECT_EQ(line, "stop") << "the queued command goes out first on the new connection";
  server.send("Stopped\n");
  const auto answer = queued.get();
  EXPECT_EQ(answer.status, Status::Answered) << answer.text;
  EXPECT_EQ(answer.text, "Stopped");
}

TEST_F(DashboardClientTest, AnAbsentServerCostsOneWarningAndIsUsedOnceItListens)
{
  const int port = server.port();
  server.closeListener();
  client.start();
  ASSERT_TRUE(waitFor([&] { return announcedPauses(log).size() >= 5; }, "five connection attempts"));
  const auto pauses = announcedPauses(log);
  EXPECT_EQ(std::vector<long>(pauses.begin(), pauses.begin() + 5), (std::vector<long>{ 1, 2, 2, 2, 2 }))
      << "the pause of the controller streams";
  EXPECT_EQ(log.countContaining("cannot be used: Connection refused. The corvid/dashboard services fail until it can"),
            1u)
      << "one warning for the outage, the rest at debug level";
  EXPECT_EQ(log.count(ros::console::levels::Error,
                      "Connection setup failed for 127.0.0.1:" + std::to_string(port) + ": Connection refused"),
            1u)
      << "and the socket's reason once, not with every attempt";

  const auto answer = client.call("power on");
  EXPECT_EQ(answer.status, Status::NotSent);
  EXPECT_TRUE(contains(answer.text, "No connection to the dashboard server at 127.0.0.1:" + std::to_string(port) +
                                        " (Connection refused); 'power on' was not sent"))
      << answer.text;

  Peer back("127.0.0.1", port);
  ASSERT_TRUE(back.accept(10s * kTimeScale)) << "the client keeps trying";
  back.send(GREETING);
  ASSERT_TRUE(client.waitConnected(Clock::now() + 5s * kTimeScale));
  EXPECT_EQ(log.countContaining("Dashboard server at 127.0.0.1:" + std::to_string(port) +
                                ": Connected: Universal Robots Dashboard Server"),
            1u);
}

TEST_F(DashboardClientTest, StopEndsAWaitingCallAtOnce)
{
  // A client of its own with a 60s answer timeout; the fixture's client is never started here, so
  // it cannot take the server's connection. At a time scale of 1, a caller that sat out the 60s
  // would miss the 10s limit below.
  DashboardClient patient("127.0.0.1", server.port(), 60s);
  patient.start();
  ASSERT_TRUE(server.accept(5s * kTimeScale));
  server.send(GREETING);
  ASSERT_TRUE(patient.waitConnected(Clock::now() + 5s * kTimeScale));
  auto call = std::async(std::launch::async, [&] { return patient.call("brake release"); });
  std::string line;
  // Once the line has arrived, the command is known to be sent, so stop meets a caller that is
  // waiting for an answer and not one still about to send.
  ASSERT_TRUE(server.receiveLine(line));
  const auto start = Clock::now();
  patient.stop();
  ASSERT_EQ(call.wait_for(10s * kTimeScale), std::future_status::ready) << "the caller does not wait for the answer";
  EXPECT_LT(Clock::now() - start, 10s * kTimeScale);
  EXPECT_NE(call.get().status, Status::Answered);
  EXPECT_EQ(patient.call("robotmode").status, Status::NotSent) << "a stopped client sends nothing";
}
