#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessera_test
{
// A child process started by a test and stopped by its own PID. Its stdout
// and stderr go to one log file that tests can search.
class Process
{
public:
  Process(std::string program, std::vector<std::string> args, std::map<std::string, std::string> env = {});
  ~Process();

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const
  {
    return pid_;
  }
  bool running();

  // Timeouts of wait, stop and waitForOutput grow by kTimeScale in sanitizer
  // builds (wait.h).
  // Waits for the process to end by itself. True when it did within `timeout`.
  bool wait(std::chrono::milliseconds timeout);
  // Sends `signal`, then waits; escalates to SIGKILL after `timeout`.
  void stop(int signal = 2, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Exit status when it exited normally, 128 + signal when it was killed, -1 while running.
  int exitCode() const
  {
    return exit_code_;
  }

  const std::string& logPath() const
  {
    return log_path_;
  }
  std::string output() const;
  bool outputContains(const std::string& text) const;
  size_t countInOutput(const std::string& text) const;
  // Waits until `text` appears in the output.
  ::testing::AssertionResult waitForOutput(const std::string& text,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
  bool reap(bool block);

  std::string program_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string log_path_;
};

}  // namespace tessera_test
