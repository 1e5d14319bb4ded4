#pragma once

#include <array>
#include <cstdint>
#include <sstream>
#include <string>

#include "tessera/ur/stream.h"

// Writes URScript commands as text to one controller stream. The subclasses
// cover the differences between controller generations: the IO function
// names, the precision of analog values and the arguments of speedj.
//
// Every operation returns the result of the single write that sends the
// command (false when the stream is not connected or the send fails), or false
// without sending anything when its arguments are refused. Nothing is retried.
//
// Thread: any; the stream's write lock keeps concurrent commands whole.
class URCommander
{
public:
  explicit URCommander(URStream& stream) : stream_(stream)
  {
  }

  // Joint speeds (rad/s) with an acceleration; every number printed fixed 5.
  virtual bool speedj(const std::array<double, 6>& speeds, double acceleration) = 0;
  virtual bool setDigitalOut(uint8_t pin, bool value) = 0;
  virtual bool setAnalogOut(uint8_t pin, double value) = 0;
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
  bool setToolVoltage(uint8_t voltage);
  bool setFlag(uint8_t pin, bool value);
  bool setPayload(double value);

  // The stream the commands go to.
  const URStream& stream() const
  {
    return stream_;
  }

protected:
  URStream& stream_;
};

// Controller 1.x.
class URCommander_V1_X : public URCommander
{
public:
  explicit URCommander_V1_X(URStream& stream) : URCommander(stream)
  {
  }

  bool speedj(const std::array<double, 6>& speeds, double acceleration) override;
  bool setDigitalOut(uint8_t pin, bool value) override;
  bool setAnalogOut(uint8_t pin, double value) override;
};

// Controller 3.x and later: one numbering of 18 digital outputs over the
// standard (0-7), configurable (8-15) and tool (16-17) outputs.
class URCommander_V3_X : public URCommander
{
public:
  explicit URCommander_V3_X(URStream& stream) : URCommander(stream)
  {
  }

  // Pins above 17 are refused.
  bool setDigitalOut(uint8_t pin, bool value) override;
  bool setAnalogOut(uint8_t pin, double value) override;
};

// Controller 3.0 to 3.2 (and other majors with minor 0 to 2): speedj without a time argument.
class URCommander_V3_1__2 : public URCommander_V3_X
{
public:
  explicit URCommander_V3_1__2(URStream& stream) : URCommander_V3_X(stream)
  {
  }

  bool speedj(const std::array<double, 6>& speeds, double acceleration) override;
};

// Controller 3.3 and later: speedj with the time argument 0.008.
class URCommander_V3_3 : public URCommander_V3_X
{
public:
  explicit URCommander_V3_3(URStream& stream) : URCommander_V3_X(stream)
  {
  }

  bool speedj(const std::array<double, 6>& speeds, double acceleration) override;
};
