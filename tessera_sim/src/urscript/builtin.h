#pragma once

// What the language knows of a built-in function: its name, its parameters,
// the controller generations that have it and whether it takes controller
// time or moves the arm. The controller's own table (builtins.h) fills in
// what each one does; the resolver checks every call against it.

#include <string>
#include <vector>

namespace tessera_sim
{
struct Call;  // what a built-in gets when it runs (builtins.h)

namespace urscript
{
// Controller generations, as bits: a built-in lists those that have it.
enum Generation : unsigned
{
  kGeneration1 = 1u,  // CB2, software 1.x
  kGeneration3 = 2u,  // CB3, software 3.x
  kGeneration5 = 4u,  // e-series, software 5.x and later
  kEveryGeneration = kGeneration1 | kGeneration3 | kGeneration5
};
unsigned generationOf(int major_version);
// "1.x", "3.x", "5.x"
std::string generationName(unsigned generation);

struct Parameter
{
  const char* name;
  bool required;
};

struct Builtin
{
  const char* name;
  unsigned generations;
  std::vector<Parameter> parameters;
  // Takes controller time: the thread waits, others run meanwhile. A
  // secondary program may not call it, nor may a critical section.
  bool takes_time;
  // Commands the arm: a secondary program may not call it.
  bool moves;
  // The arguments arrive in parameter order, absent ones as None.
  bool (*run)(Call& call);
};

// The built-ins of one generation, and of all (to tell a user that a
// function exists, only not on this controller).
class BuiltinSet
{
public:
  BuiltinSet(const std::vector<Builtin>& table, unsigned generation) : table_(table), generation_(generation)
  {
  }
  const Builtin* find(const std::string& name) const;
  // The generations that have `name`, 0 if none does.
  unsigned generationsOf(const std::string& name) const;
  unsigned generation() const
  {
    return generation_;
  }

private:
  const std::vector<Builtin>& table_;
  unsigned generation_;
};
}  // namespace urscript
}  // namespace tessera_sim
