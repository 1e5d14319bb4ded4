#pragma once

#include <cstdint>
#include <string>

#include "tessera/ur/stream.h"

// A trajectory follower's program, with the address of this host that it
// connects back to. That address is the local address of the realtime
// connection, which the program is uploaded through: the one given to
// setProgram holds for the connection the stream has then, and each time the
// stream has made a new connection since, the address of that connection is
// written into the program before the next upload ("The robot reaches this
// host at ..." when it differs). So a controller that was away at start-up,
// or a host whose address changed, gets a program it can connect back with.
class ReverseProgram
{
public:
  explicit ReverseProgram(const URStream& stream);

  // Main thread, at construction of the follower. `text` holds
  // `placeholder` where the address goes.
  void setProgram(std::string text, std::string placeholder, std::string address);

  // Trajectory thread. The program to upload now.
  const std::string& current();

private:
  void fill();

  const URStream& stream_;
  std::string template_;
  std::string placeholder_;
  std::string address_;
  uint64_t learnt_on_ = 0;
  std::string text_;
};
