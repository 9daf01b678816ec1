// The texts of the compile refusals.
#include <cmath>

#include "model/model.h"
#include "base/text.h"

namespace quorvel::model {

namespace {

// Visitor over the CompileError alternatives. Each overload turns one refusal into its message
// text, filling the placeholders in order from the list given.
struct Message {
  std::string operator()(const CompileError::EncodingInExpression& e) const {
    return text::fill(
        "'{}' is {}-encoded and appears in an expression. A one-hot indicator is linear in spins, "
        "so a product of two is quadratic and fits pairwise hardware; a domain-wall indicator is "
        "already a product, so a product of two is quartic. Use Encoding::OneHot for variables "
        "that appear in an objective, or keep this one to constraints only",
        {e.name, encode::display(e.encoding)});
  }
  // Only the degree is reported. The text is the same whichever pass produced the refusal.
  std::string operator()(const CompileError::DegreeTooHigh& e) const {
    return text::fill(
        "a term of degree {} needs a higher-order reduction with ancillas, which is a separate "
        "pass and is not applied silently",
        {e.degree});
  }
  // The text of an out-of-domain value comes from not_in_domain_text, which receives the name, the
  // domain and the offending value.
  std::string operator()(const CompileError::ValueOutOfDomain& e) const {
    return not_in_domain_text(e.name, e.domain, e.value);
  }
  std::string operator()(const CompileError::NoVariables&) const {
    return "a model with no variables compiles to nothing";
  }
  std::string operator()(const CompileError::DuplicateName& e) const {
    return text::fill(
        "two variables are both called '{}'. An answer is keyed by name, so a second one does "
        "not shadow the first -- it replaces it, and one of the two silently disappears from the "
        "result",
        {e.name});
  }
  // The size goes through decimal, and kSpinLimit fills the third placeholder.
  std::string operator()(const CompileError::DomainTooLarge& e) const {
    return text::fill(
        "'{}' spans {} values, and spin indices are u32 so at most {} can be addressed. Narrow "
        "the range: a domain this size cannot be laid out, let alone annealed",
        {e.name, decimal(e.size), kSpinLimit});
  }
  std::string operator()(const CompileError::NonFinite& e) const {
    // A NaN value gets the comparison explanation. Any other non-finite value, positive or
    // negative infinity, gets the infinite-energy one.
    const char* why =
        std::isnan(e.value)
            ? "every comparison against NaN is false, so a sampler carrying one silently stops "
              "improving and returns a feasible-looking answer that ignores every preference in "
              "the model"
            : "an infinite coefficient makes every state's energy infinite, so no state compares "
              "better than any other and the search degenerates to its first sample";
    // The value fills the second placeholder as it is, so the printed number keeps the sign of the
    // stored "minimise" form.
    return text::fill(
        "a {} is {}, which is not a finite number: {}. (Coefficients are stored as 'minimise "
        "this', so a maximised term appears here negated.)",
        {e.what, e.value, why});
  }
  // Reports the number of variables and how many distinct values their domains hold between them.
  std::string operator()(const CompileError::AllDifferentInfeasible& e) const {
    return text::fill(
        "all_different over {} variables, but between them their domains hold only {} distinct "
        "value(s). No assignment can satisfy that, so this is refused rather than annealed: a "
        "model with no answer returns infeasible for a reason no penalty and no longer ladder "
        "will fix.",
        {e.variables, e.values});
  }
  std::string operator()(const CompileError::NonIntegerInequality& e) const {
    // e.value is listed twice because the text names the offending coefficient in two places.
    return text::fill(
        "the weighted row {} has a non-integer {} of {}. An inequality is lowered with a slack "
        "variable that ranges over the INTEGER residual, and a coefficient of {} leaves no "
        "integer residual for it to range over: the smallest overshoot becomes an arbitrary "
        "positive real, so the gap between the allowed states and the forbidden ones shrinks "
        "toward zero and no penalty orders them correctly. Multiply the row through by its "
        "common denominator and state it in whole numbers -- and note that doing so multiplies "
        "the slack span by the same factor: 2.5a + 1.5b <= 4 becomes 5a + 3b <= 8. This is not "
        "done for you, because recovering a denominator from a float is a guess and solving a "
        "nearby problem silently is the failure this compiler exists to refuse. An EQUALITY "
        "takes any finite coefficient, because it needs no slack at all.",
        {e.row, e.what, e.value, e.value});
  }
  std::string operator()(const CompileError::IntegerTooLarge& e) const {
    // e.limit fills the placeholder that the text labels 2^53.
    return text::fill(
        "the weighted row {} has a {} of {}, which is a whole number but larger than {} (2^53), "
        "past which an f64 no longer holds every integer. The slack arithmetic -- gcd, floor "
        "division, the residual span -- would stop being exact, and an inexact slack admits or "
        "forbids the wrong assignments silently. Scale the row down, or state it as an "
        "EQUALITY, which needs no slack.",
        {e.row, e.what, e.value, e.limit});
  }
  std::string operator()(const CompileError::RowInfeasible& e) const {
    // e.best is the best value the left side of the row can reach.
    return text::fill(
        "the weighted row {} has no answer: the best the left side can reach on the constrained "
        "side is {}. Refused rather than annealed, for the same reason as the pigeonhole check "
        "-- a model with no answer returns infeasible for a reason no penalty and no longer "
        "ladder will fix.",
        {e.row, e.best});
  }
  std::string operator()(const CompileError::SlackTooWide& e) const {
    // The value count goes through decimal; the spin count is printed as it is.
    return text::fill(
        "the weighted row {} needs a slack spanning {} values, which is {} spins. The slack is "
        "logarithmic in the numeric value of the bound, so reaching this at all means the row's "
        "span does not fit an i64. Scale the row down, or state it as an objective term -- "
        "knowing that an objective term is not a constraint and feasible() will stop knowing "
        "about this row.",
        {e.row, decimal(e.values), e.spins});
  }
  std::string operator()(const CompileError::TooManySpins& e) const {
    // The spin count goes through decimal; the limit is printed as it is.
    return text::fill(
        "the compiled problem needs {} spins, and spin indices are u32 so at most {} can be "
        "addressed. Narrow the domains or use fewer variables: a layout this size cannot be "
        "built, let alone annealed",
        {decimal(e.spins), e.limit});
  }
  std::string operator()(const CompileError::TooManyCouplings& e) const {
    // Couplings and bytes go through decimal; the spin count and limit are printed as they are.
    return text::fill(
        "the compiled problem needs {} couplings over {} spins, about {} bytes while the graph "
        "is put together, and this process can hold at most {} bytes at once. A one-hot block "
        "of k values alone costs k(k-1)/2 couplings; narrow the domains, or use a domain-wall "
        "encoding for variables that only appear in equal, not_equal and fix",
        {decimal(e.couplings), e.spins, decimal(e.bytes), e.limit});
  }
};

}  // namespace

// std::visit needs an overload for every alternative of v, so a new refusal kind without an
// operator() in Message does not compile.
std::string CompileError::message() const { return std::visit(Message{}, v); }

}  // namespace quorvel::model
