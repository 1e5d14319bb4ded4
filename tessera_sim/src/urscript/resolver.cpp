/*
 * Gives every name in a parsed Program its meaning, or refuses the program with a position and a
 * message. A first pass gathers the functions and the global variables; only then are the bodies
 * walked, because a function may use names that the text defines further down. The walk writes its
 * results into the tree: a scope and slot for each variable, a pointer to the function or builtin
 * for each call. Which builtins exist, and with which parameters, depends on the controller
 * generation. The compile function at the end runs the parser and this stage in turn.
 */
#include "resolver.h"

#include <map>
#include <set>

#include "parser.h"

namespace tessera_sim
{
namespace urscript
{
// Rounds down to the newest generation not above the version: 4 belongs to kGeneration3, 2 to
// kGeneration1, and anything from 5 up to kGeneration5. The tests must therefore run from the
// highest down.
unsigned generationOf(int major_version)
{
  if (major_version >= 5)
    return kGeneration5;
  if (major_version >= 3)
    return kGeneration3;
  return kGeneration1;
}

// Takes a mask of one or more generations: kGeneration3 | kGeneration5 gives "3.x and 5.x". An
// empty mask gives an empty string.
std::string generationName(unsigned generation)
{
  std::string out;
  for (auto g : { std::make_pair(kGeneration1, "1.x"), std::make_pair(kGeneration3, "3.x"),
                  std::make_pair(kGeneration5, "5.x") })
    if (generation & g.first)
      out += (out.empty() ? "" : " and ") + std::string(g.second);
  return out;
}

// A name may have several rows in the table, with different parameters for different generations;
// the first row that covers this set's generation wins. The result points into the table, and
// resolved calls keep that pointer, so the table has to outlive the program.
const Builtin* BuiltinSet::find(const std::string& name) const
{
  for (const Builtin& b : table_)
    if ((b.generations & generation_) && name == b.name)
      return &b;
  return nullptr;
}

// Merges all rows of the name and ignores the set's own generation, so a caller can tell a
// function of another controller from one that does not exist. Zero means no row has the name.
unsigned BuiltinSet::generationsOf(const std::string& name) const
{
  unsigned g = 0;
  for (const Builtin& b : table_)
    if (name == b.name)
      g |= b.generations;
  return g;
}

namespace
{
// Resolves one program in one run. Function-specific state (locals_, loops_, program_level_) is
// set anew by function() for each body; functions_ and globals_ are completed first and then only
// read.
class Resolver
{
public:
  Resolver(Program& program, const BuiltinSet& builtins, SyntaxError& error)
    : p_(program), builtins_(builtins), error_(error), secondary_(program.kind == Program::Kind::Sec)
  {
  }

  bool run()
  {
    for (auto& f : p_.functions)
    {
      // On a duplicate, emplace keeps the earlier entry, so the lookup in the message finds the
      // first definition.
      if (!functions_.emplace(f->name, f.get()).second)
        return fail(f->at,
                    "function '" + f->name + "' is defined twice (first at " + where(functions_[f->name]->at) + ")");
      if (f->name == p_.name && p_.kind != Program::Kind::Statements)
        return fail(f->at, "function '" + f->name + "' has the name of the program it is in");
    }
    // Must be complete before any body is resolved: whether a plain assignment in a function makes
    // a local depends on the full set of globals. The main body goes first, so its variables get
    // the lowest slots.
    collectGlobals(p_.main.body, true);
    for (auto& f : p_.functions)
      collectGlobals(f->body, false);

    if (!function(p_.main, true))
      return false;
    for (auto& f : p_.functions)
      if (!function(*f, false))
        return false;
    return true;
  }

private:
  bool fail(const Position& at, const std::string& message)
  {
    error_ = { at, message };
    return false;
  }

  // For a[1][2] this gives "a". It ends because the parser lets only names and indexes rooted in a
  // name become targets.
  static const std::string& baseName(const Expr& target)
  {
    return target.kind == Expr::Kind::Name ? target.name : baseName(*target.items[0]);
  }

  // The slot is the size of the list before the name is added, so index and position in p_.globals
  // agree. Assigning x, y and x again gives x slot 0 and y slot 1.
  void addGlobal(const std::string& name)
  {
    if (globals_.emplace(name, static_cast<int>(p_.globals.size())).second)
      p_.globals.push_back(name);
  }

  // Every variable the program's own body assigns, and every one declared
  // global in a function.
  void collectGlobals(const Block& block, bool program_level)
  {
    for (const auto& s : block)
    {
      if (s->kind == Stmt::Kind::Assign && (program_level || s->qualifier == Stmt::Qualifier::Global))
        addGlobal(baseName(*s->target));
      for (const Block& b : s->blocks)
        collectGlobals(b, program_level);
    }
  }

