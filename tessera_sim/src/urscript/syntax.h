#pragma once

// The syntax tree of one URScript unit, as the parser builds it and the
// resolver completes it: every name bound to its variable slot and every
// call to its function, so that the evaluator only walks it.

#include <memory>
#include <string>
#include <vector>

#include "lexer.h"
#include "value.h"

namespace tessera_sim
{
namespace urscript
{
struct Builtin;
struct Function;

enum class Op
{
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Xor,
  Not,
  Neg
};
const char* opText(Op op);

// Where a variable lives, decided by the resolver: in the program's
// globals, or in the frame of the function (or thread) that runs.
struct Binding
{
  enum class Scope
  {
    Unresolved,
    Global,
    Local
  };
  Scope scope = Scope::Unresolved;
  int slot = -1;
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Argument
{
  std::string keyword;  // empty: positional
  ExprPtr value;
  Position at;
};

struct Expr
{
  enum class Kind
  {
    Literal,  // a number, True or False, a string
    List,     // [a, b, ...]
    Name,     // a variable
    Index,    // items[0]: the list, items[1]: the index
    Call,     // name(args)
    Run,      // run name()
    Unary,    // items[0]
    Binary    // items[0] op items[1]
  };
  Kind kind = Kind::Literal;
  Position at;
  Value literal;
  std::string name;
  Binding binding;
  Op op = Op::Add;
  std::vector<ExprPtr> items;
  std::vector<Argument> args;

  // Calls, once resolved: one of the two, and for a built-in the argument
  // given for each of its parameters (-1 for those left out).
  const Builtin* builtin = nullptr;
  const Function* function = nullptr;
  std::vector<int> parameter_args;
};

struct Stmt;
using Block = std::vector<std::unique_ptr<Stmt>>;

struct Stmt
{
  enum class Kind
  {
    Expression,  // a call
    Assign,      // target = value
    If,          // conditions[i] with blocks[i]; a last block without condition is the else
    While,       // conditions[0], blocks[0]
    Return,      // value may be null
    Break,
    Continue,
    EnterCritical,
    ExitCritical,
    Join,  // value: the thread
    Kill,  // value: the thread
    Halt
  };
  enum class Qualifier
  {
    None,
    Global,
    Local
  };
  Kind kind = Kind::Expression;
  Position at;
  Qualifier qualifier = Qualifier::None;
  ExprPtr target;  // Assign: a Name, or Index of a Name (to any depth)
  ExprPtr value;
  std::vector<ExprPtr> conditions;
  std::vector<Block> blocks;
};

struct Function
{
  enum class Kind
  {
    Def,
    Thread
  };
  Kind kind = Kind::Def;
  std::string name;
  Position at;
  std::vector<std::string> parameters;  // slots 0 .. n-1 of its frame
  Block body;
  int locals = 0;  // frame size, parameters included, once resolved
  std::vector<std::string> local_names;
};

// One unit the controller received: a program ("def"), a secondary program
// ("sec") or statements on their own. Its own body is `main`, whose
// variables are the program's globals; the functions and threads it
// defines are taken out of it.
struct Program
{
  enum class Kind
  {
    Statements,
    Def,
    Sec
  };
  Kind kind = Kind::Statements;
  std::string name;
  Function main;
  std::vector<std::unique_ptr<Function>> functions;
  std::vector<std::string> globals;  // slot i holds globals[i]
};
}  // namespace urscript
}  // namespace tessera_sim
