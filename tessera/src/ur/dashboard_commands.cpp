/*
 * Holds the table of known dashboard commands, each with the generation it needs and the
 * beginnings of the answers that mean success, and matches lines and answers against it without
 * regard to case. find picks the entry for a line, while accepts and isDashboardRefusal judge what
 * the server answered. DashboardDialect turns the controller's version into a generation, and
 * lacks explains why a command is not available there.
 */
#include "tessera/ur/dashboard_commands.h"

#include <cctype>
#include <sstream>

namespace
{
using G = DashboardGeneration;

// The answers are those of the controller's own documentation; a query is
// done when it was answered in its form.
const std::vector<DashboardCommand> COMMANDS = {
  { "load", G::V1, { "Loading program:" } },
  { "play", G::V1, { "Starting program" } },
  { "stop", G::V1, { "Stopped" } },
  { "pause", G::V1, { "Pausing program" } },
  { "running", G::V1, { "Program running:" } },
  { "get loaded program", G::V1, { "Loaded program:" } },
  { "programState", G::V1, { "STOPPED", "PLAYING", "PAUSED" } },
  { "robotmode", G::V1, { "Robotmode:" } },
  { "popup", G::V1, { "showing popup" } },
  { "close popup", G::V1, { "closing popup" } },
  { "addToLog", G::V1, { "Added log message" } },
  { "quit", G::V1, { "Disconnected" } },
  { "shutdown", G::V1, { "Shutting down" } },
  { "power on", G::V3, { "Powering on" } },
  { "power off", G::V3, { "Powering off" } },
  { "brake release", G::V3, { "Brake releasing" } },
  { "safetymode", G::V3, { "Safetymode:" } },
  { "unlock protective stop", G::V3, { "Protective stop releasing" } },
  { "close safety popup", G::V3, { "closing safety popup" } },
  { "isProgramSaved", G::V3, { "true", "false" } },
  { "polyscopeVersion", G::V3, { "URSoftware" } },
  { "load installation", G::V3, { "Loading installation:" } },
  { "is in remote control", G::V5, { "true", "false" } },
  { "get operational mode", G::V5, { "MANUAL", "AUTOMATIC", "NONE" } },
};

// Dashboard refusals that do not depend on the command.
const std::vector<std::string> REFUSALS = { "could not understand", "Failed to execute" };

// The casts are needed because tolower is undefined for negative values, which bytes from 0x80 up
// would be where char is signed.
bool startsWithIgnoringCase(const std::string& text, const std::string& start)
{
  if (text.size() < start.size())
    return false;
  for (size_t i = 0; i < start.size(); ++i)
  {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(start[i])))
      return false;
  }
  return true;
}

// Splits at any run of white space, so "power   on" and "power on" give the same words; blank text
// gives none.
std::vector<std::string> words(const std::string& text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

bool equalIgnoringCase(const std::string& a, const std::string& b)
{
  return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

const char* generationText(DashboardGeneration g)
{
  switch (g)
  {
    case G::V1:
      return "1.x";
    case G::V3:
      return "3.x";
    case G::V5:
      return "5.x";
  }
  return "?";
}
}  // namespace

// Only the beginning has to match, as the rest varies: "Loading program: a.urp" is accepted for
// "load". An empty answer is not accepted.
bool DashboardCommand::accepts(const std::string& answer) const
{
  for (const auto& start : done)
  {
    if (startsWithIgnoringCase(answer, start))
      return true;
  }
  return false;
}

// Used for commands outside the table, which have no success texts of their own to compare with.
bool isDashboardRefusal(const std::string& answer)
{
  for (const auto& start : REFUSALS)
  {
    if (startsWithIgnoringCase(answer, start))
      return true;
  }
  return false;
}

// Software 2.x and 4.x were never released; a major version between two
// generations gets the older one's commands, so nothing is sent that such a
// controller might not know. Anything newer than 5.x gets the 5.x set.
DashboardDialect::DashboardDialect(uint8_t major_version, uint8_t minor_version)
  : major_(major_version)
  , minor_(minor_version)
  , generation_(major_version >= 5 ? G::V5 :
                major_version >= 3 ? G::V3 :
                                     G::V1)
{
}

std::string DashboardDialect::versionText() const
{
  // to_string prints the number; a uint8_t put into a stream would come out as a character.
  return std::to_string(major_) + "." + std::to_string(minor_);
}

// The entry with the most matching words wins, wherever it stands in the table: "load installation
// x" fits "load" with one word and "load installation" with two, so it is the latter. "power"
// alone finds nothing, since both entries that begin with it need a second word. The pointer leads
// into COMMANDS, so it stays valid and can be compared by address.
const DashboardCommand* DashboardDialect::find(const std::string& line)
{
  const std::vector<std::string> given = words(line);
  const DashboardCommand* best = nullptr;
  size_t best_length = 0;
  for (const auto& command : COMMANDS)
  {
    const std::vector<std::string> own = words(command.words);
    // Skips entries longer than the line and those that could not beat the best match so far.
    if (own.size() > given.size() || own.size() <= best_length)
      continue;
    bool match = true;
    for (size_t i = 0; i < own.size() && match; ++i)
      match = equalIgnoringCase(own[i], given[i]);
    if (match)
    {
      best = &command;
      best_length = own.size();
    }
  }
  return best;
}

std::string DashboardDialect::lacks(const DashboardCommand& command) const
{
  // For "power on" on software 1.8 this reads: 'power on' needs a controller of the 3.x generation
  // or later; this one runs software 1.8 (1.x).
  return "'" + command.words + "' needs a controller of the " + generationText(command.since) +
         " generation or later; this one runs software " + versionText() + " (" + generationText(generation_) + ")";
}
