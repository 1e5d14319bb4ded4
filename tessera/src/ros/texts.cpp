/*
 * Writes doubles as text through a new stream per call, so no format setting carries over.
 */
#include "texts.h"

#include <iomanip>
#include <sstream>

std::string fixedText(double value, int decimals)
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

std::string streamText(double value)
{
  std::ostringstream out;
  out << value;
  return out.str();
}
