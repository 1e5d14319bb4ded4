#pragma once

#include <string>

#include "texts.h"

// Filling in a follower's program template (main thread, at construction).

// Replaces the first occurrence of `placeholder` in `text`, if any.
void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value);
