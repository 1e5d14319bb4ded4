#pragma once

// One row of the `make bench` table: what the system does (figures) beside
// what the bare physical floor measured in the same run does (floors), with
// the goal that relates them.
//
// With the environment variable TESSERA_BENCH_ROWS set, `emit` appends the row
// as one JSON object on one line to that file (scripts/bench-report reads
// them); without it, the row is printed for a reader of this executable's own
// output. A row is written with one call, so rows of executables that run one
// after the other never interleave.
//
//   tessera_bench::Row("decode", "RTState_V3_5__5_1", "ns")
//       .figure("decode", 41.2).floor("memcpy", 17.3)
//       .goal("decode <= 4 x memcpy + alloc", 41.2 <= 4 * 17.3 + 12.0)
//       .emit();

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessera_bench
{
// The sections of the table, in its order.
constexpr const char* DECODE = "decode";
constexpr const char* HANDOFF = "handoff";
constexpr const char* END_TO_END = "end_to_end";
constexpr const char* SETPOINTS = "setpoints";
constexpr const char* NODE_COST = "node_cost";

class Row
{
public:
  Row(std::string section, std::string row, std::string unit)
    : section_(std::move(section)), row_(std::move(row)), unit_(std::move(unit))
  {
  }

  Row& figure(std::string name, double value)
  {
    figures_.emplace_back(std::move(name), value);
    return *this;
  }

  Row& floor(std::string name, double value)
  {
    floors_.emplace_back(std::move(name), value);
    return *this;
  }

  Row& goal(std::string text, bool met)
  {
    goal_ = std::move(text);
    met_ = met;
    return *this;
  }

  // A goal that this run could not judge (met stays null).
  Row& goal(std::string text)
  {
    goal_ = std::move(text);
    met_.reset();
    return *this;
  }

  std::string json() const
  {
    std::string out = "{\"section\": " + quoted(section_) + ", \"row\": " + quoted(row_) +
                      ", \"unit\": " + quoted(unit_) + ", \"figures\": " + object(figures_) +
                      ", \"floors\": " + object(floors_) + ", \"goal\": " + quoted(goal_) +
                      ", \"met\": " + (met_ ? (*met_ ? "true" : "false") : "null") + "}";
    return out;
  }

  // False only when the rows file cannot be written.
  bool emit() const
  {
    const char* path = std::getenv("TESSERA_BENCH_ROWS");
    if (!path || !*path)
    {
      std::printf("row %s\n", json().c_str());
      std::fflush(stdout);
      return true;
    }
    FILE* file = std::fopen(path, "a");
    if (!file)
    {
      std::fprintf(stderr, "cannot append to the rows file %s\n", path);
      return false;
    }
    const std::string line = json() + "\n";
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    return std::fclose(file) == 0 && written;
  }

private:
  using Values = std::vector<std::pair<std::string, double>>;

  static std::string quoted(const std::string& text)
  {
    std::string out = "\"";
    for (char c : text)
    {
      if (c == '"' || c == '\\')
      {
        out += '\\';
        out += c;
      }
      else if (static_cast<unsigned char>(c) < 0x20)
      {
        char escape[8];
        std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
        out += escape;
      }
      else
        out += c;
    }
    return out + "\"";
  }

  // A value that was not measured (NaN, infinite) has no JSON number: null.
  static std::string number(double value)
  {
    if (!std::isfinite(value))
      return "null";
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", value);
    return text;
  }

  static std::string object(const Values& values)
  {
    std::string out = "{";
    for (size_t i = 0; i < values.size(); ++i)
      out += (i ? ", " : "") + quoted(values[i].first) + ": " + number(values[i].second);
    return out + "}";
  }

  std::string section_;
  std::string row_;
  std::string unit_;
  Values figures_;
  Values floors_;
  std::string goal_;
  std::optional<bool> met_;
};
}  // namespace tessera_bench
