// Constrained models over discrete variables: the declared problem, the
// builder operations behind the qv_model_* exports, the texts that name
// domains, literals and weighted rows, the compile errors, the lowering of
// encodings and constraints to penalty terms in a graph builder, the compiled
// problem, answers and their selection, and solving by annealing.
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "branch/branch.h"
#include "certify/certify.h"
#include "encode/encode.h"
#include "graph/graph.h"
#include "qvp/qvp.h"
#include "schedule/schedule.h"

namespace quorvel::model {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// Decimal digits of a 128-bit unsigned value.
std::string decimal(u128 v);

inline constexpr double kHardPrice = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// The declared problem.

// The values a variable can take, in ascending order.
struct Domain {
  struct Spin {};                     // -1, +1
  struct Binary {};                   // 0, 1
  struct Categorical {                // 0 .. k-1
    std::uint64_t k;
  };
  struct Integer {                    // lo ..= hi
    std::int64_t lo;
    std::int64_t hi;
  };
  std::variant<Spin, Binary, Categorical, Integer> v;

  // Number of values, exact.
  u128 size() const;
  bool contains(std::int64_t value) const;
  // Position of the value in the ascending list.
  std::optional<std::uint64_t> index_of(std::int64_t value) const;
  // The value at a position; the position must be below size().
  std::int64_t value_at(std::uint64_t index) const;
  std::int64_t smallest() const { return value_at(0); }
  // The values as ascending, disjoint, non-adjacent closed ranges.
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges() const;
  // "the spins -1 and +1", "0 or 1", "the {} values 0..{}", "the integers {}..={}".
  std::string describe() const;
  bool is_spin_or_binary() const {
    return std::holds_alternative<Spin>(v) || std::holds_alternative<Binary>(v);
  }
};

struct Variable {
  Domain domain;
  std::string name;
  encode::Encoding encoding = encode::Encoding::OneHot;
};

// The variable takes the value; as a number, its 0/1 indicator.
struct Literal {
  std::uint64_t variable = 0;
  std::int64_t value = 0;
  friend auto operator<=>(const Literal&, const Literal&) = default;
};

struct Polynomial;

// coefficient x the product of the literals' indicators (minimisation form).
struct Monomial {
  std::vector<Literal> literals;
  double coefficient = 0.0;

  // One-term polynomials with constant 0.
  static Polynomial single(double coefficient, Literal a);
  static Polynomial pair(double coefficient, Literal a, Literal b);
  static Polynomial product(double coefficient, std::vector<Literal> literals);
};

// Monomials and a constant.
struct Polynomial {
  std::vector<Monomial> monomials;
  double constant = 0.0;
};

enum class Relation : std::uint8_t { Le = 0, Ge = 1, Eq = 2 };
// "≤", "≥", "=".
std::string_view symbol(Relation r);

struct LinearTerm {
  Literal literal;
  double coefficient = 0.0;
};

struct NotEqual {
  std::uint64_t a, b;
};
struct Equal {
  std::uint64_t a, b;
};
struct ExactlyOne {
  std::vector<Literal> literals;
};
struct AtMostOne {
  std::vector<Literal> literals;
};
struct Fix {
  std::uint64_t variable;
  std::int64_t value;
};
struct Exactly {
  std::vector<Literal> literals;
  std::uint64_t k;
};
struct AtMost {
  std::vector<Literal> literals;
  std::uint64_t k;
};
struct AtLeast {
  std::vector<Literal> literals;
  std::uint64_t k;
};
struct AllDifferent {
  std::vector<std::uint64_t> variables;
};
struct Linear {
  std::vector<LinearTerm> terms;
  double rhs = 0.0;
  Relation relation = Relation::Le;
};

// The variant's index is the constraint's tag. Each kind's name, coupling
// bound, variables and lowering (and a counting kind's number in the closing
// calls) live in its one Kind record in lower.cpp; a kind added here without
// one does not compile.
using ConstraintKind = std::variant<NotEqual, Equal, ExactlyOne, AtMostOne, Fix, Exactly, AtMost,
                                    AtLeast, AllDifferent, Linear>;

// Hard: price NaN, hard 1. Soft: a positive finite price, hard 0.
struct Constraint {
  ConstraintKind kind;
  double price = kHardPrice;
  std::uint8_t hard = 1;
};

struct ModelSpec {
  std::vector<Variable> variables;
  std::vector<Monomial> objective;
  double objective_constant = 0.0;
  std::vector<Constraint> constraints;
  double penalty = 2.0;
  bool auto_penalty = true;
  std::uint8_t sense = 2;  // 0 minimise, 1 maximise, 2 unset or mixed

