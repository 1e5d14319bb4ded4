#include "program_template.h"

#include <iomanip>
#include <sstream>

void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value)
{
  size_t at = text.find(placeholder);
  if (at != std::string::npos)
    text.replace(at, placeholder.size(), value);
}

std::string fixedText(double value, int decimals)
{
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}
