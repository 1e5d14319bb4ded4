/*
 * Joins the groups of built-in functions into one table and gives their implementations shared
 * argument checks. A check either fills its output and returns true, or goes through Call::fail,
 * which stops the program and returns false for the built-in to pass on. A left-out argument is
 * None and fails the typed checks, so optional ones need given() first.
 */
#include "builtins.h"

#include <cmath>

#include "program.h"
#include "runtime.h"

namespace tessera_sim
{
using urscript::Value;

const std::vector<urscript::Builtin>& controllerBuiltins()
{
  // Built once, on the first call, and kept for the life of the process, so references into it
  // stay valid.
  static const std::vector<urscript::Builtin> table = [] {
    std::vector<urscript::Builtin> all;
    for (auto group : { motionBuiltins, socketBuiltins, ioBuiltins, mathBuiltins })
    {
      auto rows = group();
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }();
  return table;
}

bool Call::fail(const std::string& message)
{
  program.stop("runtime error at " + urscript::where(at) + ": " + builtin.name + ": " + message);
  return false;
}

int64_t Call::stepsFor(double seconds) const
{
  return strand.scheduler().stepsFor(seconds);
}

bool Call::number(size_t i, double& out)
{
  const Value& v = args[i];
  if (!v.isNumber())
    return fail(std::string(parameter(i)) + " must be a number, not " + v.describe());
  // Written before the finiteness check, so out may hold an infinity or NaN when this returns
  // false.
  out = v.asNumber();
  if (!std::isfinite(out))
    return fail(std::string(parameter(i)) + " must be finite, not " + v.text());
  return true;
}

bool Call::number(size_t i, double& out, double low, double high)
{
  if (!number(i, out))
    return false;
  if (out < low || out > high)
    return fail(std::string(parameter(i)) + " " + args[i].text() + " is outside " + urscript::numberText(low) + " to " +
                urscript::numberText(high));
  return true;
}

bool Call::integer(size_t i, int64_t& out, int64_t low, int64_t high)
{
  const Value& v = args[i];
  if (v.kind() == Value::Kind::Int)
    out = v.asInt();
  else if (v.kind() == Value::Kind::Float && v.asNumber() == std::floor(v.asNumber()) && std::fabs(v.asNumber()) < 1e15)
    out = static_cast<int64_t>(v.asNumber());
  else
    return fail(std::string(parameter(i)) + " must be a whole number, not " + v.describe());
  if (out < low || out > high)
    return fail(std::string(parameter(i)) + " " + std::to_string(out) + " is outside " + std::to_string(low) + " to " +
                std::to_string(high));
  return true;
}

bool Call::boolean(size_t i, bool& out)
{
  const Value& v = args[i];
  if (v.kind() != Value::Kind::Bool)
    return fail(std::string(parameter(i)) + " must be True or False, not " + v.describe());
  out = v.asBool();
  return true;
}

bool Call::text(size_t i, std::string& out)
{
  const Value& v = args[i];
  if (v.kind() != Value::Kind::String)
    return fail(std::string(parameter(i)) + " must be a string, not " + v.describe());
  out = v.asString();
  return true;
}

bool Call::joints(size_t i, Joints& out)
{
  const Value& v = args[i];
  if (v.kind() != Value::Kind::List || v.items().size() != 6)
    return fail(std::string(parameter(i)) + " must be a list of 6 joint values, not " + v.describe());
  for (size_t j = 0; j < 6; ++j)
  {
    const Value& x = v.items()[j];
    if (!x.isNumber() || !std::isfinite(x.asNumber()))
      return fail(std::string(parameter(i)) + "[" + std::to_string(j) + "] must be a finite number, not " +
                  x.describe());
    // Filled as the checks go: if the fourth value is bad, the first three are already
    // overwritten, so out is usable only after true.
    out[j] = x.asNumber();
  }
  return true;
}

Value jointList(const Joints& q)
{
  std::vector<Value> items;
  for (double x : q)
    items.push_back(Value::number(x));
  return Value::list(std::move(items));
}
}  // namespace tessera_sim