  // Blocks open no scope of their own: a variable first assigned inside an 'if' or 'while' belongs
  // to the whole function. If the program has a global a, then "a = 1" in a function writes that
  // global, while "b = 2" creates a local unless b is global too.
  void collectLocals(const Block& block)
  {
    for (const auto& s : block)
    {
      if (s->kind == Stmt::Kind::Assign)
      {
        const std::string& n = baseName(*s->target);
        if (s->qualifier == Stmt::Qualifier::Local || (s->qualifier == Stmt::Qualifier::None && !globals_.count(n)))
          addLocal(n);
      }
      for (const Block& b : s->blocks)
        collectLocals(b);
    }
  }

  void addLocal(const std::string& name)
  {
    if (locals_.emplace(name, static_cast<int>(function_->local_names.size())).second)
      function_->local_names.push_back(name);
  }

  bool function(Function& f, bool program_level)
  {
    function_ = &f;
    program_level_ = program_level;
    locals_.clear();
    f.local_names.clear();
    // Parameters come before other locals, so parameter k has slot k, and f.locals counts them as
    // well. An assignment to a parameter finds its slot already there.
    for (const auto& p : f.parameters)
      addLocal(p);
    if (!program_level)
      collectLocals(f.body);
    loops_ = 0;
    if (!block(f.body))
      return false;
    f.locals = static_cast<int>(f.local_names.size());
    return true;
  }

  bool block(Block& b)
  {
    for (auto& s : b)
      if (!statement(*s))
        return false;
    return true;
  }

  // Locals hide globals, except where the assignment says 'global'. Since the locals are gathered
  // before the body is walked, a 'local' declaration holds for the whole function, including lines
  // above it. Only whether a name is assigned somewhere is checked, not whether that happens
  // before it is read.
  bool bind(Expr& name, Stmt::Qualifier qualifier)
  {
    if (!program_level_ && qualifier != Stmt::Qualifier::Global)
    {
      auto local = locals_.find(name.name);
      if (local != locals_.end())
      {
        name.binding = { Binding::Scope::Local, local->second };
        return true;
      }
    }
    auto global = globals_.find(name.name);
    if (global != globals_.end())
    {
      name.binding = { Binding::Scope::Global, global->second };
      return true;
    }
    std::string hint;
    if (name.name == "p")
      hint = " (poses, p[...], are not supported by this simulator)";
    else if (name.name == "true" || name.name == "false")
      hint = " (the booleans are True and False)";
    else if (functions_.count(name.name))
      hint = " ('" + name.name + "' is a function: call it with parentheses)";
    return fail(name.at, "'" + name.name + "' is not a variable of this program: nothing assigns it" + hint);
  }

  bool statement(Stmt& s)
  {
    switch (s.kind)
    {
      case Stmt::Kind::Assign:
        if (!expression(*s.value))
          return false;
        return target(*s.target, s.qualifier);
      case Stmt::Kind::While:
        if (!expression(*s.conditions[0]))
          return false;
        // Raised after the condition and lowered after the body, so it counts the loops around the
        // current statement. An 'if' inside the loop leaves it alone, which lets a 'break' there
        // pass.
        ++loops_;
        if (!block(s.blocks[0]))
          return false;
        --loops_;
        return true;
      case Stmt::Kind::Break:
      case Stmt::Kind::Continue:
        if (loops_ == 0)
          return fail(s.at, std::string("'") + (s.kind == Stmt::Kind::Break ? "break" : "continue") +
                                "' outside a 'while' loop");
        return true;
      default:
        break;
    }
    for (auto& c : s.conditions)
      if (!expression(*c))
        return false;
    for (auto& b : s.blocks)
      if (!block(b))
        return false;
    // The value is null for statements without one, such as a bare 'return'.
    if (s.value && !expression(*s.value))
      return false;
    if ((s.kind == Stmt::Kind::Join || s.kind == Stmt::Kind::Kill) && secondary_)
      return fail(s.at, "a secondary program has no threads to join or kill");
    return true;
  }

  // For a[i] = 1 the index i is bound like any variable being read, and the qualifier reaches only
  // a, the variable assigned to.
  bool target(Expr& t, Stmt::Qualifier qualifier)
  {
    if (t.kind == Expr::Kind::Name)
      return bind(t, qualifier);
    // An element: the index is an expression, the list a variable.
    return expression(*t.items[1]) && target(*t.items[0], qualifier);
  }

  bool expression(Expr& e)
  {
    switch (e.kind)
    {
      case Expr::Kind::Literal:
        return true;
      case Expr::Kind::Name:
        return bind(e, Stmt::Qualifier::None);
      case Expr::Kind::Call:
        return call(e);
      case Expr::Kind::Run:
        return run(e);
      default:
        for (auto& item : e.items)
          if (!expression(*item))
            return false;
        return true;
    }
  }

  // Needs a thread defined in this program; builtins are not considered. The parser accepts
  // arguments after 'run', so they are refused here.
  bool run(Expr& e)
  {
    if (secondary_)
      return fail(e.at, "a secondary program cannot run threads");
    auto f = functions_.find(e.name);
    if (f == functions_.end() || f->second->kind != Function::Kind::Thread)
      return fail(e.at, "'run " + e.name + "()': " +
                            (f == functions_.end() ? "no thread of that name is defined" :
                                                     "'" + e.name + "' is a function, not a thread"));
    if (!e.args.empty())
      return fail(e.args[0].at, "thread '" + e.name + "' takes no arguments");
    e.function = f->second;
    return true;
  }

