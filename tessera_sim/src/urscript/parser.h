#pragma once

// The second stage: tokens into the syntax tree of one unit, or a refusal
// that says where and what was expected there.

#include <string>

#include "syntax.h"

namespace tessera_sim
{
namespace urscript
{
// A "def name():" or "sec name():" block becomes a program of that name;
// anything else, statements on their own (named by the caller). Functions
// and threads are defined at the program's own level and taken out of its
// body. False with `error` set on the first thing that is not URScript.
bool parse(const std::string& source, Program& program, SyntaxError& error);
}  // namespace urscript
}  // namespace tessera_sim
