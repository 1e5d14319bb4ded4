/*
 * Builds the tagged values a URScript program computes with, turns them into text and compares
 * them. Each factory starts from an empty value, then sets the kind and the one field that kind
 * uses, so the kind must be checked before a field is read. Text and equality both branch on that
 * kind and recurse through nested lists.
 */
#include "value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tessera_sim
{
namespace urscript
{
Value Value::boolean(bool b)
{
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::integer(int64_t i)
{
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

Value Value::number(double f)
{
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  return v;
}

Value Value::string(std::string s)
{
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

Value Value::list(std::vector<Value> items)
{
  Value v;
  v.kind_ = Kind::List;
  v.items_ = std::move(items);
  return v;
}

Value Value::thread(int id)
{
  Value v;
  v.kind_ = Kind::Thread;
  // Shares the integer field; only the kind tells handle 3 from the number 3.
  v.i_ = id;
  return v;
}

std::string numberText(double v)
{
  if (std::isnan(v))
    return "nan";
  if (std::isinf(v))
    return v > 0 ? "inf" : "-inf";
  char buf[40];
  // %g drops trailing zeros, so 13.0 gives "13" at the first try, while 1/3 fails to read back
  // until 16 digits. Seventeen digits are enough for any double.
  for (int precision = 6; precision <= 17; ++precision)
  {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v)
      break;
  }
  return buf;
}

std::string Value::text() const
{
  switch (kind_)
  {
    case Kind::None:
      return "None";
    case Kind::Bool:
      return b_ ? "True" : "False";
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Float:
      return numberText(f_);
    case Kind::String:
      return s_;
    case Kind::List: {
      std::string out = "[";
      // Strings inside a list appear without quotes.
      for (size_t i = 0; i < items_.size(); ++i)
        out += (i ? ", " : "") + items_[i].text();
      return out + "]";
    }
    case Kind::Thread:
      return "thread " + std::to_string(i_);
  }
  return "";
}

const char* Value::kindName(Kind kind)
{
  switch (kind)
  {
    case Kind::None:
      return "nothing";
    case Kind::Bool:
      return "a boolean";
    case Kind::Int:
      return "an integer";
    case Kind::Float:
      return "a float";
    case Kind::String:
      return "a string";
    case Kind::List:
      return "a list";
    case Kind::Thread:
      return "a thread";
  }
  return "?";
}

std::string Value::describe() const
{
  switch (kind_)
  {
    case Kind::None:
      return "nothing";
    case Kind::List:
      return "a list of " + std::to_string(items_.size());
    case Kind::String:
      return "the string \"" + s_ + "\"";
    default:
      return std::string(kindName(kind_)) + " (" + text() + ")";
  }
}

bool Value::operator==(const Value& other) const
{
  // Compared as integers because doubles merge neighbours above 2^53.
  if (kind_ == Kind::Int && other.kind_ == Kind::Int)
    return i_ == other.i_;
  // Mixed kinds meet as doubles, so 1 equals 1.0; NaN equals nothing, itself included.
  if (isNumber() && other.isNumber())
    return asNumber() == other.asNumber();
  // A boolean is not a number here: True differs from 1.
  if (kind_ != other.kind_)
    return false;
  switch (kind_)
  {
    case Kind::None:
      return true;
    case Kind::Bool:
      return b_ == other.b_;
    case Kind::String:
      return s_ == other.s_;
    case Kind::List:
      // Elements use this same operator, so [1] equals [1.0].
      return items_ == other.items_;
    case Kind::Thread:
      return i_ == other.i_;
    default:
      return false;
  }
}
}  // namespace urscript
}  // namespace tessera_sim
