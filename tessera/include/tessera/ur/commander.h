#pragma once

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "tessera/log_throttle.h"
#include "tessera/ur/stream.h"

// What one controller generation accepts in the IO and payload commands.
// Pins are numbered as each subclass below describes; a pin outside
// [0, count) does not exist on that generation.
struct CommandLimits
{
  std::string generation;  // "1.x", "3.x", "5.x": for the log lines
  int digital_outputs;
  int analog_outputs;
  int flags;
  double max_payload;  // kg: the heaviest rated payload of the generation's arms
};

// Writes URScript commands as text to one controller stream. The subclasses
// cover the differences between controller generations: the IO function
// names, the pins there are, the precision of analog values and the
// arguments of speedj.
//
// Every operation returns the result of the single write that sends the
// command (false when the stream is not connected or the send fails), or false
// without sending anything when its arguments are refused: a pin this
// controller does not have, a value outside its domain, a number that is not
// finite. A refusal is logged at warn level with the value and what is
// allowed, because the controller itself would halt its running program on
// such a command. A command that cannot be sent (no connection, a failed
// send) is logged at warn level with the controller's address and why, once
// a second at most. Nothing is retried.
//
// The IO, flag, tool-voltage and payload commands go out as small secondary
// programs ("sec io_fun():"), which the controller runs beside a running
// robot program; a plain statement would replace that program and so end a
// running trajectory.
//
// Thread: any; the stream's write lock keeps concurrent commands whole.
class URCommander
{
public:
  URCommander(URStream& stream, CommandLimits limits) : stream_(stream), limits_(std::move(limits))
  {
  }

  // Joint speeds (rad/s) with an acceleration; every number printed fixed 5.
  virtual bool speedj(const std::array<double, 6>& speeds, double acceleration) = 0;
  virtual bool setDigitalOut(int pin, bool value) = 0;
  // `value`: a fraction of the output's range, 0 to 1.
  virtual bool setAnalogOut(int pin, double value) = 0;
  // Commanders are made by the version factory and owned through this base.
  virtual ~URCommander() = default;

  // Sends the bytes of `s` as they are, no terminator added.
  bool write(const std::string& s);
  // Appends "[v0,v1,...,v5]" with the formatting `out` already carries.
  void formatArray(std::ostringstream& out, const std::array<double, 6>& values);
  // Sends a program or raw URScript exactly as given (no newline added).
  bool uploadProg(const std::string& s);

  bool stopj(double a);
  // Only 0, 12 and 24 V; any other value is refused.
  bool setToolVoltage(double voltage);
  bool setFlag(int pin, bool value);
  // The payload mass in kg.
  bool setPayload(double mass);

  // Whether `mass` (kg) is a payload of this generation's arms: not
  // negative and at most the heaviest one's rated payload. Logs why not.
  // Every form of the payload command checks its mass here.
  bool checkPayload(double mass) const;

  const CommandLimits& limits() const
  {
    return limits_;
  }

  // The stream the commands go to.
  const URStream& stream() const
  {
    return stream_;
  }

protected:
  // Each logs why a pin is refused, and returns false, when `pin` is not in
  // [0, count).
  bool checkPin(const char* what, int pin, int count, const std::string& value) const;
  // An analog output and its value.
  bool checkAnalogOut(int pin, double value) const;

  URStream& stream_;
  const CommandLimits limits_;

private:
  LogThrottle unsent_log_;
};

// Controller 1.x.
// Digital outputs 0-9.
class URCommander_V1_X : public URCommander
{
public:
  explicit URCommander_V1_X(URStream& stream);

  bool speedj(const std::array<double, 6>& speeds, double acceleration) override;
  bool setDigitalOut(int pin, bool value) override;
  bool setAnalogOut(int pin, double value) override;
};

// Controller 3.x and later: one numbering of 18 digital outputs over the
// standard (0-7), configurable (8-15) and tool (16-17) outputs.
// `major_version` (3, 5, ...) sets the payload range: e-series and later arms
// carry more.
class URCommander_V3_X : public URCommander
{
public:
  URCommander_V3_X(URStream& stream, int major_version);

  // Pins above 17 are refused.
  bool setDigitalOut(int pin, bool value) override;
  bool setAnalogOut(int pin, double value) override;
};

// Controller 3.0 to 3.2 (and other majors with minor 0 to 2): speedj without a time argument.
class URCommander_V3_1__2 : public URCommander_V3_X
{
public:
  explicit URCommander_V3_1__2(URStream& stream, int major_version = 3) : URCommander_V3_X(stream, major_version)
  {
  }

  bool speedj(const std::array<double, 6>& speeds, double acceleration) override;
};

// Controller 3.3 and later: speedj with the time argument 0.008.
class URCommander_V3_3 : public URCommander_V3_X
{
public:
  explicit URCommander_V3_3(URStream& stream, int major_version = 3) : URCommander_V3_X(stream, major_version)
  {
  }

  bool speedj(const std::array<double, 6>& speeds, double acceleration) override;
};
