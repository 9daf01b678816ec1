/*
 * Writes doubles as positional decimal text and fills message templates. real() takes the shortest
 * round-trip digits that to_chars gives in scientific form and moves the decimal point by their
 * exponent. fixed() lets to_chars round to a set number of decimals. Both send NaN and infinities
 * through non_finite first. fill() walks the template once, replacing each valid placeholder with
 * the next argument formatted by its kind.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quorvel::text {

namespace {

// Fills in the spelling and returns true for NaN and the infinities, so the callers return it
// without reaching to_chars.
bool non_finite(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

std::string real(double v) {
  std::string out;
  if (non_finite(v, out)) return out;
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  // The exponent text keeps its sign and leading zero, as in "+03" or "-07", and atoi reads both.
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // value = 0.digits * 10^(exp10 + 1); the point goes after `point` digits.
  long point = static_cast<long>(exp10) + 1;
  long nd = static_cast<long>(digits.size());
  if (negative) out.push_back('-');
  // Example: 1e-7 gives "1e-07", so digits is "1", point is -6 and the output is "0." plus six
  // zeros plus "1". For 1234.5, digits "12345" and point 4 split into "1234.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

std::string fixed(double v, int decimals) {
  std::string out;
  if (non_finite(v, out)) return out;
  if (decimals < 0) decimals = 0;
  // The largest double has 309 integer digits; decimals are bounded by callers.
  std::string buf(static_cast<std::size_t>(330 + decimals), '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

std::string fill(std::string_view tmpl, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  auto next = args.begin();
  std::size_t k = 0;
  while (k < tmpl.size()) {
    char c = tmpl[k];
    // Once every argument is used, later braces are copied as plain text.
    if (c == '{' && next != args.end()) {
      int decimals = -1;
      std::size_t end = std::string_view::npos;
      // The k + 3 bound leaves room for at least one digit after the point.
      if (k + 1 < tmpl.size() && tmpl[k + 1] == '}') {
        end = k + 1;
      } else if (k + 3 < tmpl.size() && tmpl[k + 1] == ':' && tmpl[k + 2] == '.') {
        std::size_t d = k + 3;
        int value = 0;
        // The cap stops the count at four digits, so "{:.12345}" ends on a non-brace and stays
        // literal text.
        while (d < tmpl.size() && tmpl[d] >= '0' && tmpl[d] <= '9' && value < 1000) {
          value = value * 10 + (tmpl[d] - '0');
          ++d;
        }
        if (d > k + 3 && d < tmpl.size() && tmpl[d] == '}') {
          end = d;
          decimals = value;
        }
      }
      // A brace that opens no valid placeholder falls through and is copied without using an
      // argument.
      if (end != std::string_view::npos) {
        const Arg& a = *next++;
        switch (a.kind) {
          case Arg::Kind::Real:
            out += decimals >= 0 ? fixed(a.r, decimals) : real(a.r);
            break;
          case Arg::Kind::Signed:
            out += decimals >= 0 ? fixed(static_cast<double>(a.i), decimals) : std::to_string(a.i);
            break;
          case Arg::Kind::Unsigned:
            out += decimals >= 0 ? fixed(static_cast<double>(a.u), decimals) : std::to_string(a.u);
            break;
          // A text argument ignores any decimals given.
          case Arg::Kind::Text:
            out += a.s;
            break;
        }
        k = end + 1;
        continue;
      }
    }
    out.push_back(c);
    ++k;
  }
  return out;
}

}  // namespace quorvel::text
