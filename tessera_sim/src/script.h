#pragma once

// URScript as the controller receives it on its client ports: a stream of
// text split into the units it runs (which the runtime compiles and runs,
// runtime.h), and what kind of unit each is.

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

// A number as the control socket takes one (strtod, the whole text).
bool parseNumber(const std::string& text, double& out);

std::string trim(const std::string& s);
}  // namespace tessera_sim