  // Arguments are resolved first, so an error inside them is reported before one about the call. A
  // function of the program is preferred to a builtin of the same name, and takes exactly as many
  // arguments as it has parameters.
  bool call(Expr& e)
  {
    for (auto& a : e.args)
      if (!expression(*a.value))
        return false;
    auto f = functions_.find(e.name);
    if (f != functions_.end())
    {
      const Function& fn = *f->second;
      if (fn.kind == Function::Kind::Thread)
        return fail(e.at, "'" + e.name + "' is a thread: start it with 'run " + e.name + "()'");
      for (const auto& a : e.args)
        if (!a.keyword.empty())
          return fail(a.at, "function '" + e.name + "' takes its arguments in order, without names");
      if (e.args.size() != fn.parameters.size())
        return fail(e.at, "function '" + e.name + "' takes " + std::to_string(fn.parameters.size()) +
                              " arguments, given " + std::to_string(e.args.size()));
      e.function = &fn;
      return true;
    }
    const Builtin* b = builtins_.find(e.name);
    if (!b)
    {
      const unsigned elsewhere = builtins_.generationsOf(e.name);
      if (elsewhere)
        return fail(e.at, "'" + e.name + "' is not a function of a " + generationName(builtins_.generation()) +
                              " controller (only of " + generationName(elsewhere) + ")");
      return fail(e.at, "unknown function '" + e.name + "'");
    }
    // Function bodies are resolved under the same flag, so a secondary program cannot get round
    // this by putting the call in a function of its own.
    if (secondary_ && (b->takes_time || b->moves))
      return fail(e.at, "'" + e.name + "' " + (b->moves ? "moves the arm" : "takes controller time") +
                            ", which a secondary program cannot");
    return bindArguments(e, *b);
  }

  std::string parameterList(const Builtin& b) const
  {
    std::string out;
    for (const auto& p : b.parameters)
      out += (out.empty() ? "" : ", ") + std::string(p.name);
    return out.empty() ? "none" : out;
  }

  // Fills parameter_args with one entry for each parameter: the index of its argument in e.args,
  // or -1 if it was left out. With parameters a, b, c, the call f(1, c=3) gives 0, -1, 1.
  bool bindArguments(Expr& e, const Builtin& b)
  {
    e.parameter_args.assign(b.parameters.size(), -1);
    for (size_t i = 0; i < e.args.size(); ++i)
    {
      const Argument& a = e.args[i];
      size_t slot = i;
      if (!a.keyword.empty())
      {
        // The parameter count is no valid slot, so it stands for "not found" until a name matches.
        slot = b.parameters.size();
        for (size_t k = 0; k < b.parameters.size(); ++k)
          if (a.keyword == b.parameters[k].name)
            slot = k;
        if (slot == b.parameters.size())
          return fail(a.at, "'" + e.name + "' has no parameter '" + a.keyword + "' on a " +
                                generationName(builtins_.generation()) +
                                " controller; its parameters: " + parameterList(b));
      }
      else if (slot >= b.parameters.size())
        return fail(a.at, "'" + e.name + "' takes at most " + std::to_string(b.parameters.size()) + " arguments (" +
                              parameterList(b) + "), given " + std::to_string(e.args.size()));
      // Catches a keyword that repeats a positional argument, as in f(1, a=2) where a is the first
      // parameter, as well as the same keyword written twice.
      if (e.parameter_args[slot] >= 0)
        return fail(a.at, "'" + e.name + "' is given its parameter '" + b.parameters[slot].name + "' twice");
      e.parameter_args[slot] = static_cast<int>(i);
    }
    for (size_t k = 0; k < b.parameters.size(); ++k)
      if (b.parameters[k].required && e.parameter_args[k] < 0)
        return fail(e.at,
                    "'" + e.name + "' needs its parameter '" + b.parameters[k].name + "' (" + parameterList(b) + ")");
    e.builtin = &b;
    return true;
  }

  Program& p_;
  const BuiltinSet& builtins_;
  SyntaxError& error_;
  const bool secondary_;
  std::map<std::string, Function*> functions_;
  std::map<std::string, int> globals_;
  Function* function_ = nullptr;
  bool program_level_ = true;
  std::map<std::string, int> locals_;
  int loops_ = 0;
};
}  // namespace

// Expects a tree as parse() leaves it and changes it in place. After a failure some names are
// bound and others are not.
bool resolve(Program& program, const BuiltinSet& builtins, SyntaxError& error)
{
  return Resolver(program, builtins, error).run();
}

// The && keeps the resolver away from a tree that the parser left unfinished, and `error` then
// holds the parser's message.
bool compile(const std::string& source, const BuiltinSet& builtins, Program& program, SyntaxError& error)
{
  return parse(source, program, error) && resolve(program, builtins, error);
}
}  // namespace urscript
}  // namespace tessera_sim
