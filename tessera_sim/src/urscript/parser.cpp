/*
 * A recursive-descent parser that turns the token list of one source text into a Program. Each
 * grammar rule is a method that reads from a shared token index, moves it past what it accepts,
 * and returns false once an error is recorded. The caller passes that false straight up, so
 * parsing stops at the first error and nothing is retried. Statement methods call the expression
 * methods, which are layered by binding strength, from 'or' down to literals and names. Function
 * and thread definitions met on the way go into the program's own list instead of the block around
 * them.
 */
#include "parser.h"

#include <cerrno>
#include <cstdlib>
#include <set>

namespace tessera_sim
{
namespace urscript
{
// Sub and Neg both give "-", so the text alone does not tell the binary operator from the sign.
// The "?" at the end is reached only by a value that is none of the cases.
const char* opText(Op op)
{
  switch (op)
  {
    case Op::Add:
      return "+";
    case Op::Sub:
      return "-";
    case Op::Mul:
      return "*";
    case Op::Div:
      return "/";
    case Op::Mod:
      return "%";
    case Op::Eq:
      return "==";
    case Op::Ne:
      return "!=";
    case Op::Lt:
      return "<";
    case Op::Le:
      return "<=";
    case Op::Gt:
      return ">";
    case Op::Ge:
      return ">=";
    case Op::And:
      return "and";
    case Op::Or:
      return "or";
    case Op::Xor:
      return "xor";
    case Op::Not:
      return "not";
    case Op::Neg:
      return "-";
  }
  return "?";
}

namespace
{
// The lexer gives these words the same kind as identifiers; this set is what stops name() from
// taking one as a variable, parameter or function name. The lowercase "true" and "false" are not
// in it, so they pass as ordinary names and are refused later, by the resolver, with a hint.
const std::set<std::string> kKeywords = { "def",          "sec",    "thread", "run",   "join",     "kill",
                                          "global",       "local",  "if",     "elif",  "else",     "while",
                                          "end",          "return", "True",   "False", "and",      "or",
                                          "xor",          "not",    "halt",   "break", "continue", "enter_critical",
                                          "exit_critical" };

// Works on one token list with a single position that only moves forward. Where a rule needs to
// look further than the current token, it peeks and does not step back.
class Parser
{
public:
  Parser(const std::vector<Token>& tokens, SyntaxError& error) : t_(tokens), error_(error)
  {
  }

  // Chooses by the first word that is not a line break. Text beginning with 'def' or 'sec' must be
  // one whole program block; other text is read as loose statements up to the end. Both ways pass
  // true for program_level, so that functions can be defined directly in either body.
  bool unit(Program& program)
  {
    skipNewlines();
    if (isName("def") || isName("sec"))
    {
      // One program block, nothing but blank lines after it.
      const Position at = peek().at;
      const bool sec = isName("sec");
      next();
      std::string name;
      if (!functionHead(name, program.main.parameters, sec ? "sec" : "def"))
        return false;
      // functionHead() accepts parameters because it also serves ordinary functions, so the
      // program's own head is checked here, after it has been read.
      if (!program.main.parameters.empty())
        return fail(at, "a program takes no parameters: '" + name + "' has " +
                            std::to_string(program.main.parameters.size()));
      program.kind = sec ? Program::Kind::Sec : Program::Kind::Def;
      program.name = name;
      program.main.name = name;
      program.main.at = at;
      if (!block(program.main.body, program, true) || !expectEnd(sec ? "sec" : "def", at))
        return false;
      skipNewlines();
      if (peek().kind != Token::Kind::End)
        return fail(peek().at, "text after the end of program '" + name + "': " + describe(peek()));
      return true;
    }
    program.kind = Program::Kind::Statements;
    program.main.at = peek().at;
    if (!block(program.main.body, program, true))
      return false;
    // block() also stops at 'end', 'elif' and 'else' without consuming them. With no block open
    // here, anything but the end of the text is such a stray word.
    if (peek().kind != Token::Kind::End)
      return fail(peek().at, describe(peek()) + " without a block to end");
    return true;
  }

private:
  // --- tokens

