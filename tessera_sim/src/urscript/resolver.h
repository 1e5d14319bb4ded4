#pragma once

// The third stage: the names of a parsed program bound to where they live,
// and every call checked against the functions the program defines and the
// built-ins of the controller's generation, before any of it runs. A
// program that calls what the controller lacks, or reads a variable it
// never sets, is refused whole, as a controller refuses a program that
// does not compile.
//
// Scoping is the controller's: a variable assigned at the program's own
// level, or declared `global` anywhere, is global; inside a function (or
// thread) its parameters and the variables declared `local` are its own, and
// so is every other variable it assigns unless a global of that name
// exists.

#include "builtin.h"
#include "lexer.h"
#include "syntax.h"

namespace tessera_sim
{
namespace urscript
{
bool resolve(Program& program, const BuiltinSet& builtins, SyntaxError& error);

// Parses and resolves: the program ready to run, or the first error.
bool compile(const std::string& source, const BuiltinSet& builtins, Program& program, SyntaxError& error);
}  // namespace urscript
}  // namespace tessera_sim
