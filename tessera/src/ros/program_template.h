#pragma once

#include <string>

// Filling in a follower's program template (main thread, at construction).

// Replaces the first occurrence of `placeholder` in `text`, if any.
void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value);
// `value` in fixed notation with `decimals` digits after the point.
std::string fixedText(double value, int decimals);