  const Token& peek(size_t ahead = 0) const
  {
    // Looking ahead past the last token gives the last token again, so callers need no bounds
    // check. The list must hold at least one token, or size() - 1 would wrap around.
    const size_t k = std::min(i_ + ahead, t_.size() - 1);
    return t_[k];
  }
  const Token& next()
  {
    // The index stays on the last token however often this is called. The reference returned
    // remains valid after the step, since the token list is not changed during parsing; several
    // callers go on using a token's text after moving past it.
    const Token& t = t_[i_];
    if (i_ + 1 < t_.size())
      ++i_;
    return t;
  }
  bool isName(const char* word, size_t ahead = 0) const
  {
    return peek(ahead).kind == Token::Kind::Name && peek(ahead).text == word;
  }
  bool isSymbol(const char* symbol, size_t ahead = 0) const
  {
    return peek(ahead).kind == Token::Kind::Symbol && peek(ahead).text == symbol;
  }
  // Consumes the symbol only if it is there, and reports no error if it is not, which makes it fit
  // for optional parts such as the comma that continues a list.
  bool accept(const char* symbol)
  {
    if (!isSymbol(symbol))
      return false;
    next();
    return true;
  }
  void skipNewlines()
  {
    while (peek().kind == Token::Kind::Newline)
      next();
  }

  // Names a token for an error message. Line breaks and the end of the text have no text worth
  // quoting, so they are put in words.
  static std::string describe(const Token& t)
  {
    switch (t.kind)
    {
      case Token::Kind::Newline:
        return "the end of the line";
      case Token::Kind::End:
        return "the end of the text";
      case Token::Kind::String:
        return "the string \"" + t.text + "\"";
      case Token::Kind::Integer:
      case Token::Kind::Float:
        return "the number " + t.text;
      default:
        return "'" + t.text + "'";
    }
  }

  // Returns false so that a caller can record the error and give up in one return statement. A
  // later call would overwrite the error, which is why callers must return at once after a false.
  bool fail(const Position& at, const std::string& message)
  {
    error_ = { at, message };
    return false;
  }
  bool expected(const std::string& what)
  {
    return fail(peek().at, "expected " + what + ", found " + describe(peek()));
  }
  bool expectSymbol(const char* symbol, const std::string& after)
  {
    if (accept(symbol))
      return true;
    return expected(std::string("'") + symbol + "' " + after);
  }
  // The end of the text ends a statement as well, so a last line needs no line break. It is left
  // unread, because block() and unit() still have to see it.
  bool endOfStatement()
  {
    if (peek().kind == Token::Kind::Newline)
    {
      next();
      return true;
    }
    if (peek().kind == Token::Kind::End)
      return true;
    return expected("the end of the line");
  }
  bool name(std::string& out, const std::string& what)
  {
    if (peek().kind != Token::Kind::Name)
      return expected(what);
    // Tested apart from the token kind so that "while = 1" or a parameter called "end" gets a
    // message about keywords rather than a general one.
    if (kKeywords.count(peek().text))
      return fail(peek().at, "'" + peek().text + "' is a keyword, not " + what);
    out = next().text;
    return true;
  }

  // --- blocks and statements

  // "name(a, b):" and the line break after it.
  bool functionHead(std::string& out, std::vector<std::string>& parameters, const char* kind)
  {
    if (!name(out, std::string("the name after '") + kind + "'") ||
        !expectSymbol("(", std::string("after the name of ") + kind + " '" + out + "'"))
      return false;
    if (!isSymbol(")"))
    {
      do
      {
        std::string p;
        if (!name(p, "a parameter name"))
          return false;
        for (const auto& q : parameters)
          if (q == p)
            return fail(t_[i_ - 1].at, "parameter '" + p + "' given twice");
        // name() has just consumed the parameter, so in the check above t_[i_ - 1] is the second
        // occurrence, and that is where the error points.
        parameters.push_back(p);
      } while (accept(","));
    }
    return expectSymbol(")", "after the parameters of '" + out + "'") &&
           expectSymbol(":", "after '" + out + "(...)'") && endOfStatement();
  }

  // `opened` and `at` describe the opening word, so that a missing 'end' is reported where it was
  // noticed and still leads back to the block it belongs to.
  bool expectEnd(const char* opened, const Position& at)
  {
    if (isName("end"))
    {
      next();
      return endOfStatement();
    }
    return fail(peek().at,
                std::string("expected 'end' of the '") + opened + "' at " + where(at) + ", found " + describe(peek()));
  }

