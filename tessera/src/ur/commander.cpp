/*
 * Turns robot requests such as outputs, payload and joint speeds into lines of URScript and sends
 * them over the stream. A setter first checks its arguments against the limits its controller
 * generation was constructed with; a refused request is logged and returns false before anything
 * reaches the stream. Accepted values are formatted with a locale-independent stream. Settings and
 * outputs are then wrapped as a secondary program, while speedj, stopj and uploaded programs go
 * out bare. All of them end in URCommander::write, which reports a failed send. The subclasses
 * differ in function names, pin numbering and whether speedj takes a time.
 */
#include "tessera/ur/commander.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <locale>

#include <ros/console.h>

namespace
{
// The heaviest rated payloads: a UR10 among the CB-series arms (1.x, 3.x);
// among the e-series and later arms the heaviest carry 30 kg and more.
constexpr double CB_MAX_PAYLOAD = 10.0;
constexpr double E_SERIES_MAX_PAYLOAD = 35.0;

// A fresh stream per command, independent of the global locale so that a
// decimal comma can never reach the controller.
std::ostringstream commandStream()
{
  std::ostringstream out;
  out.imbue(std::locale::classic());
  return out;
}

// URScript spells its booleans with a capital; streaming a bool directly would give 1 or 0.
const char* pythonBool(bool value)
{
  return value ? "True" : "False";
}

// For log text only: %g keeps six significant digits, which is too coarse for a command but always
// fits the buffer.
std::string number(double value)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

// Runs beside the controller's running program instead of replacing it.
std::string secondaryProgram(const std::string& call)
{
  // The call must bring its own newline, since "end" is appended directly: "set_flag(3,True)\n"
  // becomes "sec io_fun():\nset_flag(3,True)\nend\n".
  return "sec io_fun():\n" + call + "end\n";
}

// The warn line of every refused command: what was asked for, and what the
// controller accepts. False, for the caller to return. A client that repeats
// a refused request in a loop gets one line a second of it.
bool refuse(const std::string& request, const std::string& allowed)
{
  // Static, so all commanders in the process share it; only the request text is passed as the key,
  // not the accepted range.
  static LogThrottle repeats;
  if (auto held = repeats.admit(request))
    ROS_WARN("Refused %s: %s%s", request.c_str(), allowed.c_str(), held->c_str());
  return false;
}

// A number the controller can read: NaN and infinities have no URScript
// spelling, and fixed notation would print them as text it cannot parse.
bool checkFinite(const char* command, const char* what, double value)
{
  if (std::isfinite(value))
    return true;
  return refuse(std::string(command) + " with " + what + " " + number(value), "every number must be finite");
}
}  // namespace

// Sends the text exactly as given, so the caller supplies the final newline.
bool URCommander::write(const std::string& s)
{
  size_t written = 0;
  if (stream_.write(reinterpret_cast<const uint8_t*>(s.data()), s.size(), written))
    return true;
  // Looked up only after the failure, to choose the reason. That reason is also the throttle key,
  // so different commands failing for the same cause count as repeats.
  const bool connected = stream_.getState() == SocketState::Connected;
  const char* why = connected ? "the send failed" : "not connected (the node connects again by itself)";
  if (auto held = unsent_log_.admit(why))
    ROS_WARN("Could not send a command to %s:%d: %s%s", stream_.host().c_str(), stream_.port(), why, held->c_str());
  return false;
}

void URCommander::formatArray(std::ostringstream& out, const std::array<double, 6>& values)
{
  out << "[";
  for (size_t i = 0; i < values.size(); ++i)
  {
    if (i > 0)
      out << ",";
    out << values[i];
  }
  out << "]";
}

bool URCommander::uploadProg(const std::string& s)
{
  ROS_DEBUG("Sending program [%s]", s.c_str());
  return write(s);
}

// Valid pins run from 0 to count - 1, so with a count of 18, pin 17 passes and pin 18 is refused.
// The value is not checked here; it only completes the log line.
bool URCommander::checkPin(const char* what, int pin, int count, const std::string& value) const
{
  if (pin >= 0 && pin < count)
    return true;
  return refuse(std::string(what) + " " + std::to_string(pin) + " = " + value,
                "this " + limits_.generation + " controller has " + what + "s 0 to " + std::to_string(count - 1));
}

bool URCommander::checkAnalogOut(int pin, double value) const
{
  if (!checkPin("analog output", pin, limits_.analog_outputs, number(value)))
    return false;
  // NaN fails both comparisons and is therefore refused too, so no separate finite check is
  // needed. The same holds in checkPayload.
  if (value >= 0.0 && value <= 1.0)
    return true;
  return refuse("analog output " + std::to_string(pin) + " = " + number(value),
                "the value is a fraction of the output's range, from 0 to 1");
}

bool URCommander::checkPayload(double mass) const
{
  if (mass >= 0.0 && mass <= limits_.max_payload)
    return true;
  return refuse("payload " + number(mass) + " kg",
                "from 0 to " + number(limits_.max_payload) + " kg on a " + limits_.generation + " controller");
}

// Sent without the secondary wrapper, so it takes the place of the running program, which is what
// a stop needs.
bool URCommander::stopj(double a)
{
  if (!checkFinite("stopj", "deceleration", a))
    return false;
  auto out = commandStream();
  out << std::fixed << std::setprecision(5) << "stopj(" << a << ")\n";
  return write(out.str());
}

