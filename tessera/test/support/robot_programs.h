#pragma once

// The robot programs the trajectory followers upload, read from the files
// the node reads them from (tessera/resources), with their placeholders
// filled in as the followers fill them: for tests that run a program on the
// simulator, or compare what a follower uploaded with what it should be.

#include <map>
#include <string>

namespace tessera_test
{
// The file's text as it is; a test failure if it cannot be read.
std::string robotProgramFile(const std::string& name);
// `text` with each "{{NAME}}" of `values` replaced by its value.
std::string filledIn(std::string text, const std::map<std::string, std::string>& values);
// The servo program connecting back to host:port, with the servoj
// arguments as the servo follower writes them ("t=0.0080" on 1.x and 5.x).
std::string servoProgram(const std::string& host, int port, const std::string& servoj_args = "t=0.0080");
}  // namespace tessera_test