  bool atBlockEnd() const
  {
    return peek().kind == Token::Kind::End || isName("end") || isName("elif") || isName("else");
  }

  // Statements up to an 'end', 'elif', 'else' or the end of the text.
  bool block(Block& out, Program& program, bool program_level)
  {
    for (;;)
    {
      skipNewlines();
      if (atBlockEnd())
        return true;
      if (isName("def") || isName("thread"))
      {
        if (!program_level)
          return fail(peek().at, "'" + peek().text +
                                     "' here: functions and threads are defined at the program's "
                                     "own level, not inside a block or another function");
        if (!function(program))
          return false;
        continue;
      }
      if (isName("sec"))
        return fail(peek().at, "a secondary program ('sec') cannot be defined inside another program");
      auto s = std::make_unique<Stmt>();
      if (!statement(*s, program))
        return false;
      out.push_back(std::move(s));
    }
  }

  // The function is added to the program only once its body and 'end' have been read, so a failed
  // one leaves no entry. Two functions of the same name both get in here; the resolver refuses the
  // second.
  bool function(Program& program)
  {
    auto f = std::make_unique<Function>();
    f->at = peek().at;
    f->kind = isName("thread") ? Function::Kind::Thread : Function::Kind::Def;
    const char* kind = f->kind == Function::Kind::Thread ? "thread" : "def";
    next();
    if (!functionHead(f->name, f->parameters, kind))
      return false;
    if (f->kind == Function::Kind::Thread && !f->parameters.empty())
      return fail(f->at, "thread '" + f->name + "' has parameters; a thread takes none");
    if (!block(f->body, program, false) || !expectEnd(kind, f->at))
      return false;
    program.functions.push_back(std::move(f));
    return true;
  }

  // Looks at the first word for the statements that have one of their own, then falls through to
  // an expression, which turns out to be an assignment if '=' follows. `t` and `w` refer into the
  // token list and so survive the calls to next().
  bool statement(Stmt& s, Program& program)
  {
    s.at = peek().at;
    const Token& t = peek();
    if (t.kind == Token::Kind::Name)
    {
      const std::string& w = t.text;
      if (w == "if")
        return ifStatement(s, program);
      if (w == "while")
      {
        next();
        s.kind = Stmt::Kind::While;
        s.conditions.emplace_back();
        s.blocks.emplace_back();
        // The order of this chain is the grammar of the statement: each part starts where the one
        // before it stopped, and && ends it at the first failure.
        return expression(s.conditions[0]) && expectSymbol(":", "after the condition of 'while'") && endOfStatement() &&
               block(s.blocks[0], program, false) && expectEnd("while", s.at);
      }
      if (w == "return")
      {
        next();
        s.kind = Stmt::Kind::Return;
        // A bare 'return' leaves s.value null, which later stages have to test for.
        if (peek().kind != Token::Kind::Newline && peek().kind != Token::Kind::End && !expression(s.value))
          return false;
        return endOfStatement();
      }
      struct Word
      {
        const char* word;
        Stmt::Kind kind;
      };
      for (const Word& plain : { Word{ "break", Stmt::Kind::Break }, Word{ "continue", Stmt::Kind::Continue },
                                 Word{ "halt", Stmt::Kind::Halt }, Word{ "enter_critical", Stmt::Kind::EnterCritical },
                                 Word{ "exit_critical", Stmt::Kind::ExitCritical } })
        if (w == plain.word)
        {
          next();
          s.kind = plain.kind;
          return endOfStatement();
        }
      if (w == "join" || w == "kill")
      {
        next();
        s.kind = w == "join" ? Stmt::Kind::Join : Stmt::Kind::Kill;
        return expression(s.value) && endOfStatement();
      }
      if (w == "global" || w == "local")
      {
        next();
        s.kind = Stmt::Kind::Assign;
        s.qualifier = w == "global" ? Stmt::Qualifier::Global : Stmt::Qualifier::Local;
        // The target is built from a single name, so a qualified assignment cannot address a list
        // element: "global a[0] = 1" fails at the '[', where '=' is expected. A declaration
        // without a value is refused for the same reason.
        s.target = std::make_unique<Expr>();
        s.target->kind = Expr::Kind::Name;
        s.target->at = peek().at;
        if (!name(s.target->name, "a variable name after '" + w + "'"))
          return false;
        return expectSymbol("=", "after '" + w + " " + s.target->name + "'") && expression(s.value) && endOfStatement();
      }
      if (w == "end" || w == "elif" || w == "else")
        return fail(t.at, "'" + w + "' without a block to end");
      // Of the keywords not handled above, these four can begin an expression. "run worker()" is a
      // valid statement; the other three are let through so that the expression is read and judged
      // as a whole below.
      if (kKeywords.count(w) && w != "True" && w != "False" && w != "not" && w != "run")
        return fail(t.at, "'" + w + "' cannot begin a statement");
    }

    // The left side is read as a full expression before it is known whether '=' follows. In "a[i +
    // 1] = 2" the tree of a[i + 1] becomes the target; in "f(2)" the call becomes the value.
    ExprPtr e;
    if (!expression(e))
      return false;
    if (isSymbol("="))
    {
      const Position eq = peek().at;
      next();
      if (!assignable(*e))
        return fail(eq, "only a variable or an element of a list can be assigned to");
      s.kind = Stmt::Kind::Assign;
      s.target = std::move(e);
      return expression(s.value) && endOfStatement();
    }
    // A line such as "a + 1" would compute something and drop it, so only calls and 'run' may
    // stand alone.
    if (e->kind != Expr::Kind::Call && e->kind != Expr::Kind::Run)
      return fail(e->at, "a statement is a call or an assignment; this is neither");
    s.kind = Stmt::Kind::Expression;
    s.value = std::move(e);
    return endOfStatement();
  }

