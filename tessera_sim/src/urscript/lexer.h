#pragma once

// The first stage of the URScript interpreter: program text into tokens,
// each with the line and column it begins at, so that every later error can
// say where it is. Line breaks are tokens (they end statements), except
// inside brackets and parentheses, where a list or a call may go on over
// several lines.

#include <string>
#include <vector>

namespace tessera_sim
{
namespace urscript
{
// 1-based, as an editor counts; columns in bytes.
struct Position
{
  int line = 0;
  int column = 0;
};
// "line 3, column 7"
std::string where(const Position& at);

struct Token
{
  enum class Kind
  {
    Name,     // identifiers and keywords (the parser tells them apart)
    Integer,  // 42
    Float,    // 0.008, .1, 1e-3
    String,   // "text" or 'text', the text without its quotes, escapes resolved
    Symbol,   // ( ) [ ] , : = == != < <= > >= + - * / %
    Newline,
    End  // of the text
  };
  Kind kind;
  std::string text;
  Position at;
};

// An error of any stage: where, and what.
struct SyntaxError
{
  Position at;
  std::string message;
  // "line 3, column 7: ..."
  std::string text() const;
};

// False with `error` set on a character that begins no token, or a string
// without its closing quote.
bool tokenize(const std::string& source, std::vector<Token>& tokens, SyntaxError& error);
}  // namespace urscript
}  // namespace tessera_sim
