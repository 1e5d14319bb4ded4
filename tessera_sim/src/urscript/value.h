#pragma once

// The values a URScript program computes with: booleans, integers, floats,
// strings, lists (of any of them) and the handles of running threads.
// Lists are values, as in URScript: an assignment copies them, so changing
// one element of a copy leaves the original as it was.

#include <cstdint>
#include <string>
#include <vector>

namespace tessera_sim
{
namespace urscript
{
class Value
{
public:
  enum class Kind
  {
    None,  // what a function without a return value gives
    Bool,
    Int,
    Float,
    String,
    List,
    Thread  // the handle `run` gives, for `join` and `kill`
  };

  Value() = default;
  static Value boolean(bool b);
  static Value integer(int64_t i);
  static Value number(double f);
  static Value string(std::string s);
  static Value list(std::vector<Value> items);
  static Value thread(int id);

  Kind kind() const
  {
    return kind_;
  }
  bool isNumber() const
  {
    return kind_ == Kind::Int || kind_ == Kind::Float;
  }
  // Only for the kind it is.
  bool asBool() const
  {
    return b_;
  }
  int64_t asInt() const
  {
    return i_;
  }
  // An integer or a float as a double.
  double asNumber() const
  {
    return kind_ == Kind::Int ? static_cast<double>(i_) : f_;
  }
  const std::string& asString() const
  {
    return s_;
  }
  const std::vector<Value>& items() const
  {
    return items_;
  }
  std::vector<Value>& items()
  {
    return items_;
  }
  int threadId() const
  {
    return static_cast<int>(i_);
  }

  // What textmsg and socket_send_string make of it: numbers in their
  // shortest exact form ("0.5", "13", "1e-06"), True and False, lists in
  // brackets.
  std::string text() const;
  // "a boolean", "an integer", ...: for error messages.
  std::string describe() const;
  static const char* kindName(Kind kind);

  bool operator==(const Value& other) const;

private:
  Kind kind_ = Kind::None;
  bool b_ = false;
  int64_t i_ = 0;
  double f_ = 0.0;
  std::string s_;
  std::vector<Value> items_;
};

// The shortest decimal text that reads back as exactly `v`.
std::string numberText(double v);
}  // namespace urscript
}  // namespace tessera_sim