  // Follows the list side of each index down to its root: a[1][2] is accepted because it ends at
  // the name a, f()[0] is not because it ends at a call. The resolver relies on this when it looks
  // for the variable behind a target.
  static bool assignable(const Expr& e)
  {
    if (e.kind == Expr::Kind::Name)
      return true;
    return e.kind == Expr::Kind::Index && assignable(*e.items[0]);
  }

  // Keeps conditions and blocks in step: conditions[k] guards blocks[k], and an 'else' adds one
  // block without a condition. An 'if' with one 'elif' and an 'else' thus has 2 conditions and 3
  // blocks. One 'end' closes the whole chain.
  bool ifStatement(Stmt& s, Program& program)
  {
    s.kind = Stmt::Kind::If;
    const char* word = "if";
    do
    {
      next();  // if, elif
      s.conditions.emplace_back();
      s.blocks.emplace_back();
      if (!expression(s.conditions.back()) ||
          !expectSymbol(":", std::string("after the condition of '") + word + "'") || !endOfStatement() ||
          !block(s.blocks.back(), program, false))
        return false;
      word = "elif";
    } while (isName("elif"));
    if (isName("else"))
    {
      next();
      s.blocks.emplace_back();
      if (!expectSymbol(":", "after 'else'") || !endOfStatement() || !block(s.blocks.back(), program, false))
        return false;
      // Without this test expectEnd() would refuse the word as well, but only as a missing 'end',
      // without mentioning the 'else' before it.
      if (isName("elif") || isName("else"))
        return fail(peek().at, "'" + peek().text + "' after the 'else' of the 'if' at " + where(s.at));
    }
    return expectEnd("if", s.at);
  }

  // --- expressions, loosest binding first

  ExprPtr node(Expr::Kind kind, const Position& at)
  {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->at = at;
    return e;
  }

  // The position is that of the operator, not of the left operand. items[0] is the left side and
  // items[1] the right.
  ExprPtr binary(Op op, ExprPtr left, ExprPtr right, const Position& at)
  {
    auto e = node(Expr::Kind::Binary, at);
    e->op = op;
    e->items.push_back(std::move(left));
    e->items.push_back(std::move(right));
    return e;
  }

  bool expression(ExprPtr& out)
  {
    return orExpr(out);
  }

  // 'or' and 'xor' share one level and group from the left: "a or b xor c" is (a or b) xor c.
  // 'and' binds tighter, so "a or b and c" is a or (b and c).
  bool orExpr(ExprPtr& out)
  {
    if (!andExpr(out))
      return false;
    while (isName("or") || isName("xor"))
    {
      const Position at = peek().at;
      const Op op = next().text == "or" ? Op::Or : Op::Xor;
      ExprPtr right;
      if (!andExpr(right))
        return false;
      out = binary(op, std::move(out), std::move(right), at);
    }
    return true;
  }

