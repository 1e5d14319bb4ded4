/*
 * Splits program text into tokens in a single pass, each with the line and column where it starts.
 * The main loop chooses a branch by the current character, and the number and string readers
 * consume their own text from there. One function moves the read position, which keeps line and
 * column in step with it. On success the list ends with a Newline and an End; on failure the error
 * is filled in and the tokens read so far stay in the list.
 */
#include "lexer.h"

#include <cctype>

namespace tessera_sim
{
namespace urscript
{
std::string where(const Position& at)
{
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

std::string SyntaxError::text() const
{
  return where(at) + ": " + message;
}

namespace
{
bool nameStart(char c)
{
  // The cast matters for bytes above 127: as a negative char they would be undefined behaviour in
  // the ctype functions.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool nameChar(char c)
{
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool digit(char c)
{
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

class Lexer
{
public:
  explicit Lexer(const std::string& source) : s_(source)
  {
  }

  bool run(std::vector<Token>& out, SyntaxError& error)
  {
    int depth = 0;  // open brackets and parentheses
    while (i_ < s_.size())
    {
      const char c = s_[i_];
      const Position at = here();
      if (c == '\n')
      {
        // A line break inside brackets gives no token, so a list or an argument list can run over
        // several lines.
        if (depth == 0)
          out.push_back({ Token::Kind::Newline, "", at });
        advance();
      }
      else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v')
        advance();
      else if (c == '#')
      {
        // Stops in front of the line break, so a line with a comment still ends in its Newline
        // token.
        while (i_ < s_.size() && s_[i_] != '\n')
          advance();
      }
      else if (nameStart(c))
      {
        const size_t b = i_;
        while (i_ < s_.size() && nameChar(s_[i_]))
          advance();
        out.push_back({ Token::Kind::Name, s_.substr(b, i_ - b), at });
      }
      else if (digit(c) || (c == '.' && i_ + 1 < s_.size() && digit(s_[i_ + 1])))
        out.push_back(number(at));
      else if (c == '"' || c == '\'')
      {
        Token t{ Token::Kind::String, "", at };
        if (!string(t.text, error))
          return false;
        out.push_back(t);
      }
      else
      {
        static const char* kTwo[] = { "==", "!=", "<=", ">=" };
        // A two-character operator replaces the single character; otherwise '<=' would become '<'
        // and '='. A lone '!' is refused below, as only '!=' contains it.
        std::string symbol(1, c);
        for (const char* two : kTwo)
          if (s_.compare(i_, 2, two) == 0)
            symbol = two;
        if (symbol.size() == 1 && std::string("()[],:=<>+-*/%").find(c) == std::string::npos)
        {
          // Unprintable bytes appear in hex, so byte 7 reads \x07 in the message.
          error = { at, std::string("unexpected character '") +
                            (std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) :
                                                                           "\\x" + hex(static_cast<unsigned char>(c))) +
                            "'" };
          return false;
        }
        if (c == '(' || c == '[')
          ++depth;
        else if ((c == ')' || c == ']') && depth > 0)
          --depth;
        for (size_t k = 0; k < symbol.size(); ++k)
          advance();
        out.push_back({ Token::Kind::Symbol, symbol, at });
      }
    }
    // Added whatever the bracket depth, so a last line without a line break is ended as well.
    // Empty source gives just Newline and End.
    out.push_back({ Token::Kind::Newline, "", here() });
    out.push_back({ Token::Kind::End, "", here() });
    return true;
  }

private:
  static std::string hex(unsigned char c)
  {
    const char* digits = "0123456789abcdef";
    return { digits[c >> 4], digits[c & 15] };
  }

  Position here() const
  {
    return { line_, column_ };
  }

  // Needs i_ to be inside the source. Columns count bytes from 1, and a tab is one column.
  void advance()
  {
    if (s_[i_] == '\n')
    {
      ++line_;
      column_ = 1;
    }
    else
      ++column_;
    ++i_;
  }

  Token number(const Position& at)
  {
    // '3' is an Integer, '3.' and '.5' are Floats. A sign is never part of the number: '-2' is a
    // symbol and an Integer.
    const size_t b = i_;
    bool is_float = false;
    while (i_ < s_.size() && digit(s_[i_]))
      advance();
    if (i_ < s_.size() && s_[i_] == '.')
    {
      is_float = true;
      advance();
      while (i_ < s_.size() && digit(s_[i_]))
        advance();
    }
    // An exponent only when digits follow it: "2e" is a number and a name.
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E'))
    {
      // Looks ahead with k and consumes nothing until a digit is certain: '1e-3' is one Float,
      // while '2e+' stays 2, e and +.
      size_t k = i_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-'))
        ++k;
      if (k < s_.size() && digit(s_[k]))
      {
        is_float = true;
        while (i_ < k)
          advance();
        while (i_ < s_.size() && digit(s_[i_]))
          advance();
      }
    }
    return { is_float ? Token::Kind::Float : Token::Kind::Integer, s_.substr(b, i_ - b), at };
  }

  bool string(std::string& out, SyntaxError& error)
  {
    const Position at = here();
    const char quote = s_[i_];
    advance();
    while (i_ < s_.size() && s_[i_] != quote)
    {
      if (s_[i_] == '\n')
        break;
      // An escaped quote does not end the string, and an unknown escape gives the character
      // itself, so \q is q. A backslash before a line break is no escape, so a string cannot
      // continue on the next line.
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] != '\n')
      {
        advance();
        const char e = s_[i_];
        out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
      }
      else
        out.push_back(s_[i_]);
      advance();
    }
    if (i_ >= s_.size() || s_[i_] != quote)
    {
      // Points at the opening quote, not at the place where the text ran out.
      error = { at, std::string("a string without its closing ") + quote };
      return false;
    }
    advance();
    return true;
  }

  // Held by reference, so the source must outlive the Lexer.
  const std::string& s_;
  size_t i_ = 0;
  int line_ = 1;
  int column_ = 1;
};
}  // namespace

bool tokenize(const std::string& source, std::vector<Token>& tokens, SyntaxError& error)
{
  tokens.clear();
  return Lexer(source).run(tokens, error);
}
}  // namespace urscript
}  // namespace tessera_sim
