#pragma once

#include <string>

namespace tessera_sim
{
// One line on stdout, prefixed "[tessera_sim] ", flushed; whole lines never
// interleave between threads. Silent after setQuiet(true).
void logLine(const std::string& text);
void setQuiet(bool quiet);
}  // namespace tessera_sim
