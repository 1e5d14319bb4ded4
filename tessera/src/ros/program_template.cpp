/*
 * Puts a value in place of one placeholder; later occurrences stay untouched.
 */
#include "program_template.h"

void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value)
{
  size_t at = text.find(placeholder);
  if (at != std::string::npos)
    text.replace(at, placeholder.size(), value);
}