  // Each returns the index of the new variable.
  std::uint64_t binary(std::string name);
  std::uint64_t categorical(std::string name, std::uint64_t k);  // k >= 2
  std::uint64_t categorical_as(std::string name, std::uint64_t k, encode::Encoding e);
  std::uint64_t integer(std::string name, std::int64_t lo, std::int64_t hi);  // lo < hi
  std::uint64_t integer_as(std::string name, std::int64_t lo, std::int64_t hi, encode::Encoding e);
  void rename(std::uint64_t index, std::string name);
  // Updates the sense, negates for maximise, appends the monomials.
  void add_objective(bool maximise, Polynomial polynomial);
};

// The bare name for a Spin or Binary variable at value 1, else "(name=value)".
std::string literal_text(std::string_view name, const Domain& domain, Literal literal);

// A whole number when integral and below 1e15 in magnitude, else the shortest
// round-trip real form: the notation of row texts.
std::string row_number(double v);

// The text by which messages name a weighted row, with the literals named by
// the given names and domains (one per variable).
std::string row_text(const std::vector<std::string>& names, const std::vector<Domain>& domains,
                     const std::vector<LinearTerm>& terms, Relation relation, double rhs);
std::string row_text(const ModelSpec& spec, const std::vector<LinearTerm>& terms,
                     Relation relation, double rhs);

// "'{}' takes {}; {} is not one of them".
std::string not_in_domain_text(std::string_view name, const Domain& domain, std::int64_t value);

// ---------------------------------------------------------------------------
// Records filled by compilation and solving.

struct Violation {
  std::string text;
  double cost = 0.0;    // 0.0 when hard, price x amount^2 when soft
  double amount = 0.0;  // > 0
  bool hard = true;
};

struct Answer {
  std::optional<double> objective;
  std::vector<std::string> undecoded;
  std::vector<Violation> violations;
  std::map<std::string, std::int64_t> assignment;
  double energy = 0.0;
  std::uint64_t updates = 0, reads = 0, writes = 0;
  std::uint32_t agreed = 1;
  std::uint32_t tries = 1;
  bool proved = false;
};

// A term of three or more spins: adds coefficient x the product of the spins
// to the energy. Spins ascending and distinct.
struct HigherOrderTerm {
  std::vector<std::uint64_t> spins;
  double coefficient = 0.0;
};

// The result of a successful compile; the compile step fills it.
struct CompiledModel {
  qvp::Program program;  // the final graph with the compile ladder and every block's encoding
  graph::Graph graph;
  std::vector<encode::VarLayout> layouts;      // declared variables
  std::vector<encode::VarLayout> all_layouts;  // declared, then counting slack variables
  std::vector<std::string> names;
  std::vector<Domain> domains;
  std::vector<std::string> caveats;
  Polynomial objective;
  std::vector<Constraint> constraints;  // hard prices replaced by the penalty weight
  std::uint64_t slack_bits = 0;
  std::uint64_t ancillas = 0;
  std::uint8_t sense = 2;
};

// The host's handle.
struct Model {
  std::optional<Answer> answer;
  std::optional<certify::Certificate> certificate;
  ModelSpec spec;
  std::string error;
  std::vector<Literal> pending_literals;
  std::vector<double> pending_weights;
  std::vector<Answer> answers;
  std::optional<CompiledModel> compiled;
};

// ---------------------------------------------------------------------------
// Builder operations on a handle; each failing path sets the error text.

// True when the value lies in the variable's domain; otherwise sets the error
// text. The variable must be declared.
bool check_value(Model& m, std::uint64_t variable, std::int64_t value);
// Moves both pending lists out of the handle, leaving them empty.
std::pair<std::vector<Literal>, std::vector<double>> take_pending(Model& m);
// "a soft constraint needs a positive price, not {}".
std::string soft_price_text(double price);
// The closing calls: consume both pending lists on every path; 1 or 0.
std::uint32_t close_counting(Model& m, std::uint32_t kind, std::uint32_t k, bool soft, double price);
std::uint32_t close_linear(Model& m, std::uint32_t relation, double rhs, bool soft, double price);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// ---------------------------------------------------------------------------
// Compile errors.

struct CompileError {
  struct EncodingInExpression {
    std::string name;
    encode::Encoding encoding;
  };
  struct DegreeTooHigh {
    std::uint64_t degree;
  };
  struct ValueOutOfDomain {
    std::string name;
    Domain domain;
    std::int64_t value;
  };
  struct NoVariables {};
  struct DuplicateName {
    std::string name;
  };
  struct DomainTooLarge {
    std::string name;
    u128 size;
  };
  struct NonFinite {
    std::string what;
    double value;
  };
  struct AllDifferentInfeasible {
    std::uint64_t variables;
    std::uint64_t values;
  };
  struct NonIntegerInequality {
    std::string row;
    std::string what;
    double value;
  };
  struct IntegerTooLarge {
    std::string row;
    std::string what;
    double value;
    double limit;
  };
  struct RowInfeasible {
    std::string row;
    double best;
  };
  struct SlackTooWide {
    std::string row;
    u128 values;
    std::uint64_t spins;
  };
  // The layout needs more spins than u32 indices address.
  struct TooManySpins {
    u128 spins;
    std::uint64_t limit;
  };
  // Building the penalty problem would hold more bytes at its peak than the
  // process may allocate at once (alloc_limit()).
  struct TooManyCouplings {
    u128 couplings;
    std::uint64_t spins;
    u128 bytes;
    std::uint64_t limit;
  };

