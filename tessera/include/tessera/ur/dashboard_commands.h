#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The commands of the controller's dashboard server (port 29999), the
// controller generation that introduced each, and the answers that mean the
// controller did what was asked. The server answers every command with one
// line of text, refusals included ("Failed to execute: play", "No program
// loaded", "could not understand: '<command>'"), so success is read from
// that line, never assumed.

enum class DashboardGeneration : uint8_t
{
  V1 = 1,  // CB2 controllers, software 1.x: programs, robot mode, popups, log
  V3 = 3,  // CB3, software 3.x: power, brakes, safety mode, protective-stop unlock
  V5 = 5   // e-series, software 5.x: remote control and operational mode
};

struct DashboardCommand
{
  // The command's words as the controller spells them; an argument, where
  // the command takes one, follows after a space.
  std::string words;
  DashboardGeneration since;
  // Beginnings of an answer that says the command was carried out (for a
  // query: that it was answered), compared without regard to case.
  std::vector<std::string> done;

  bool accepts(const std::string& answer) const;
};

// What the dashboard of one controller version offers. Made by the version
// factory; immutable, so any thread may use it.
class DashboardDialect
{
public:
  DashboardDialect(uint8_t major_version, uint8_t minor_version);

  DashboardGeneration generation() const
  {
    return generation_;
  }
  // "1.8": the controller's version, for messages.
  std::string versionText() const;

  // The known command that `line` is: the one whose words begin it, word by
  // word and without regard to case, the longest such when several do
  // ("load installation x" is "load installation", not "load"). Null for a
  // command this node does not know.
  static const DashboardCommand* find(const std::string& line);

  bool offers(const DashboardCommand& command) const
  {
    return generation_ >= command.since;
  }
  // Why this controller does not offer `command`, naming both generations.
  std::string lacks(const DashboardCommand& command) const;

private:
  uint8_t major_;
  uint8_t minor_;
  DashboardGeneration generation_;
};

// Answers in which the dashboard refuses a command whatever it was; they
// judge a command this node does not know.
bool isDashboardRefusal(const std::string& answer);
