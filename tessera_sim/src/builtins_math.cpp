// Numbers and text.

#include <cmath>

#include "builtins.h"
#include "log.h"
#include "runtime.h"

namespace tessera_sim
{
namespace
{
using urscript::kEveryGeneration;
using urscript::Value;

constexpr double kPi = 3.14159265358979323846;

// A function of one float to a float.
template <double (*f)(double)>
bool unary(Call& c)
{
  // The check on the argument has already reported its error when it returns false, so the wrapper
  // only passes the failure on.
  double x = 0.0;
  if (!c.number(0, x))
    return false;
  const double y = f(x);
  // A finite argument can still overflow: r2d(1e307) multiplies by 180 first, passes the largest
  // double and becomes infinite, so the call fails instead of handing the program an infinity.
  if (!std::isfinite(y))
    return c.fail("no finite result for " + c.args[0].text());
  c.result = Value::number(y);
  return true;
}

// unary takes its function as a template argument, so these wrappers each give it one plain
// double-to-double function, where std::sin and std::cos are sets of overloads.
double sine(double x)
{
  return std::sin(x);
}
double cosine(double x)
{
  return std::cos(x);
}
double degreesToRadians(double d)
{
  return d * kPi / 180.0;
}
double radiansToDegrees(double r)
{
  return r * 180.0 / kPi;
}

bool textmsg(Call& c)
{
  // The two texts are joined with nothing between them. The recorder gets the bare text, the log
  // the same text with a prefix.
  std::string text = c.args[0].text();
  if (c.given(1))
    text += c.args[1].text();
  c.runtime.recorder().text(text);
  logLine("textmsg: " + text);
  return true;
}

// A number gives its absolute value, as a float even for an integer; a list gives the root of its
// summed squares, so [3, 4] gives sqrt(9 + 16) = 5 and an empty list 0.
bool norm(Call& c)
{
  const Value& v = c.args[0];
  if (v.isNumber())
  {
    c.result = Value::number(std::fabs(v.asNumber()));
    return true;
  }
  if (v.kind() != Value::Kind::List)
    return c.fail("a must be a number or a list of numbers, not " + v.describe());
  double sum = 0.0;
  for (const auto& x : v.items())
  {
    if (!x.isNumber())
      return c.fail("a must be a number or a list of numbers, not " + v.describe());
    sum += x.asNumber() * x.asNumber();
  }
  c.result = Value::number(std::sqrt(sum));
  return true;
}

bool power(Call& c)
{
  double base = 0.0, exponent = 0.0;
  if (!c.number(0, base) || !c.number(1, exponent))
    return false;
  const double r = std::pow(base, exponent);
  // Catches both a pole, such as 0 to the power -1, and a negative base with a fractional
  // exponent, which yields NaN.
  if (!std::isfinite(r))
    return c.fail("no finite result for " + c.args[0].text() + " to the power " + c.args[1].text());
  c.result = Value::number(r);
  return true;
}

bool squareRoot(Call& c)
{
  double x = 0.0;
  if (!c.number(0, x, 0.0, INFINITY))
    return false;
  c.result = Value::number(std::sqrt(x));
  return true;
}

bool floorOf(Call& c)
{
  double x = 0.0;
  // The bounds keep the cast to int64_t defined and stay below 2^53, where a double still holds
  // whole numbers exactly. Rounding is downwards, so -2.5 gives -3.
  if (!c.number(0, x, -9e15, 9e15))
    return false;
  c.result = Value::integer(static_cast<int64_t>(std::floor(x)));
  return true;
}

bool absolute(Call& c)
{
  const Value& v = c.args[0];
  // An integer stays an integer; other numbers go through the float path below.
  if (v.kind() == Value::Kind::Int)
  {
    c.result = Value::integer(v.asInt() < 0 ? -v.asInt() : v.asInt());
    return true;
  }
  double x = 0.0;
  if (!c.number(0, x))
    return false;
  c.result = Value::number(std::fabs(x));
  return true;
}
}  // namespace

// The optional parameter of textmsg is the one it tests with given(1). Both flags are false
// throughout, since none of these functions waits a controller step or moves the arm.
std::vector<urscript::Builtin> mathBuiltins()
{
  return {
    { "textmsg", kEveryGeneration, { { "s1", true }, { "s2", false } }, false, false, textmsg },
    { "norm", kEveryGeneration, { { "a", true } }, false, false, norm },
    { "pow", kEveryGeneration, { { "base", true }, { "exponent", true } }, false, false, power },
    { "sqrt", kEveryGeneration, { { "f", true } }, false, false, squareRoot },
    { "floor", kEveryGeneration, { { "f", true } }, false, false, floorOf },
    { "abs", kEveryGeneration, { { "f", true } }, false, false, absolute },
    { "sin", kEveryGeneration, { { "f", true } }, false, false, unary<sine> },
    { "cos", kEveryGeneration, { { "f", true } }, false, false, unary<cosine> },
    { "d2r", kEveryGeneration, { { "d", true } }, false, false, unary<degreesToRadians> },
    { "r2d", kEveryGeneration, { { "r", true } }, false, false, unary<radiansToDegrees> },
  };
}
}  // namespace tessera_sim
