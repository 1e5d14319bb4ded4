#include "tessera/ur/commander.h"

#include <iomanip>
#include <locale>

#include <ros/console.h>

namespace
{
// A fresh stream per command, independent of the global locale so that a
// decimal comma can never reach the controller.
std::ostringstream commandStream()
{
  std::ostringstream out;
  out.imbue(std::locale::classic());
  return out;
}

// Pins and voltages are numbers, never characters.
unsigned int decimal(uint8_t value)
{
  return value;
}

const char* pythonBool(bool value)
{
  return value ? "True" : "False";
}

std::string ioProgram(const std::string& call)
{
  return "sec io_fun():\n" + call + "end\n";
}
}  // namespace

bool URCommander::write(const std::string& s)
{
  size_t written = 0;
  return stream_.write(reinterpret_cast<const uint8_t*>(s.data()), s.size(), written);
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

bool URCommander::stopj(double a)
{
  auto out = commandStream();
  out << std::fixed << std::setprecision(5) << "stopj(" << a << ")\n";
  return write(out.str());
}

bool URCommander::setToolVoltage(uint8_t voltage)
{
  if (voltage != 0 && voltage != 12 && voltage != 24)
    return false;
  auto out = commandStream();
  out << "set_tool_voltage(" << decimal(voltage) << ")\n";
  return write(out.str());
}

bool URCommander::setFlag(uint8_t pin, bool value)
{
  auto out = commandStream();
  out << "set_flag(" << decimal(pin) << "," << pythonBool(value) << ")\n";
  return write(out.str());
}

bool URCommander::setPayload(double value)
{
  auto out = commandStream();
  out << std::fixed << std::setprecision(5) << "set_payload(" << value << ")\n";
  return write(out.str());
}

namespace
{
// speedj with every number fixed 5; `time` is appended when the generation takes one.
std::string speedjText(URCommander& commander, const std::array<double, 6>& speeds, double acceleration,
                       const double* time)
{
  auto out = commandStream();
  out << std::fixed << std::setprecision(5) << "speedj(";
  commander.formatArray(out, speeds);
  out << "," << acceleration;
  if (time != nullptr)
    out << "," << *time;
  out << ")\n";
  return out.str();
}
}  // namespace

bool URCommander_V1_X::speedj(const std::array<double, 6>& speeds, double acceleration)
{
  const double time = 0.02;
  return write(speedjText(*this, speeds, acceleration, &time));
}

bool URCommander_V1_X::setDigitalOut(uint8_t pin, bool value)
{
  auto out = commandStream();
  out << "set_digital_out(" << decimal(pin) << "," << pythonBool(value) << ")\n";
  return write(ioProgram(out.str()));
}

bool URCommander_V1_X::setAnalogOut(uint8_t pin, double value)
{
  auto out = commandStream();
  out << std::fixed << std::setprecision(4) << "set_analog_out(" << decimal(pin) << "," << value << ")\n";
  return write(ioProgram(out.str()));
}

bool URCommander_V3_X::setDigitalOut(uint8_t pin, bool value)
{
  const char* function;
  uint8_t local_pin;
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
  else if (pin < 18)
  {
    function = "set_tool_digital_out";
    local_pin = pin - 16;
  }
  else
  {
    return false;
  }

  auto out = commandStream();
  out << function << "(" << decimal(local_pin) << "," << pythonBool(value) << ")\n";
  return write(ioProgram(out.str()));
}

bool URCommander_V3_X::setAnalogOut(uint8_t pin, double value)
{
  auto out = commandStream();
  out << std::fixed << std::setprecision(5) << "set_standard_analog_out(" << decimal(pin) << "," << value << ")\n";
  return write(ioProgram(out.str()));
}

bool URCommander_V3_1__2::speedj(const std::array<double, 6>& speeds, double acceleration)
{
  return write(speedjText(*this, speeds, acceleration, nullptr));
}

bool URCommander_V3_3::speedj(const std::array<double, 6>& speeds, double acceleration)
{
  const double time = 0.008;
  return write(speedjText(*this, speeds, acceleration, &time));
}
