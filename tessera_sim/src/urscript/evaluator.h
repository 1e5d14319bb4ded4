#pragma once

// The fourth stage: walks a resolved syntax tree and runs it, one evaluator
// per thread of the program. The globals are the program's, shared by its
// threads; only the thread that has the scheduler's turn touches them.
// A runtime error (a wrong type, an index out of range, a division by
// zero) stops the whole program, as on a controller, and says where.

#include <string>
#include <vector>

#include "builtin.h"
#include "scheduler.h"
#include "syntax.h"
#include "value.h"

namespace tessera_sim
{
namespace urscript
{
// What the evaluator needs of the program it runs in.
class Host
{
public:
  virtual ~Host() = default;
  // The program's globals by slot, and whether each has been assigned.
  virtual std::vector<Value>& globals() = 0;
  virtual std::vector<char>& assignedGlobals() = 0;
  // Stops the program: a runtime error or a halt, `why` saying where and
  // what. Every thread ends at its next statement or wait.
  virtual void stop(const std::string& why) = 0;
  // Runs a built-in. False when it stopped the program (or the thread is
  // ending); `result` is what it returns.
  virtual bool callBuiltin(const Builtin& builtin, Strand& strand, const Position& at, std::vector<Value>& arguments,
                           Value& result) = 0;
};

class Evaluator
{
public:
  Evaluator(const Program& program, Host& host, Strand& strand) : program_(program), host_(host), strand_(strand)
  {
  }

  // Runs `function` (the program's own body with no arguments) to its end.
  // False when the thread ended early: killed, its program stopped, or an
  // error that stops it.
  bool call(const Function& function, std::vector<Value> arguments, Value& result);

  // Function calls nested deeper than this are a runtime error, not a
  // stack overflow of the simulator.
  static constexpr int kMaxCallDepth = 200;

private:
  struct Frame
  {
    const Function* function;
    std::vector<Value> values;
    std::vector<char> assigned;
  };
  enum class Flow
  {
    Next,
    Return,
    Break,
    Continue,
    Stop
  };

  Flow block(const Block& block, Frame& frame, Value& result);
  Flow statement(const Stmt& s, Frame& frame, Value& result);
  bool eval(const Expr& e, Frame& frame, Value& out);
  bool binary(const Expr& e, Frame& frame, Value& out);
  bool callBuiltin(const Expr& e, Frame& frame, Value& out);
  bool condition(const Expr& e, Frame& frame, bool& out, const char* what);
  // The variable or list element an assignment writes.
  bool place(const Expr& target, Frame& frame, Value*& out, bool creating);
  Value* slot(const Binding& b, Frame& frame, char*& assigned);
  // A runtime error: stops the program with where and what.
  bool fail(const Position& at, const std::string& message);

  const Program& program_;
  Host& host_;
  Strand& strand_;
  int critical_ = 0;
  Position critical_at_;
  int depth_ = 0;
};
}  // namespace urscript
}  // namespace tessera_sim
