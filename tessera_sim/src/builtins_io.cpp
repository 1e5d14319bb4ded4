// The IO, flag, tool-voltage and payload functions, in each generation's
// dialect: a 1.x controller has set_digital_out and set_analog_out, a 3.x
// or later one the standard, configurable and tool variants as well. A pin
// a controller does not have, or a value it refuses, is a runtime error
// that stops the program, and nothing changes.

#include "builtins.h"
#include "runtime.h"

namespace tessera_sim
{
namespace
{
using urscript::kEveryGeneration;
using urscript::kGeneration3;
using urscript::kGeneration5;

// Pin and state of a digital output call, the pin within 0..last.
bool pinAndState(Call& c, int64_t last, int64_t& pin, bool& on)
{
  return c.integer(0, pin, 0, last) && c.boolean(1, on);
}

bool setDigitalOut(Call& c)
{
  int64_t pin = 0;
  bool on = false;
  if (!pinAndState(c, c.runtime.config().version.isV1() ? 9 : 7, pin, on))
    return false;
  c.runtime.arm().setDigitalOutput(static_cast<unsigned>(pin), on);
  return true;
}

// One bank of the 3.x outputs: its bits begin at `first` in the
// masterboard's single numbering.
template <unsigned first, int64_t last>
bool setBankOut(Call& c)
{
  int64_t pin = 0;
  bool on = false;
  if (!pinAndState(c, last, pin, on))
    return false;
  c.runtime.arm().setDigitalOutput(first + static_cast<unsigned>(pin), on);
  return true;
}

bool setAnalogOut(Call& c)
{
  int64_t pin = 0;
  double value = 0.0;
  if (!c.integer(0, pin, 0, 1) || !c.number(1, value, 0.0, 1.0))
    return false;
  c.runtime.arm().setAnalogOutput(static_cast<unsigned>(pin), value);
  return true;
}

bool setFlag(Call& c)
{
  int64_t pin = 0;
  bool on = false;
  if (!pinAndState(c, 31, pin, on))
    return false;
  c.runtime.arm().setFlag(static_cast<unsigned>(pin), on);
  return true;
}

bool setToolVoltage(Call& c)
{
  int64_t volts = 0;
  if (!c.integer(0, volts, 0, 24))
    return false;
  if (volts != 0 && volts != 12 && volts != 24)
    return c.fail("voltage " + std::to_string(volts) + " is not 0, 12 or 24");
  c.runtime.arm().setToolVoltage(static_cast<int>(volts));
  return true;
}

bool setPayload(Call& c)
{
  double mass = 0.0;
  if (!c.number(0, mass, 0.0, 1e6))
    return false;
  if (c.given(1))
  {
    const urscript::Value& cog = c.args[1];
    if (cog.kind() != urscript::Value::Kind::List || cog.items().size() != 3)
      return c.fail("CoG must be a list of 3 numbers (m), not " + cog.describe());
    for (const auto& x : cog.items())
      if (!x.isNumber())
        return c.fail("CoG must be a list of 3 numbers (m), not " + cog.describe());
  }
  c.runtime.arm().setPayload(mass);
  return true;
}
}  // namespace

std::vector<urscript::Builtin> ioBuiltins()
{
  const unsigned newer = kGeneration3 | kGeneration5;
  return {
    { "set_digital_out", kEveryGeneration, { { "n", true }, { "b", true } }, false, false, setDigitalOut },
    { "set_standard_digital_out", newer, { { "n", true }, { "b", true } }, false, false, setBankOut<0, 7> },
    { "set_configurable_digital_out", newer, { { "n", true }, { "b", true } }, false, false, setBankOut<8, 7> },
    { "set_tool_digital_out", newer, { { "n", true }, { "b", true } }, false, false, setBankOut<16, 1> },
    { "set_analog_out", kEveryGeneration, { { "n", true }, { "f", true } }, false, false, setAnalogOut },
    { "set_standard_analog_out", newer, { { "n", true }, { "f", true } }, false, false, setAnalogOut },
    { "set_flag", kEveryGeneration, { { "n", true }, { "b", true } }, false, false, setFlag },
    { "set_tool_voltage", kEveryGeneration, { { "voltage", true } }, false, false, setToolVoltage },
    { "set_payload", kEveryGeneration, { { "m", true }, { "CoG", false } }, false, false, setPayload },
  };
}
}  // namespace tessera_sim
