/*
 * Validates spin-polynomial terms and files them into a Hubo. Factor::make checks a variable list
 * and a weight, and returns either a Factor or a FactorError. add_term turns an accepted Factor
 * into a term with ascending variables and appends the term's index to the incidence list of each
 * spin it contains. The text and equality of a FactorError depend on which variant alternative it
 * holds. One sorting helper serves repeat detection, sorted_variables and add_term.
 */
#include "hubo/hubo.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.h"

namespace quorvel::hubo {

namespace {

// Merges the lambdas given to std::visit into one callable, so the alternative's type picks which
// handler runs.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string FactorError::display() const {
  return std::visit(
      Overload{
          [](const Empty&) { return std::string("a factor needs at least one variable"); },
          [](const RepeatedVariable& e) {
            return text::fill(
                "variable {} appears {} times in one factor; s*s = 1, so this is not the factor "
                "you wrote -- an even count collapses it to a constant and an odd count lowers "
                "its order",
                {e.var, e.times});
          },
          [](const OutOfRange& e) {
            return text::fill("variable {} is out of range for a model of {} variables",
                              {e.var, e.n});
          },
          [](const NonFinite&) { return std::string("a factor's weight must be finite"); },
      },
      kind);
}

std::string FactorError::debug() const {
  return std::visit(
      Overload{
          [](const Empty&) { return std::string("Empty"); },
          [](const RepeatedVariable& e) {
            return text::fill("RepeatedVariable { var: {}, times: {} }", {e.var, e.times});
          },
          [](const OutOfRange& e) {
            return text::fill("OutOfRange { var: {}, n: {} }", {e.var, e.n});
          },
          [](const NonFinite&) { return std::string("NonFinite"); },
      },
      kind);
}

bool operator==(const FactorError& a, const FactorError& b) {
  // Alternatives of different kinds never compare equal; Empty and NonFinite carry no fields, so a
  // matching tag alone makes them equal at the final return.
  if (a.kind.index() != b.kind.index()) return false;
  if (auto* r = std::get_if<FactorError::RepeatedVariable>(&a.kind)) {
    auto& s = std::get<FactorError::RepeatedVariable>(b.kind);
    return r->var == s.var && r->times == s.times;
  }
  if (auto* o = std::get_if<FactorError::OutOfRange>(&a.kind)) {
    auto& p = std::get<FactorError::OutOfRange>(b.kind);
    return o->var == p.var && o->n == p.n;
  }
  return true;
}

namespace {

// Insertion sort for short lists, a stable merge sort for longer ones.
template <class T>
void sort_in_place(T* first, T* last) {
  if (last - first <= 20) {
    // Insertion starts at the second element, since the first is already in place; the (first !=
    // last) term keeps an empty range from forming a pointer past its end.
    for (T* a = first + (first != last); a < last; ++a) {
      T x = *a;
      T* b = a;
      while (b > first && *(b - 1) > x) {
        *b = *(b - 1);
        --b;
      }
      *b = x;
    }
  } else {
    std::stable_sort(first, last);
  }
}

}  // namespace

std::vector<std::uint64_t> sorted_variables(std::span<const std::uint64_t> variables) {
  std::vector<std::uint64_t> v(variables.begin(), variables.end());
  sort_in_place(v.data(), v.data() + v.size());
  return v;
}

FactorResult Factor::make(std::span<const std::uint64_t> variables, double weight,
                          std::uint64_t n) {
  if (variables.empty()) return FactorError{FactorError::Empty{}};
  if (!std::isfinite(weight)) return FactorError{FactorError::NonFinite{}};
  for (std::uint64_t v : variables) {
    // Indices are stored as u32; a count above 2^32 cannot make a wider one valid.
    if (v >= n || v > 0xFFFFFFFFull) return FactorError{FactorError::OutOfRange{v, n}};
  }
  // Short terms (the common case: edges, cubic terms) are sorted on the stack.
  std::array<std::uint64_t, 20> small;
  std::vector<std::uint64_t> large;
  std::uint64_t* first = small.data();
  // Lists of up to 20 variables go into the stack array, the same sizes sort_in_place handles by
  // insertion sort; longer lists are copied to the heap.
  if (variables.size() > small.size()) {
    large.assign(variables.begin(), variables.end());
    first = large.data();
  } else {
    std::copy(variables.begin(), variables.end(), small.begin());
  }
  std::uint64_t* last = first + variables.size();
  sort_in_place(first, last);
  // Sorting puts equal indices next to each other, so a run of length two or more is a repeat, and
  // the first run found holds the smallest repeated variable: [3, 1, 3, 3] sorts to [1, 3, 3, 3]
  // and reports var 3, times 3.
  for (std::uint64_t* a = first; a < last;) {
    std::uint64_t* b = a + 1;
    while (b < last && *b == *a) ++b;
    if (b - a >= 2)
      return FactorError{FactorError::RepeatedVariable{*a, static_cast<std::uint64_t>(b - a)}};
    a = b;
  }
  Factor f;
  f.variables.reserve(variables.size());
  // The caller's order is stored, not the sorted copy, which served only the repeat check; after
  // the range check the u32 casts cannot lose bits.
  for (std::uint64_t v : variables) f.variables.push_back(static_cast<std::uint32_t>(v));
  f.weight = weight;
  return f;
}

std::optional<FactorError> Hubo::add_term(std::span<const std::uint64_t> variables,
                                          double weight) {
  FactorResult made = Factor::make(variables, weight, n);
  if (auto* e = std::get_if<FactorError>(&made)) return *e;
  Factor& f = std::get<Factor>(made);
  std::uint32_t* first = f.variables.data();
  sort_in_place(first, first + f.variables.size());
  // Read before the push, so it equals the position the new term will take in terms.
  const std::uint64_t index = terms.size();
  for (std::uint32_t v : f.variables) incidence[v].push_back(index);
  terms.push_back(std::move(f));
  return std::nullopt;
}

}  // namespace quorvel::hubo
