#pragma once

// URScript as the controller receives it on its client ports: a stream of
// text split into the units it runs, and the few statements it acts on.

#include <string>
#include <vector>

namespace tessera_sim
{
// Splits the text of one connection into units: a block from a line "def
// name():" or "sec name():" to its matching "end" line, or a single line
// statement. Blank lines before a unit belong to it; blank lines that arrive
// together with the end of a unit are appended to it, so a program sent in
// one write is recorded exactly as sent.
class ScriptAssembler
{
public:
  // Feeds received bytes; returns the units completed by them.
  std::vector<std::string> feed(const std::string& data);
  // At end of stream: the unfinished rest, if it holds anything but blanks.
  std::vector<std::string> finish();

private:
  void line(const std::string& text, std::vector<std::string>& out);

  std::string partial_line_;
  std::string unit_;
  int depth_ = 0;
  bool just_completed_ = false;
};

enum class ScriptKind
{
  Statement,  // one line outside any block: runs as a program of its own
  Secondary,  // "sec name():": runs beside the current program, no motion
  Program     // "def name():": replaces the current program
};

struct Script
{
  ScriptKind kind;
  std::string name;  // function name of a block; empty for a statement
  std::string text;
};
Script classify(const std::string& unit);

// One function call statement, "name(arg, arg, ...)"; arguments as written,
// split at the commas outside brackets and quotes.
struct Call
{
  std::string name;
  std::vector<std::string> args;
};
bool parseCall(const std::string& line, Call& out);

// The lines of a block's body (without its "def"/"sec" line and its "end").
std::vector<std::string> bodyLines(const std::string& text);

// URScript literals. True/False only (the language has no other spelling).
bool parseBool(const std::string& text, bool& out);
bool parseNumber(const std::string& text, double& out);
bool parseInt(const std::string& text, long& out);
// "[a, b, c, d, e, f]"
bool parseJoints(const std::string& text, double (&out)[6]);

std::string trim(const std::string& s);
}  // namespace tessera_sim
