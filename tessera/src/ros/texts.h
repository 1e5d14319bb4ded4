#pragma once

#include <string>

// How numbers and names are written into the node's texts: the results and
// log lines of goals, and the programs it uploads.

// `value` in fixed notation with `decimals` digits after the point: 10.000000.
std::string fixedText(double value, int decimals);
// `value` as a stream writes a double by default, 6 significant digits: 0.1, 1e+06.
std::string streamText(double value);

// Every name followed by ", ", in the container's order.
template <typename Names>
std::string listedText(const Names& names)
{
  std::string out;
  for (const auto& n : names)
    out += n + ", ";
  return out;
}

// The names separated by ", ": A, B, C.
template <typename Names>
std::string joinedText(const Names& names)
{
  std::string out;
  bool first = true;
  for (const auto& n : names)
  {
    out += (first ? "" : ", ") + n;
    first = false;
  }
  return out;
}

// The names in brackets: [A, B, C].
template <typename Names>
std::string bracketedText(const Names& names)
{
  return "[" + joinedText(names) + "]";
}
