/*
 * Cuts incoming text into units of URScript and tells what kind each one is. feed() gathers
 * characters into lines, and line() adds them to unit_, with depth_ telling when the outermost
 * block is closed; a statement outside a block is a unit by itself. finish() hands over what is
 * left incomplete. Blocks are recognised on lines stripped of comments, but the units keep their
 * full text.
 */
#include "script.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tessera_sim
{
namespace
{
// The line without a trailing comment (a '#' outside string literals).
std::string code(const std::string& line)
{
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i)
  {
    if (line[i] == '"')
      quoted = !quoted;
    else if (line[i] == '#' && !quoted)
      return line.substr(0, i);
  }
  return line;
}

std::string firstWord(const std::string& s)
{
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
    ++i;
  return s.substr(0, i);
}

// A line that opens a block closed by "end".
bool opensBlock(const std::string& trimmed)
{
  if (trimmed.empty() || trimmed.back() != ':')
    return false;
  std::string w = firstWord(trimmed);
  // An else line also ends in a colon but continues an open block, so counting it would leave
  // depth_ too high.
  return w == "def" || w == "sec" || w == "thread" || w == "if" || w == "while" || w == "for";
}

bool closesBlock(const std::string& trimmed)
{
  // The whole word is compared, so a line such as end_pos = 1 closes nothing.
  return firstWord(trimmed) == "end";
}
}  // namespace

std::string trim(const std::string& s)
{
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return s.substr(b, e - b);
}

std::vector<std::string> ScriptAssembler::feed(const std::string& data)
{
  std::vector<std::string> out;
  just_completed_ = false;  // trailing blanks attach only within one delivery
  for (char c : data)
  {
    partial_line_.push_back(c);
    if (c == '\n')
    {
      line(partial_line_, out);
      partial_line_.clear();
    }
  }
  return out;
}

void ScriptAssembler::line(const std::string& text, std::vector<std::string>& out)
{
  std::string t = trim(code(text));
  if (depth_ == 0)
  {
    if (t.empty())
    {
      // A blank line joins the unit completed in this same feed() call. After an earlier call that
      // unit has already been handed out, so the blank goes to the start of the next one.
      if (just_completed_ && !out.empty())
        out.back() += text;
      else
        unit_ += text;
      return;
    }
    just_completed_ = false;
    unit_ += text;
    if (opensBlock(t))
    {
      depth_ = 1;
      return;
    }
    out.push_back(std::move(unit_));
    unit_.clear();
    just_completed_ = true;
    return;
  }
  unit_ += text;
  if (opensBlock(t))
    ++depth_;
  else if (closesBlock(t) && --depth_ == 0)
  {
    out.push_back(std::move(unit_));
    unit_.clear();
    just_completed_ = true;
  }
}

std::vector<std::string> ScriptAssembler::finish()
{
  std::vector<std::string> out;
  std::string rest = unit_ + partial_line_;
  unit_.clear();
  partial_line_.clear();
  depth_ = 0;
  if (!trim(rest).empty())
    out.push_back(rest);
  return out;
}

Script classify(const std::string& unit)
{
  Script s{ ScriptKind::Statement, "", unit };
  size_t start = 0;
  while (start < unit.size())
  {
    size_t end = unit.find('\n', start);
    std::string t = trim(code(unit.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (!t.empty())
    {
      std::string w = firstWord(t);
      if ((w == "def" || w == "sec") && opensBlock(t))
      {
        s.kind = w == "def" ? ScriptKind::Program : ScriptKind::Secondary;
        // Both keywords are three letters long, so "def move(a):" gives move.
        s.name = firstWord(trim(t.substr(3)));
      }
      break;
    }
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return s;
}

bool parseNumber(const std::string& text, double& out)
{
  std::string t = trim(text);
  if (t.empty())
    return false;
  char* end = nullptr;
  // strtod sets errno on overflow but does not clear it on success, so an old error would fail a
  // good number.
  errno = 0;
  out = std::strtod(t.c_str(), &end);
  return errno == 0 && end == t.c_str() + t.size();
}

}  // namespace tessera_sim