  bool andExpr(ExprPtr& out)
  {
    if (!notExpr(out))
      return false;
    while (isName("and"))
    {
      const Position at = next().at;
      ExprPtr right;
      if (!notExpr(right))
        return false;
      out = binary(Op::And, std::move(out), std::move(right), at);
    }
    return true;
  }

  // Sits above the comparisons, so "not a == b" is not (a == b). It calls itself for the operand,
  // which allows "not not a".
  bool notExpr(ExprPtr& out)
  {
    if (!isName("not"))
      return comparison(out);
    const Position at = next().at;
    ExprPtr operand;
    if (!notExpr(operand))
      return false;
    out = node(Expr::Kind::Unary, at);
    out->op = Op::Not;
    out->items.push_back(std::move(operand));
    return true;
  }

  // Comparisons chain from the left like sums do: "1 < 2 < 3" is (1 < 2) < 3, so the second one
  // gets the result of the first, not the number 2.
  bool comparison(ExprPtr& out)
  {
    if (!additive(out))
      return false;
    struct Cmp
    {
      const char* symbol;
      Op op;
    };
    for (;;)
    {
      const Cmp* found = nullptr;
      static const Cmp kCmps[] = { { "==", Op::Eq }, { "!=", Op::Ne }, { "<", Op::Lt },
                                   { "<=", Op::Le }, { ">", Op::Gt },  { ">=", Op::Ge } };
      for (const Cmp& c : kCmps)
        if (isSymbol(c.symbol))
          found = &c;
      if (!found)
        return true;
      const Position at = next().at;
      ExprPtr right;
      if (!additive(right))
        return false;
      out = binary(found->op, std::move(out), std::move(right), at);
    }
  }

  // The loop makes the tree lean to the left: 10 - 4 - 3 becomes (10 - 4) - 3, which is 3.
  // Recursion on the right operand would give 10 - (4 - 3), which is 9.
  bool additive(ExprPtr& out)
  {
    if (!multiplicative(out))
      return false;
    while (isSymbol("+") || isSymbol("-"))
    {
      const Position at = peek().at;
      const Op op = next().text == "+" ? Op::Add : Op::Sub;
      ExprPtr right;
      if (!multiplicative(right))
        return false;
      out = binary(op, std::move(out), std::move(right), at);
    }
    return true;
  }

  bool multiplicative(ExprPtr& out)
  {
    if (!unary(out))
      return false;
    while (isSymbol("*") || isSymbol("/") || isSymbol("%"))
    {
      const Position at = peek().at;
      const std::string& s = next().text;
      const Op op = s == "*" ? Op::Mul : s == "/" ? Op::Div : Op::Mod;
      ExprPtr right;
      if (!unary(right))
        return false;
      out = binary(op, std::move(out), std::move(right), at);
    }
    return true;
  }

  // The operand is read first, with its indexes, so -a[0] negates the element. A plus sign leaves
  // no node in the tree. Signs can repeat: in "- -5" the inner call yields the literal -5 and the
  // outer one turns it into 5.
  bool unary(ExprPtr& out)
  {
    if (isSymbol("-") || isSymbol("+"))
    {
      const Position at = peek().at;
      const bool minus = next().text == "-";
      ExprPtr operand;
      if (!unary(operand))
        return false;
      if (!minus)
      {
        out = std::move(operand);
        return true;
      }
      // A negative number is a literal of its own, so that "-1" reads as
      // the number it is (and the smallest integer has a spelling).
      if (operand->kind == Expr::Kind::Literal && operand->literal.isNumber())
      {
        operand->at = at;
        operand->literal = operand->literal.kind() == Value::Kind::Int ? Value::integer(-operand->literal.asInt()) :
                                                                         Value::number(-operand->literal.asNumber());
        out = std::move(operand);
        return true;
      }
      out = node(Expr::Kind::Unary, at);
      out->op = Op::Neg;
      out->items.push_back(std::move(operand));
      return true;
    }
    return postfix(out);
  }

  // Each further index wraps what has been read so far: a[1][2] becomes an index 2 into the index
  // 1 into a. items[0] is the list and items[1] the index, an order that assignable() and the
  // resolver depend on.
  bool postfix(ExprPtr& out)
  {
    if (!primary(out))
      return false;
    while (isSymbol("["))
    {
      const Position at = next().at;
      auto e = node(Expr::Kind::Index, at);
      e->items.push_back(std::move(out));
      e->items.emplace_back();
      if (!expression(e->items[1]) || !expectSymbol("]", "after the index"))
        return false;
      out = std::move(e);
    }
    return true;
  }

