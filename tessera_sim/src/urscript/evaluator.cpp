/*
 * Runs a resolved syntax tree by walking it recursively: a function call gets a frame of local
 * slots, its body runs statement by statement, and each statement evaluates the expressions it
 * holds. Expression code reports the end of the thread as false and statement code as Flow::Stop,
 * and callers pass either straight up so that nothing further runs. Locals live in the frame and
 * globals in the host, while the nesting depth and the critical-section count belong to the
 * evaluator and so to one thread. Slots, functions and argument positions are taken from the tree
 * without a check, so it must have been resolved first.
 */
#include "evaluator.h"

#include <cmath>

namespace tessera_sim
{
namespace urscript
{
bool Evaluator::fail(const Position& at, const std::string& message)
{
  // The constant false lets code that returns bool write 'return fail(...)'; code that returns a
  // Flow has to follow the call with Flow::Stop itself.
  host_.stop("runtime error at " + where(at) + ": " + message);
  return false;
}

bool Evaluator::call(const Function& function, std::vector<Value> arguments, Value& result)
{
  // Tested before depth_ is raised, so a refused call leaves the count as it was. The program's
  // own body is level 1: a call made at depth 199 still runs, one made at depth 200 is an error.
  if (depth_ >= kMaxCallDepth)
    return fail(function.at,
                "calls nested deeper than " + std::to_string(kMaxCallDepth) + " (in '" + function.name + "')");
  Frame frame{ &function, std::vector<Value>(static_cast<size_t>(function.locals)),
               std::vector<char>(static_cast<size_t>(function.locals), 0) };
  // Parameters occupy the first local slots. With two arguments and three locals, slots 0 and 1
  // count as assigned, and reading slot 2 before an assignment is a runtime error.
  for (size_t i = 0; i < arguments.size() && i < frame.values.size(); ++i)
  {
    frame.values[i] = std::move(arguments[i]);
    frame.assigned[i] = 1;
  }
  ++depth_;
  // A function that ends without returning a value leaves this default behind, not what the
  // caller's variable held before.
  result = Value();
  const Flow flow = block(function.body, frame, result);
  --depth_;
  // A thread that ends inside a critical section leaves it.
  if (depth_ == 0)
    critical_ = 0;
  // Falling off the end of the body gives Next and 'return' gives Return; both are a normal end
  // for the caller.
  return flow != Flow::Stop;
}

Evaluator::Flow Evaluator::block(const Block& b, Frame& frame, Value& result)
{
  for (const auto& s : b)
  {
    const Flow f = statement(*s, frame, result);
    // Whatever is not Next skips the rest of the block and travels outwards: Break and Continue as
    // far as the nearest loop, Return and Stop as far as call().
    if (f != Flow::Next)
      return f;
  }
  return Flow::Next;
}

bool Evaluator::condition(const Expr& e, Frame& frame, bool& out, const char* what)
{
  Value v;
  if (!eval(e, frame, v))
    return false;
  // Numbers and lists have no truth value here: 'if 1' is a runtime error.
  if (v.kind() != Value::Kind::Bool)
    return fail(e.at, std::string("the condition of '") + what + "' is " + v.describe() + ", not True or False");
  out = v.asBool();
  return true;
}

Evaluator::Flow Evaluator::statement(const Stmt& s, Frame& frame, Value& result)
{
  // Comes before the work of every statement, nested ones included, so a thread that is told to
  // end does so without starting the next one. The flag tells the scheduler whether the thread is
  // inside a critical section.
  if (!strand_.statement(critical_ > 0))
    return Flow::Stop;
  switch (s.kind)
  {
    case Stmt::Kind::Expression: {
      Value ignored;
      return eval(*s.value, frame, ignored) ? Flow::Next : Flow::Stop;
    }
    case Stmt::Kind::Assign: {
      Value v;
      Value* target = nullptr;
      // The value comes first because place() yields a pointer into a list or a variable. A
      // function called on the right side could replace that list and leave the pointer dangling;
      // after place() nothing more is evaluated before the write.
      if (!eval(*s.value, frame, v) || !place(*s.target, frame, target, true))
        return Flow::Stop;
      *target = std::move(v);
      return Flow::Next;
    }
    case Stmt::Kind::If:
      for (size_t i = 0; i < s.conditions.size(); ++i)
      {
        bool taken = false;
        if (!condition(*s.conditions[i], frame, taken, i == 0 ? "if" : "elif"))
          return Flow::Stop;
        if (taken)
          return block(s.blocks[i], frame, result);
      }
      // One block more than there are conditions means an 'else': two conditions with three blocks
      // are if, elif and else.
      if (s.blocks.size() > s.conditions.size())
        return block(s.blocks.back(), frame, result);
      return Flow::Next;
    case Stmt::Kind::While:
      for (;;)
      {
        bool going_on = false;
        if (!condition(*s.conditions[0], frame, going_on, "while"))
          return Flow::Stop;
        if (!going_on)
          return Flow::Next;
        const Flow f = block(s.blocks[0], frame, result);
        if (f == Flow::Break)
          return Flow::Next;
        // Next and Continue both go on to the following round.
        if (f == Flow::Return || f == Flow::Stop)
          return f;
        // An empty loop takes its turn too: each round counts.
        if (!strand_.statement(critical_ > 0))
          return Flow::Stop;
      }
    case Stmt::Kind::Return:
      // Writes straight into the result that call() cleared, so a bare 'return' leaves the default
      // value there.
      if (s.value && !eval(*s.value, frame, result))
        return Flow::Stop;
      return Flow::Return;
    case Stmt::Kind::Break:
      return Flow::Break;
    case Stmt::Kind::Continue:
      return Flow::Continue;
    case Stmt::Kind::EnterCritical:
      if (critical_++ == 0)
        critical_at_ = s.at;
      return Flow::Next;
    case Stmt::Kind::ExitCritical:
      // An exit without an entry is ignored. A negative count would make the next entry look like
      // a nested one and let waiting calls through.
      if (critical_ > 0)
        --critical_;
      return Flow::Next;
    case Stmt::Kind::Join:
    case Stmt::Kind::Kill: {
      Value t;
      if (!eval(*s.value, frame, t))
        return Flow::Stop;
      const char* word = s.kind == Stmt::Kind::Join ? "join" : "kill";
      if (t.kind() != Value::Kind::Thread)
      {
        fail(s.value->at, std::string("'") + word + "' needs a thread (what 'run' gives), not " + t.describe());
        return Flow::Stop;
      }
      if (s.kind == Stmt::Kind::Kill)
      {
        strand_.kill(t.threadId());
        // A thread that kills itself must not run another statement; killing a different one lets
        // this one carry on.
        return t.threadId() == strand_.id() ? Flow::Stop : Flow::Next;
      }
      if (critical_ > 0)
      {
        fail(s.at, "'join' waits, which a critical section cannot (entered at " + where(critical_at_) + ")");
        return Flow::Stop;
      }
      return strand_.join(t.threadId()) ? Flow::Next : Flow::Stop;
    }
    case Stmt::Kind::Halt:
      // Uses the same stop as a runtime error, so it ends the whole program and not just this
      // thread.
      host_.stop("halt at " + where(s.at));
      return Flow::Stop;
  }
  return Flow::Next;
}

// The pointers lead into the frame's or the host's vectors and hold only while those are not
// resized. A frame's vectors get their size once, in call().
Value* Evaluator::slot(const Binding& b, Frame& frame, char*& assigned)
{
  const size_t i = static_cast<size_t>(b.slot);
  if (b.scope == Binding::Scope::Local)
  {
    assigned = &frame.assigned[i];
    return &frame.values[i];
  }
  assigned = &host_.assignedGlobals()[i];
  return &host_.globals()[i];
}

// Finds the storage behind a name or an index expression; the target must be one of these two,
// with the list in items[0] and the index in items[1]. Only a plain name can be created: 'x = 1'
// makes x, while 'x[0] = 1' looks x up with creating false and fails if it is unassigned.
bool Evaluator::place(const Expr& target, Frame& frame, Value*& out, bool creating)
{
  if (target.kind == Expr::Kind::Name)
  {
    char* assigned = nullptr;
    out = slot(target.binding, frame, assigned);
    if (creating)
    {
      *assigned = 1;
      return true;
    }
    return *assigned ? true : fail(target.at, "'" + target.name + "' is used before it is assigned");
  }
  // An element: the list must exist already.
  Value index;
  // Evaluated before the list is located, since the index may call a function that changes the
  // list. For a[i][j] = v the order is therefore v, j, i and then a.
  if (!eval(*target.items[1], frame, index))
    return false;
  Value* list = nullptr;
  if (!place(*target.items[0], frame, list, false))
    return false;
  if (list->kind() != Value::Kind::List)
    return fail(target.at, "only a list has elements; this is " + list->describe());
  if (index.kind() != Value::Kind::Int)
    return fail(target.items[1]->at, "an index is an integer, not " + index.describe());
  const int64_t i = index.asInt();
  // The sign is tested before the cast, which would turn -1 into a huge number. A list of 3 takes
  // 0 to 2, an empty list takes nothing, and negative indices do not count from the end.
  if (i < 0 || static_cast<size_t>(i) >= list->items().size())
    return fail(target.items[1]->at, "index " + std::to_string(i) + " is outside a list of " +
                                         std::to_string(list->items().size()) + " elements");
  out = &list->items()[static_cast<size_t>(i)];
  return true;
}

bool Evaluator::eval(const Expr& e, Frame& frame, Value& out)
{
  switch (e.kind)
  {
    case Expr::Kind::Literal:
      out = e.literal;
      return true;
    case Expr::Kind::List: {
      std::vector<Value> items(e.items.size());
      for (size_t i = 0; i < items.size(); ++i)
        if (!eval(*e.items[i], frame, items[i]))
          return false;
      out = Value::list(std::move(items));
      return true;
    }
    case Expr::Kind::Name: {
      Value* v = nullptr;
      if (!place(e, frame, v, false))
        return false;
      out = *v;
      return true;
    }
    case Expr::Kind::Index: {
      // The index first: a function it calls may change the list, whose
      // element is then read in place, without a copy of the list.
      Value index;
      if (!eval(*e.items[1], frame, index))
        return false;
      const Expr& base = *e.items[0];
      Value* list = nullptr;
      Value temporary;
      // Other bases, such as the result of a call, have no storage of their own, so the value is
      // kept in 'temporary' while 'list' points at it.
      if (base.kind == Expr::Kind::Name || base.kind == Expr::Kind::Index)
      {
        if (!place(base, frame, list, false))
          return false;
      }
      else
      {
        if (!eval(base, frame, temporary))
          return false;
        list = &temporary;
      }
      if (list->kind() != Value::Kind::List)
        return fail(e.at, "only a list can be indexed; this is " + list->describe());
      if (index.kind() != Value::Kind::Int)
        return fail(e.items[1]->at, "an index is an integer, not " + index.describe());
      const int64_t i = index.asInt();
      if (i < 0 || static_cast<size_t>(i) >= list->items().size())
        return fail(e.items[1]->at, "index " + std::to_string(i) + " is outside a list of " +
                                        std::to_string(list->items().size()) + " elements");
      out = list->items()[static_cast<size_t>(i)];
      return true;
    }
    case Expr::Kind::Call: {
      if (e.builtin)
        return callBuiltin(e, frame, out);
      std::vector<Value> arguments(e.args.size());
      for (size_t i = 0; i < arguments.size(); ++i)
        if (!eval(*e.args[i].value, frame, arguments[i]))
          return false;
      return call(*e.function, std::move(arguments), out);
    }
    case Expr::Kind::Run: {
      // The new thread gets pointers to the program and the host, not to this evaluator, so it
      // does not need this one to stay alive. Its own Evaluator starts with depth 0 and outside
      // any critical section, even if 'run' was called within one.
      const Function* f = e.function;
      const Program* program = &program_;
      Host* host = &host_;
      const int id = strand_.start([f, program, host](Strand& strand) {
        Evaluator thread(*program, *host, strand);
        Value ignored;
        thread.call(*f, {}, ignored);
      });
      if (id < 0)
        return false;
      out = Value::thread(id);
      return true;
    }
    case Expr::Kind::Unary: {
      Value v;
      if (!eval(*e.items[0], frame, v))
        return false;
      if (e.op == Op::Not)
      {
        if (v.kind() != Value::Kind::Bool)
          return fail(e.at, "'not' needs True or False, not " + v.describe());
        out = Value::boolean(!v.asBool());
        return true;
      }
      if (v.kind() == Value::Kind::Int)
        out = Value::integer(-v.asInt());
      else if (v.kind() == Value::Kind::Float)
        out = Value::number(-v.asNumber());
      else
        return fail(e.at, "'-' needs a number, not " + v.describe());
      return true;
    }
    case Expr::Kind::Binary:
      return binary(e, frame, out);
  }
  return false;
}

bool Evaluator::binary(const Expr& e, Frame& frame, Value& out)
{
  const Op op = e.op;
  if (op == Op::And || op == Op::Or)
  {
    // Short-circuit: the right side only when it decides.
    bool left = false;
    if (!condition(*e.items[0], frame, left, opText(op)))
      return false;
    // A left True settles 'or' and a left False settles 'and'. In 'i < 3 and a[i] > 0' with i = 3,
    // a[3] is never read, so there is no index error.
    if (left == (op == Op::Or))
    {
      out = Value::boolean(left);
      return true;
    }
    bool right = false;
    if (!condition(*e.items[1], frame, right, opText(op)))
      return false;
    out = Value::boolean(right);
    return true;
  }
  Value a, b;
  if (!eval(*e.items[0], frame, a) || !eval(*e.items[1], frame, b))
    return false;
  if (op == Op::Xor)
  {
    if (a.kind() != Value::Kind::Bool || b.kind() != Value::Kind::Bool)
      return fail(e.at, "'xor' needs True or False on both sides, not " + a.describe() + " and " + b.describe());
    out = Value::boolean(a.asBool() != b.asBool());
    return true;
  }
  if (op == Op::Eq || op == Op::Ne)
  {
    // Stands before the number check because values of any kind can be compared for equality. For
    // '!=' on unequal values, false == false gives True.
    out = Value::boolean((a == b) == (op == Op::Eq));
    return true;
  }
  if (!a.isNumber() || !b.isNumber())
    return fail(e.at, std::string("'") + opText(op) + "' needs numbers, not " + a.describe() + " and " + b.describe());
  // Two integers are compared and computed as integers, since a double is exact only up to 2^53:
  // 9007199254740993 and 9007199254740992 would come out equal. One float makes the whole
  // operation float.
  const bool integers = a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int;
  const double x = a.asNumber(), y = b.asNumber();
  switch (op)
  {
    case Op::Lt:
      out = Value::boolean(integers ? a.asInt() < b.asInt() : x < y);
      return true;
    case Op::Le:
      out = Value::boolean(integers ? a.asInt() <= b.asInt() : x <= y);
      return true;
    case Op::Gt:
      out = Value::boolean(integers ? a.asInt() > b.asInt() : x > y);
      return true;
    case Op::Ge:
      out = Value::boolean(integers ? a.asInt() >= b.asInt() : x >= y);
      return true;
    case Op::Div:
      // Always a float: 1570796 / 1000000 is 1.570796.
      if (y == 0.0)
        return fail(e.at, "division by zero");
      out = Value::number(x / y);
      return true;
    case Op::Mod:
      // The test on y also covers integers, for which % by zero is undefined in C++.
      if (y == 0.0)
        return fail(e.at, "modulo by zero");
      // Both forms keep the sign of the left side: -7 % 3 is -1, and -7.0 % 3.0 is -1.0.
      out = integers ? Value::integer(a.asInt() % b.asInt()) : Value::number(std::fmod(x, y));
      return true;
    default:
      break;
  }
  if (integers)
  {
    // Only add, subtract and multiply get this far. 9223372036854775807 + 1 ends in an error
    // instead of wrapping round to a negative number.
    int64_t r = 0;
    const bool overflow = op == Op::Add ? __builtin_add_overflow(a.asInt(), b.asInt(), &r) :
                          op == Op::Sub ? __builtin_sub_overflow(a.asInt(), b.asInt(), &r) :
                                          __builtin_mul_overflow(a.asInt(), b.asInt(), &r);
    if (overflow)
      return fail(e.at, std::string("the integer result of '") + opText(op) + "' does not fit in 64 bits");
    out = Value::integer(r);
    return true;
  }
  out = Value::number(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y);
  return true;
}

bool Evaluator::callBuiltin(const Expr& e, Frame& frame, Value& out)
{
  const Builtin& b = *e.builtin;
  std::vector<Value> given(e.args.size());
  for (size_t i = 0; i < given.size(); ++i)
    if (!eval(*e.args[i].value, frame, given[i]))
      return false;
  // The arguments were evaluated in the order written and now move to parameter order. With
  // parameter_args {0, -1, 1}, arguments 0 and 1 fill the first and third parameters and the
  // second keeps the default value. An index may occur only once, as its value is moved out.
  std::vector<Value> arguments(b.parameters.size());
  for (size_t k = 0; k < arguments.size(); ++k)
    if (e.parameter_args[k] >= 0)
      arguments[k] = std::move(given[static_cast<size_t>(e.parameter_args[k])]);
  // Has to be a runtime check: critical_ belongs to the thread, so a section entered by a calling
  // function counts here too.
  if (b.takes_time && critical_ > 0)
    return fail(e.at, std::string("'") + b.name +
                          "' takes controller time, which a critical section cannot (entered at " +
                          where(critical_at_) + ")");
  return host_.callBuiltin(b, strand_, e.at, arguments, out);
}
}  // namespace urscript
}  // namespace tessera_sim
