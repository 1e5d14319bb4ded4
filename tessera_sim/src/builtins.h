#pragma once

// The controller's built-in functions: one table of rows (name, the
// generations that have it, its parameters, what it does), so that each
// generation's set is data. Grouped by what they touch: motion and
// controller time (builtins_motion.cpp), sockets (builtins_socket.cpp),
// IO, flags, tool voltage and payload (builtins_io.cpp), numbers and text
// (builtins_math.cpp).

#include <string>
#include <vector>

#include "kinematics.h"
#include "urscript/builtin.h"
#include "urscript/lexer.h"
#include "urscript/scheduler.h"
#include "urscript/value.h"

namespace tessera_sim
{
class RunningProgram;
class Runtime;

// One call of a built-in, as it runs: its arguments in parameter order
// (None where left out), its result, and what it runs on. The helpers
// check an argument and, when it is wrong, stop the program with a
// runtime error that names the call, the parameter and the value.
struct Call
{
  const urscript::Builtin& builtin;
  RunningProgram& program;
  Runtime& runtime;
  urscript::Strand& strand;
  const urscript::Position& at;
  std::vector<urscript::Value>& args;
  urscript::Value& result;

  bool given(size_t i) const
  {
    return args[i].kind() != urscript::Value::Kind::None;
  }
  // A runtime error: the program stops. False, for the built-in to return.
  bool fail(const std::string& message);
  bool number(size_t i, double& out);
  // A number at least `low` (and at most `high`).
  bool number(size_t i, double& out, double low, double high);
  bool integer(size_t i, int64_t& out, int64_t low, int64_t high);
  bool boolean(size_t i, bool& out);
  bool text(size_t i, std::string& out);
  bool joints(size_t i, Joints& out);
  // Waits `steps` controller steps; false when the program is ending.
  bool wait(int64_t steps)
  {
    return strand.sleepSteps(steps);
  }
  // Steps that `seconds` take.
  int64_t stepsFor(double seconds) const;

  const char* parameter(size_t i) const
  {
    return builtin.parameters[i].name;
  }
};

const std::vector<urscript::Builtin>& controllerBuiltins();

// The groups of the table.
std::vector<urscript::Builtin> motionBuiltins();
std::vector<urscript::Builtin> socketBuiltins();
std::vector<urscript::Builtin> ioBuiltins();
std::vector<urscript::Builtin> mathBuiltins();

urscript::Value jointList(const Joints& q);
}  // namespace tessera_sim