  // Serves both calls and 'run'. There is no trailing comma: in "f(1,)" the loop goes round again
  // and finds ')' where a value must be.
  bool arguments(Expr& call)
  {
    // The '(' is read.
    if (accept(")"))
      return true;
    do
    {
      Argument a;
      a.at = peek().at;
      // Needs two tokens to tell a keyword argument from an expression. "==" is a symbol of its
      // own, so f(a == 1) remains a positional argument.
      if (peek().kind == Token::Kind::Name && isSymbol("=", 1) && !kKeywords.count(peek().text))
      {
        a.keyword = next().text;
        next();
      }
      else if (!call.args.empty() && !call.args.back().keyword.empty())
        return fail(a.at, "a positional argument after the keyword argument '" + call.args.back().keyword + "'");
      if (!expression(a.value))
        return false;
      call.args.push_back(std::move(a));
    } while (accept(","));
    return expectSymbol(")", "after the arguments of '" + call.name + "'");
  }

  bool primary(ExprPtr& out)
  {
    const Token& t = peek();
    switch (t.kind)
    {
      case Token::Kind::Integer: {
        // strtoll sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would look like an overflow here.
        errno = 0;
        const long long v = std::strtoll(t.text.c_str(), nullptr, 10);
        if (errno == ERANGE)
          return fail(t.at, "the integer " + t.text + " does not fit in 64 bits");
        out = node(Expr::Kind::Literal, t.at);
        out->literal = Value::integer(v);
        next();
        return true;
      }
      case Token::Kind::Float:
        out = node(Expr::Kind::Literal, t.at);
        out->literal = Value::number(std::strtod(t.text.c_str(), nullptr));
        next();
        return true;
      case Token::Kind::String:
        out = node(Expr::Kind::Literal, t.at);
        out->literal = Value::string(t.text);
        next();
        return true;
      case Token::Kind::Symbol:
        // Parentheses make no node; the grouping survives only as the shape of the tree.
        if (t.text == "(")
        {
          next();
          return expression(out) && expectSymbol(")", "to close the '(' at " + where(t.at));
        }
        if (t.text == "[")
        {
          out = node(Expr::Kind::List, t.at);
          next();
          if (accept("]"))
            return true;
          do
          {
            out->items.emplace_back();
            if (!expression(out->items.back()))
              return false;
          } while (accept(","));
          return expectSymbol("]", "to close the list begun at " + where(out->at));
        }
        return expected("a value");
      case Token::Kind::Name:
        break;
      default:
        return expected("a value");
    }
    if (t.text == "True" || t.text == "False")
    {
      out = node(Expr::Kind::Literal, t.at);
      out->literal = Value::boolean(t.text == "True");
      next();
      return true;
    }
    if (t.text == "run")
    {
      out = node(Expr::Kind::Run, t.at);
      next();
      if (!name(out->name, "the name of a thread after 'run'") || !expectSymbol("(", "after 'run " + out->name + "'"))
        return false;
      return arguments(*out);
    }
    std::string n;
    // Reached with a name or a keyword that cannot be a value; name() refuses the latter, so "1 +
    // while" fails here. A '(' after the name makes it a call, otherwise it is a variable, which
    // is not looked up until the resolver runs.
    if (!name(n, "a value"))
      return false;
    if (accept("("))
    {
      out = node(Expr::Kind::Call, t.at);
      out->name = n;
      return arguments(*out);
    }
    out = node(Expr::Kind::Name, t.at);
    out->name = n;
    return true;
  }

  const std::vector<Token>& t_;
  SyntaxError& error_;
  // Index of the next token to be read; next() alone changes it, and keeps it within the list.
  size_t i_ = 0;
};
}  // namespace

// `program` should be a fresh one: functions and statements are appended to what it holds. After a
// failure it may be partly filled and is not fit for use.
bool parse(const std::string& source, Program& program, SyntaxError& error)
{
  std::vector<Token> tokens;
  if (!tokenize(source, tokens, error))
    return false;
  return Parser(tokens, error).unit(program);
}
}  // namespace urscript
}  // namespace tessera_sim