  std::variant<EncodingInExpression, DegreeTooHigh, ValueOutOfDomain, NoVariables, DuplicateName,
               DomainTooLarge, NonFinite, AllDifferentInfeasible, NonIntegerInequality,
               IntegerTooLarge, RowInfeasible, SlackTooWide, TooManySpins, TooManyCouplings>
      v;

  std::string message() const;
};

template <class T>
using Result = std::variant<T, CompileError>;

template <class T>
const CompileError* error_of(const Result<T>& r) {
  return std::get_if<CompileError>(&r);
}

inline constexpr double kExactLimit = 9007199254740992.0;              // 2^53
inline constexpr std::uint64_t kSpinLimit = 4294967295u;               // u32 indices
// Bytes a compile holds at its peak per coupling and per spin of the
// penalty problem: the builder's couplings beside their sorted copy, then the
// graph's rows beside the program's factor per edge, and the per-spin arrays
// of both. Set about 1.5 times above the peak resident size measured on a
// dense one-hot block (88 bytes per coupling) and on a long chain of binaries
// not_equal to their neighbours.
inline constexpr std::uint64_t kCompileBytesPerCoupling = 128;
inline constexpr std::uint64_t kCompileBytesPerSpin = 256;
inline constexpr std::uint64_t kHigherOrderLimit = 20;                 // literals per monomial

// ---------------------------------------------------------------------------
// Literal forms.

// Indicator of a literal over a OneHot variable: 0.5 s + 0.5. Checks the value
// first, then the encoding.
Result<graph::LinearForm> objective_form(const ModelSpec& spec,
                                         const std::vector<encode::VarLayout>& layouts,
                                         Literal literal);
// The same form for the terms of weighted rows: the encoding is checked first.
Result<graph::LinearForm> row_form(const ModelSpec& spec,
                                   const std::vector<encode::VarLayout>& layouts, Literal literal);
// Indicator of a literal over a OneHot or DomainWall variable, as a product.
Result<std::vector<graph::LinearForm>> literal_form(const ModelSpec& spec,
                                                    const std::vector<encode::VarLayout>& layouts,
                                                    Literal literal);

// Adds weight x the product of the forms to the energy: fields and couplings
// for one and two spins, higher-order terms appended for three or more.
void expand_product(graph::GraphBuilder& builder, std::vector<HigherOrderTerm>& higher,
                    const std::vector<graph::LinearForm>& forms, double weight);

// ---------------------------------------------------------------------------
// Row planning and lowering.

struct NoOp {};
struct RealEquality {
  std::vector<Literal> literals;
  std::vector<double> coefficients;
  double rhs = 0.0;
};
struct IntegerEquality {
  std::vector<Literal> literals;
  std::vector<std::int64_t> coefficients;  // divided
  std::int64_t rhs = 0;                    // divided
  std::int64_t divisor = 1;
};
struct IntegerInequality {
  std::vector<Literal> literals;
  std::vector<std::int64_t> coefficients;  // divided, Ge rows negated
  std::int64_t rhs = 0;                    // divided (floor), Ge rows negated
  std::int64_t divisor = 1;
  std::vector<std::int64_t> slack_weights;
  std::uint64_t first_slack = 0;  // set when spins are laid out
};
using RowPlan = std::variant<NoOp, RealEquality, IntegerEquality, IntegerInequality>;

struct PlannedRow {
  RowPlan plan;
  // A non-integer equality, a wide coefficient spread, a row that constrains
  // nothing, or a soft row that can never hold.
  std::optional<std::string> caveat;
};

// The penalty weight in force.
double penalty(const ModelSpec& spec);
// Weights whose subset sums are exactly 0..D; D below 2^63.
std::vector<std::int64_t> slack_weights(u128 D);
// max |x| / min |x| over the non-zero entries of both lists; 1.0 when none.
double coefficient_spread(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);
// Plans one weighted row of the model (its checks and refusals in order);
// `price` is the row's price when it is soft, and unused when it is hard.
Result<PlannedRow> plan_row(const ModelSpec& spec, const Linear& row, bool hard, double price);
// The whole-model checks that come before anything is built.
std::optional<CompileError> validate(const ModelSpec& spec);

// What the lowering hands to the compile step: a builder holding the validity
// penalties of every block and the penalties of every constraint, the
// higher-order terms they left, and the records the compiled model keeps.
struct Lowering {
  graph::GraphBuilder builder;
  std::vector<HigherOrderTerm> higher;
  std::vector<encode::VarLayout> layouts;  // declared variables, then counting slacks
  std::uint64_t declared = 0;              // number of declared variables
  std::map<std::uint64_t, RowPlan> rows;   // by constraint index
  std::map<std::uint64_t, std::uint64_t> counting_slacks;  // constraint -> variable index
  std::uint64_t slack_bits = 0;
  double penalty = 0.0;
  std::vector<std::string> caveats;
};

// Validation, row planning, counting slack variables, spin layout, penalty
// weight, counting caveats, encoding penalties and constraint penalties, in
// that order; the first refusal ends it.
Result<Lowering> lower(const ModelSpec& spec);

// The first field or coupling of a built graph that is not finite, as a
// NonFinite refusal.
std::optional<CompileError> non_finite_in(const graph::Graph& graph);

// ---------------------------------------------------------------------------
// Compiling.

// A copy of the constraints in which every hard constraint's price is the
// penalty weight p; hard flags are kept.
std::vector<Constraint> resolve_prices(const std::vector<Constraint>& constraints, double p);

// The ladder kept with a compiled problem: 80 rungs from beta 0.05 to 6.0, 40
// sweeps each.
std::vector<schedule::Stage> compile_ladder();

// The lowering, the objective, the graph and, when terms of degree three or
// more remain, their reduction to pairwise form with ancilla spins.
Result<CompiledModel> compile(const ModelSpec& spec);

// ---------------------------------------------------------------------------
// Answers.

// Decodes a state of the compiled graph (length n) into values, violations,
// objective and energy; the cost counters are left at 0.
Answer report(const CompiledModel& compiled, const std::vector<std::int8_t>& state);

// Variables of an all-different constraint that share a value.
struct ValueGroup {
  std::int64_t value = 0;
  std::vector<std::string> names;
};
// "{} both take {}" per group, the names joined by " and ".
std::vector<std::string> both_take_messages(const std::vector<ValueGroup>& groups);

// No undecoded variable and no hard violation.
bool clean(const Answer& a);
// Sum of the soft violations' costs; 0.0 when there are none.
double soft_cost(const Answer& a);
// The answer's counters priced per operation: (updates, reads, writes) at
// (e_sample, e_read, e_write); a zero counter costs 0 whatever its price, a
// non-zero one at a NaN or infinite price makes the result NaN.
double joules(const Answer& a, double e_sample, double e_read, double e_write);
// The current answer's value of declared variable var, looked up by its
// present name, and only while that name is the one var had when compiled.
std::optional<std::int64_t> current_value(const Model& m, std::uint64_t var);

// ---------------------------------------------------------------------------
// Selection among the answers of a solve.

// Clean answers first, then lowest energy, the first on ties (a NaN energy
// never replaces). Counters are summed over all answers; agreed counts the
// answers of the winner's class within its energy band, tries all answers.
Answer pick_best(const std::vector<Answer>& answers);
// (agreed, tries) of a chosen answer against a list.
std::pair<std::uint32_t, std::uint32_t> count_agreeing(const Answer& chosen,
                                                       const std::vector<Answer>& answers);
// The distinct clean assignments within tol of the best clean energy, sorted
// by energy, then assignment.
std::vector<Answer> optima(const std::vector<Answer>& answers, double tol);
// tol when it is finite and not negative, else 0.
double optimum_tolerance(double tol);
// Makes optimum i the current answer, keeping the current counters; false when
// there is no such optimum.
bool select_optimum(Model& m, std::uint64_t i, double tol);

// ---------------------------------------------------------------------------
// Solving by annealing.

// The solve ladders are the schedule module's geometric ladders, read one
// rung at a time.
using Ladder = schedule::Ladder;

// 120 rungs of 40 sweeps, beta pow(1.0435710354669083, k) * 0.05.
Ladder default_ladder();

// One anneal of the compiled graph from the random start of seed, keeping the
// lowest-energy state met; its report with the run's ledger counters.
Answer anneal_run(const CompiledModel& compiled, const Ladder& ladder, std::uint64_t seed);
// anneal_run for the seeds a .. b-1, in order.
std::vector<Answer> solve_each(const CompiledModel& compiled, const Ladder& ladder,
                               std::uint64_t a, std::uint64_t b);
// The current answer becomes pick_best of the list, which becomes the
// answer list.
void install(Model& m, std::vector<Answer> answers);

// ---------------------------------------------------------------------------
// Solving by a chosen method.

// The user-variable part of a decoded answer re-encoded into a state of the
// compiled graph, every other spin -1; nothing when a variable is undecoded,
// missing from the assignment or outside its domain.
std::optional<std::vector<std::int8_t>> warm_start(const CompiledModel& compiled, const Answer& a);
// One run with the chosen method: 0 anneal along the default ladder, 1 tabu
// search (restarts after 5000 stalled iterations, max(budget, 1) iterations),
// 2 breakout local search (max(budget, 1) flips), 3 anneal then branch and
// bound warm-started from the anneal's values (max(budget, 1) nodes). The
// answer's counters are those of the run's own ledger (for method 3 the
// anneal's only); method > 3 is an internal fault.
Answer solve_by(const CompiledModel& compiled, std::uint32_t method, std::uint64_t budget,
                std::uint64_t seed);

// ---------------------------------------------------------------------------
// Certificate of sampling.

// A Gibbs chain on the compiled graph at beta from the start of seed 1:
// burn-in 200 sweeps, then `draws` draws every max(thin, 1) sweeps, judged
// against the Boltzmann distribution at beta. No ledger is advanced.
certify::Certificate certify_compiled(const CompiledModel& compiled, double beta,
                                      std::uint64_t draws, std::uint64_t thin);

}  // namespace quorvel::model

// The opaque C handle is the record itself.
struct QvModel : quorvel::model::Model {};