bool URCommander::setToolVoltage(double voltage)
{
  // Exact comparison is sound because 0, 12 and 24 are exact as doubles; the cast to int below
  // then loses nothing. NaN differs from all three and is refused.
  if (voltage != 0.0 && voltage != 12.0 && voltage != 24.0)
    return refuse("tool voltage " + number(voltage) + " V", "the tool takes 0, 12 or 24 V");
  auto out = commandStream();
  out << "set_tool_voltage(" << static_cast<int>(voltage) << ")\n";
  return write(secondaryProgram(out.str()));
}

bool URCommander::setFlag(int pin, bool value)
{
  if (!checkPin("flag", pin, limits_.flags, pythonBool(value)))
    return false;
  auto out = commandStream();
  out << "set_flag(" << pin << "," << pythonBool(value) << ")\n";
  return write(secondaryProgram(out.str()));
}

bool URCommander::setPayload(double mass)
{
  if (!checkPayload(mass))
    return false;
  auto out = commandStream();
  out << std::fixed << std::setprecision(5) << "set_payload(" << mass << ")\n";
  return write(secondaryProgram(out.str()));
}

namespace
{
// speedj with every number fixed 5; `time` is appended when the generation
// takes one. Empty when a number is not finite (refused and logged).
std::string speedjText(URCommander& commander, const std::array<double, 6>& speeds, double acceleration,
                       const double* time)
{
  for (size_t j = 0; j < speeds.size(); ++j)
  {
    const std::string what = "joint " + std::to_string(j + 1) + " speed";
    if (!checkFinite("speedj", what.c_str(), speeds[j]))
      return "";
  }
  if (!checkFinite("speedj", "acceleration", acceleration))
    return "";
  auto out = commandStream();
  // Both manipulators stay in force on the stream, so they also format the array, the acceleration
  // and the time.
  out << std::fixed << std::setprecision(5) << "speedj(";
  commander.formatArray(out, speeds);
  out << "," << acceleration;
  if (time != nullptr)
    out << "," << *time;
  out << ")\n";
  return out.str();
}

// Empty text means the command was already refused and logged; stopping here avoids a second,
// misleading warning about a failed send.
bool writeSpeedj(URCommander& commander, const std::string& text)
{
  return !text.empty() && commander.write(text);
}
}  // namespace

URCommander_V1_X::URCommander_V1_X(URStream& stream)
  : URCommander(stream, CommandLimits{ "1.x", 10, 2, 32, CB_MAX_PAYLOAD })
{
}

// Produces, for example, "speedj([0.10000,...],1.20000,0.02000)"; the time is always the last
// argument.
bool URCommander_V1_X::speedj(const std::array<double, 6>& speeds, double acceleration)
{
  const double time = 0.02;
  return writeSpeedj(*this, speedjText(*this, speeds, acceleration, &time));
}

// The pin goes out unchanged, as one function covers the whole range here, unlike in
// URCommander_V3_X.
bool URCommander_V1_X::setDigitalOut(int pin, bool value)
{
  if (!checkPin("digital output", pin, limits_.digital_outputs, pythonBool(value)))
    return false;
  auto out = commandStream();
  out << "set_digital_out(" << pin << "," << pythonBool(value) << ")\n";
  return write(secondaryProgram(out.str()));
}

bool URCommander_V1_X::setAnalogOut(int pin, double value)
{
  if (!checkAnalogOut(pin, value))
    return false;
  auto out = commandStream();
  out << std::fixed << std::setprecision(4) << "set_analog_out(" << pin << "," << value << ")\n";
  return write(secondaryProgram(out.str()));
}

// The major version sets both the name shown in refusals and the payload ceiling: 3 gives "3.x"
// and 10 kg, 5 gives "5.x" and 35 kg.
URCommander_V3_X::URCommander_V3_X(URStream& stream, int major_version)
  : URCommander(stream, CommandLimits{ std::to_string(major_version) + ".x", 18, 2, 32,
                                       major_version >= 5 ? E_SERIES_MAX_PAYLOAD : CB_MAX_PAYLOAD })
{
}

// Maps one flat pin range onto three controller functions, each counting from 0: 0 to 7 standard,
// 8 to 15 configurable, 16 and 17 tool. Pin 10 becomes configurable output 2, and pin 17 becomes
// tool output 1.
bool URCommander_V3_X::setDigitalOut(int pin, bool value)
{
  if (!checkPin("digital output", pin, limits_.digital_outputs, pythonBool(value)))
    return false;
  const char* function;
  int local_pin;
  if (pin < 8)
  {
    function = "set_standard_digital_out";
    local_pin = pin;
  }
  else if (pin < 16)
  {
    function = "set_configurable_digital_out";
    local_pin = pin - 8;
  }
  else
  {
    // The earlier pin check keeps this branch to 16 and 17; raising the digital output limit would
    // let higher numbers fall through to the tool.
    function = "set_tool_digital_out";
    local_pin = pin - 16;
  }

  auto out = commandStream();
  out << function << "(" << local_pin << "," << pythonBool(value) << ")\n";
  return write(secondaryProgram(out.str()));
}

bool URCommander_V3_X::setAnalogOut(int pin, double value)
{
  if (!checkAnalogOut(pin, value))
    return false;
  auto out = commandStream();
  out << std::fixed << std::setprecision(5) << "set_standard_analog_out(" << pin << "," << value << ")\n";
  return write(secondaryProgram(out.str()));
}

// The null time leaves the argument out, so the command ends after the acceleration.
bool URCommander_V3_1__2::speedj(const std::array<double, 6>& speeds, double acceleration)
{
  return writeSpeedj(*this, speedjText(*this, speeds, acceleration, nullptr));
}

bool URCommander_V3_3::speedj(const std::array<double, 6>& speeds, double acceleration)
{
  const double time = 0.008;
  return writeSpeedj(*this, speedjText(*this, speeds, acceleration, &time));
}
