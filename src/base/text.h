// The number notation of every message and of qvp text, and the template filler.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::text {

// Shortest decimal that reads back to the same double, written positionally
// (never with an exponent): 1e-7 -> "0.0000001", 1.0 -> "1", -0.0 -> "-0",
// infinities "inf"/"-inf", NaN "NaN".
std::string real(double v);

// Exactly `decimals` digits after the point, correctly rounded from the exact
// binary value; the same spellings as real() for the non-finite values.
std::string fixed(double v, int decimals);

// One value to put into a template.
struct Arg {
  enum class Kind { Real, Signed, Unsigned, Text } kind;
  double r = 0.0;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string_view s;

  Arg(double v) : kind(Kind::Real), r(v) {}
  Arg(float v) : kind(Kind::Real), r(v) {}
  Arg(int v) : kind(Kind::Signed), i(v) {}
  Arg(long v) : kind(Kind::Signed), i(v) {}
  Arg(long long v) : kind(Kind::Signed), i(v) {}
  Arg(unsigned v) : kind(Kind::Unsigned), u(v) {}
  Arg(unsigned long v) : kind(Kind::Unsigned), u(v) {}
  Arg(unsigned long long v) : kind(Kind::Unsigned), u(v) {}
  Arg(std::string_view v) : kind(Kind::Text), s(v) {}
  Arg(const std::string& v) : kind(Kind::Text), s(v) {}
  Arg(const char* v) : kind(Kind::Text), s(v) {}
};

// Replaces each "{}" (and "{:.N}", N decimals of a real) in order by the next
// argument. Integers are written in decimal, reals by real()/fixed(), texts as
// they are. Missing arguments leave the placeholder as written.
std::string fill(std::string_view tmpl, std::initializer_list<Arg> args);

}  // namespace quorvel::text
