// Reduction of higher-order terms to pairwise form: the worked examples, a
// straightforward rebuild-every-round reference, brute-force energy checks,
// and the refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "qvp/qvp.h"
#include "qvp/program_energy.h"
#include "reduce/reduce.h"
#include "rng/rng.h"

namespace qvp = quorvel::qvp;
namespace reduce = quorvel::reduce;
using quorvel::hubo::Factor;
using reduce::BinaryPolynomial;
using reduce::Monomial;
using reduce::Pair;
using reduce::ReduceError;
using reduce::Reduced;

namespace {

// kInf seeds the running minimum in the brute-force test; kNaN and kMax feed the add_term and
// non-finite refusal cases.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

// std::get unwraps Factor::make directly, so a rejected factor throws std::bad_variant_access
// rather than recording a test failure; every caller passes the program's spin count as n.
Factor factor(std::vector<std::uint64_t> vars, double w, std::uint64_t n) {
  return std::get<Factor>(Factor::make(vars, w, n));
}

// On a refusal the test is marked failed but keeps running with a default Reduced, so later checks
// fail against empty results instead of crashing.
Reduced reduced(const qvp::Program& p) {
  auto r = reduce::to_pairwise(p);
  if (auto* e = std::get_if<ReduceError>(&r)) {
    ADD_FAILURE() << "refused: " << e->debug();
    return {};
  }
  return std::move(std::get<Reduced>(r));
}

// Kind is the ReduceError::kind alternative the caller expects; a failed ASSERT_TRUE returns only
// from this helper, so the calling test goes on.
template <class Kind>
void expect_refusal(const qvp::Program& p, const char* what) {
  auto r = reduce::to_pairwise(p);
  ASSERT_TRUE(std::holds_alternative<ReduceError>(r)) << what;
  EXPECT_TRUE(std::holds_alternative<Kind>(std::get<ReduceError>(r).kind))
      << what << ": got " << std::get<ReduceError>(r).debug();
}

using qvtest::program_energy;

// ------------------------------------------------------------ reference

// The reduction exactly as described: rebuild the whole polynomial and recount
// every pair in each round. Also records the pair behind each ancilla.
struct Reference {
  // The reference's own to_ising result; it stays default if that conversion fails.
  reduce::Ising ising;
  double penalty = 0.0;
  std::uint64_t ancillas = 0;
  // pairs[k] is the pair replaced by ancilla spin p.spins + k; the brute-force test uses it to set
  // each ancilla to its consistent value.
  std::vector<Pair> pairs;
};

// Each factor of weight w adds -w times the product of s_k = 2x_k - 1, so subset S of its
// variables gets coefficient 2^|S| w, positive when d - |S| is odd; a bias h adds h - 2h x, that
// is -h s.
Reference reference(const qvp::Program& p) {
  BinaryPolynomial poly;
  for (const Factor& f : p.factors) {
    const std::size_t d = f.variables.size();
    // Each mask picks one subset of the factor's variables, so d variables give 2^d monomials, for
    // example 8 for a cubic.
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << d); ++mask) {
      Monomial m;
      for (std::size_t k = 0; k < d; ++k)
        if ((mask >> k) & 1) m.push_back(f.variables[k]);
      // Monomials are kept sorted; the binary_search calls below depend on it.
      std::sort(m.begin(), m.end());
      // Cubic with w = 1: the empty subset has d - 0 = 3, odd, so +1; {0} gives -2, {0,1} gives
      // +4, and the full term gives -8.
      const double c = static_cast<double>(std::uint64_t{1} << m.size()) * f.weight;
      reduce::add_term(poly, m, (d - m.size()) % 2 == 1 ? c : -c);
    }
  }
  for (const auto& b : p.biases) {
    reduce::add_term(poly, {}, b.value);
    reduce::add_term(poly, {b.spin}, -2 * b.value);
  }
  // M is twice the sum of absolute coefficients of the expansion before any substitution, or 1
  // when it is empty; for the cubic 1 + 3·2 + 3·4 + 8 = 27, so M = 54.
  double sum = 0.0;
  for (const auto& [m, c] : poly) sum += std::fabs(c);
  Reference out;
  const double M = sum > 0 ? 2 * sum : 1.0;
  out.penalty = M;
  // Ancillas take p.spins, p.spins + 1, and so on, so with inputs below p.spins each new y exceeds
  // every index in poly and push_back keeps t sorted.
  std::uint64_t y = p.spins;
  while (true) {
    // Only terms above degree 2 are counted, and every pair is recounted from scratch each round;
    // the loop ends when no such term remains.
    std::map<Pair, std::uint64_t> counts;
    for (const auto& [m, c] : poly)
      if (m.size() > 2)
        for (std::size_t a = 0; a < m.size(); ++a)
          for (std::size_t b = a + 1; b < m.size(); ++b) ++counts[{m[a], m[b]}];
    if (counts.empty()) break;
    // Ties go to the later pair in map order, as the pieces test shows.
    const auto [i, j] = reduce::most_frequent_pair(counts);
    BinaryPolynomial next;
    for (const auto& [m, c] : poly) {
      // Only high-degree terms holding both i and j get the pair replaced by y; a quadratic x_i
      // x_j is left as it is.
      if (m.size() > 2 && std::binary_search(m.begin(), m.end(), i) &&
          std::binary_search(m.begin(), m.end(), j)) {
        Monomial t = reduce::term_without_pair(m, i, j);
        t.push_back(y);
        // add_term merges t into an equal monomial already present, so two substituted terms can
        // combine or cancel.
        reduce::add_term(next, t, c);
      } else {
        reduce::add_term(next, m, c);
      }
    }
    // These four terms add M(3y + x_i x_j - 2x_i y - 2x_j y), which is 0 when y = x_i x_j and at
    // least M otherwise: x_i = 1, x_j = 0, y = 1 gives M, and x_i = x_j = 0, y = 1 gives 3M.
    reduce::add_term(next, {y}, 3 * M);
    reduce::add_term(next, {i, j}, M);
    reduce::add_term(next, {i, y}, -2 * M);
    reduce::add_term(next, {j, y}, -2 * M);
    poly = std::move(next);
    out.pairs.push_back({i, j});
    ++y;
    ++out.ancillas;
  }
  auto r = reduce::to_ising(poly, p.spins + out.ancillas);
  EXPECT_TRUE(std::holds_alternative<reduce::Ising>(r));
  if (auto* is = std::get_if<reduce::Ising>(&r)) out.ising = std::move(*is);
  return out;
}

// ------------------------------------------------------------ examples

TEST(Reduce, WorkedCubicExample) {
  qvp::Program p;
  p.spins = 3;
  p.factors.push_back(factor({0, 1, 2}, 1.0, 3));
  // All three pairs tie at count 1, so the later pair (1, 2) becomes spin 3: -8 x0 x1 x2 turns
  // into -8 x0 x3, which is the "factor 2 0 3" line, and M/2 = 27 marks the pair couplings.
  Reduced r = reduced(p);
  EXPECT_EQ(r.ancillas, 1u);
  EXPECT_EQ(r.input_spins, 3u);
  EXPECT_EQ(r.penalty, 54.0);
  EXPECT_EQ(r.offset, 39.5);
  EXPECT_EQ(r.program.spins, 4u);
  EXPECT_EQ(r.program.name, "reduced");
  EXPECT_EQ(r.program.write(),
            "qvp 1\nname reduced\nspins 4\n"
            "bias 0 1\nbias 1 12.5\nbias 2 12.5\nbias 3 -25\n"
            "factor -1 0 1\nfactor -1 0 2\nfactor 2 0 3\nfactor -14.5 1 2\n"
            "factor 27 1 3\nfactor 27 2 3\n");
  // For every state with s3 = +1 exactly when s1 = s2 = +1, the energies agree.
  for (int state = 0; state < 8; ++state) {
    // s[3] is then forced to the consistent ancilla value, so only consistent states are compared
    // here.
    std::vector<int> s = {state & 1 ? 1 : -1, state & 2 ? 1 : -1, state & 4 ? 1 : -1, 0};
    s[3] = s[1] == 1 && s[2] == 1 ? 1 : -1;
    // Every coefficient is a multiple of 0.25, so exact equality holds.
    EXPECT_EQ(program_energy(r.program, s) + r.offset, -1.0 * s[0] * s[1] * s[2]);
  }
}

TEST(Reduce, ExpansionOfTheCubicTerm) {
  // The expansion itself, through the reference built from the public pieces.
  BinaryPolynomial poly;
  const std::vector<std::uint64_t> v = {0, 1, 2};
  // Same rule as the reference with d = 3 and w = 1.
  for (std::uint64_t mask = 0; mask < 8; ++mask) {
    Monomial m;
    for (std::size_t k = 0; k < 3; ++k)
      if ((mask >> k) & 1) m.push_back(v[k]);
    const double c = static_cast<double>(1u << m.size());
    reduce::add_term(poly, m, (3 - m.size()) % 2 == 1 ? c : -c);
  }
  const BinaryPolynomial expected = {{{}, 1},      {{0}, -2},    {{0, 1}, 4}, {{0, 1, 2}, -8},
                                     {{0, 2}, 4},  {{1}, -2},    {{1, 2}, 4}, {{2}, -2}};
  EXPECT_EQ(poly, expected);
}

// The variables u < y whose coupling to ancilla y carries the pair penalty
// -2M over x, that is the spin factor M/2.
std::vector<std::uint64_t> pair_of(const Reduced& r, std::uint64_t y) {
  std::vector<std::uint64_t> out;
  for (const auto& f : r.program.factors)
    if (f.variables[1] == y && f.weight == r.penalty / 2) out.push_back(f.variables[0]);
  return out;
}

TEST(Reduce, DegreeFourNeedsTwoAncillas) {
  qvp::Program p;
  p.spins = 4;
  p.factors.push_back(factor({0, 1, 2, 3}, 1.0, 4));
  Reduced r = reduced(p);
  EXPECT_EQ(r.ancillas, 2u);
  EXPECT_EQ(r.program.spins, 6u);
  // Every pair counts 3 first, so the later pair (2, 3) becomes spin 4; then
  // {0,1,2}, {0,1,3}, {0,1,4} leave (0, 1) as the most frequent pair: spin 5.
  EXPECT_EQ(pair_of(r, 4), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(pair_of(r, 5), (std::vector<std::uint64_t>{0, 1}));
  // The rebuilding reference picks the same pairs in the same order.
  Reference ref = reference(p);
  EXPECT_EQ(ref.pairs, (std::vector<Pair>{{2, 3}, {0, 1}}));
}

TEST(Reduce, SharedPairServesTwoTerms) {
  qvp::Program p;
  p.spins = 4;
  p.factors.push_back(factor({0, 1, 2}, 1.0, 4));
  // The variables {3, 1, 0} sort to {0, 1, 3}, so (0, 1) has count 2 against 1 for every other
  // pair, and one ancilla turns both cubics into quadratics.
  p.factors.push_back(factor({3, 1, 0}, -2.0, 4));
  Reduced r = reduced(p);
  EXPECT_EQ(r.ancillas, 1u);
  EXPECT_EQ(pair_of(r, 4), (std::vector<std::uint64_t>{0, 1}));
}

TEST(Reduce, PairwiseProgramsComeBackUnchanged) {
  qvp::Program single;
  single.spins = 5;
  single.factors.push_back(factor({3, 1}, 0.75, 5));
  // No term above degree 2 means no ancilla; indices come out sorted ("1 3") and the constants
  // cancel, leaving offset 0.
  Reduced r = reduced(single);
  EXPECT_EQ(r.ancillas, 0u);
  EXPECT_EQ(r.offset, 0.0);
  EXPECT_EQ(r.program.write(), "qvp 1\nname reduced\nspins 5\nfactor 0.75 1 3\n");

  qvp::Program mixed;
  mixed.spins = 3;
  mixed.factors.push_back(factor({0, 1}, 1.5, 3));
  mixed.factors.push_back(factor({2}, -0.5, 3));
  mixed.biases.push_back({1, 2.0});
  mixed.biases.push_back({1, 0.25});
  // The two biases on spin 1 add to 2.25, and the one-variable factor comes out as a bias, so both
  // use the same sign.
  Reduced m = reduced(mixed);
  EXPECT_EQ(m.ancillas, 0u);
  EXPECT_EQ(m.offset, 0.0);
  EXPECT_EQ(m.program.write(),
            "qvp 1\nname reduced\nspins 3\nbias 1 2.25\nbias 2 -0.5\nfactor 1.5 0 1\n");
}

TEST(Reduce, EmptyProgram) {
  qvp::Program p;
  p.spins = 6;
  // No terms means a coefficient sum of 0, hence the fallback penalty 1.
  Reduced r = reduced(p);
  EXPECT_EQ(r.penalty, 1.0);
  EXPECT_EQ(r.ancillas, 0u);
  EXPECT_EQ(r.offset, 0.0);
  EXPECT_EQ(r.program.write(), "qvp 1\nname reduced\nspins 6\n");
  // Weights that cancel leave no entries either.
  p.factors.push_back(factor({0, 1, 2}, 1.0, 6));
  p.factors.push_back(factor({2, 0, 1}, -1.0, 6));
  // Opposite weights on the same variable set cancel coefficient by coefficient, and add_term
  // erases zeros, so nothing is left and M is 1 again.
  Reduced c = reduced(p);
  EXPECT_EQ(c.penalty, 1.0);
  EXPECT_EQ(c.ancillas, 0u);
  EXPECT_EQ(c.program.write(), "qvp 1\nname reduced\nspins 6\n");
}

TEST(Reduce, DegreeLimit) {
  qvp::Program p;
  p.spins = 21;
  std::vector<std::uint64_t> vars;
  for (std::uint64_t v = 0; v < 21; ++v) vars.push_back(v);
  p.factors.push_back(factor({0, 1, 2}, 1.0, 21));
  p.factors.push_back(factor(vars, 1.0, 21));
  auto r = reduce::to_pairwise(p);
  ASSERT_TRUE(std::holds_alternative<ReduceError>(r));
  // Degree 21 is refused even though a cubic comes first; the error carries both the degree and
  // the limit.
  auto* over = std::get_if<ReduceError::DegreeOverLimit>(&std::get<ReduceError>(r).kind);
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->degree, 21u);
  EXPECT_EQ(over->limit, 20u);
  // Twenty variables are allowed; a zero weight keeps the expansion empty.
  vars.pop_back();
  qvp::Program twenty;
  twenty.spins = 21;
  // 2^20 subsets are generated, but adding 0.0 to a missing key inserts nothing.
  twenty.factors.push_back(factor(vars, 0.0, 21));
  EXPECT_EQ(reduced(twenty).ancillas, 0u);
}

TEST(Reduce, DegreeTwelveMatchesTheReference) {
  qvp::Program p;
  p.spins = 12;
  std::vector<std::uint64_t> vars;
  // 5 is coprime to 12, so (v*5) % 12 visits every index once in scrambled order: 0, 5, 10, 3, 8,
  // 1, and so on.
  for (std::uint64_t v = 0; v < 12; ++v) vars.push_back((v * 5) % 12);
  p.factors.push_back(factor(vars, 0.5, 12));
  Reduced r = reduced(p);
  Reference ref = reference(p);
  EXPECT_EQ(r.ancillas, ref.ancillas);
  EXPECT_EQ(r.ancillas, 258u);
  EXPECT_EQ(r.program.write(), ref.ising.program.write());
  // bit_cast compares bit patterns, so both sides must do the same floating-point operations in
  // the same order; even 0.0 against -0.0 would fail.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(r.offset), std::bit_cast<std::uint64_t>(ref.ising.offset));
}

// ------------------------------------------------------------ pieces

TEST(ReducePieces, AddTerm) {
  BinaryPolynomial p;
  // Adding 0.0 to an absent monomial inserts nothing; adding -0.0 leaves 1.5 as it is, and exact
  // cancellation erases the entry.
  reduce::add_term(p, {1, 2}, 0.0);
  EXPECT_TRUE(p.empty());
  reduce::add_term(p, {1, 2}, 1.5);
  reduce::add_term(p, {1, 2}, -0.0);
  EXPECT_EQ(p.at({1, 2}), 1.5);
  reduce::add_term(p, {1, 2}, -1.5);
  EXPECT_TRUE(p.empty());
  // NaN is not zero, so it is stored, and NaN + 1 stays NaN and is never erased.
  reduce::add_term(p, {}, kNaN);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(std::isnan(p.at({})));
  reduce::add_term(p, {}, 1.0);
  EXPECT_TRUE(std::isnan(p.at({})));
  // Order of monomials: a prefix before its extensions.
  BinaryPolynomial q;
  // Inserted out of order; iteration is lexicographic over the sorted indices.
  for (Monomial m : {Monomial{1}, Monomial{0, 2}, Monomial{0, 1, 2}, Monomial{}, Monomial{0, 1},
                     Monomial{0}})
    reduce::add_term(q, m, 1.0);
  std::vector<Monomial> order;
  for (const auto& [m, c] : q) order.push_back(m);
  EXPECT_EQ(order, (std::vector<Monomial>{{}, {0}, {0, 1}, {0, 1, 2}, {0, 2}, {1}}));
}

TEST(ReducePieces, MostFrequentPairPrefersTheLaterPairOnTies) {
  // (0, 1) and (0, 2) tie at 2 and the later (0, 2) wins; in the next case a higher count wins
  // whatever its position.
  EXPECT_EQ(reduce::most_frequent_pair({{{0, 1}, 2}, {{0, 2}, 2}, {{1, 2}, 1}}), (Pair{0, 2}));
  EXPECT_EQ(reduce::most_frequent_pair({{{0, 1}, 3}, {{0, 2}, 2}, {{5, 9}, 1}}), (Pair{0, 1}));
  EXPECT_EQ(reduce::most_frequent_pair({{{0, 1}, 1}, {{0, 2}, 1}, {{1, 2}, 1}}), (Pair{1, 2}));
  EXPECT_EQ(reduce::most_frequent_pair({{{4, 7}, 1}}), (Pair{4, 7}));
}

TEST(ReducePieces, TermWithoutPair) {
  EXPECT_EQ(reduce::term_without_pair({0, 2, 5, 7}, 2, 7), (Monomial{0, 5}));
  EXPECT_EQ(reduce::term_without_pair({2, 7}, 2, 7), (Monomial{}));
  // With neither variable present the term comes back unchanged.
  EXPECT_EQ(reduce::term_without_pair({1, 3}, 2, 7), (Monomial{1, 3}));
}

TEST(ReducePieces, ToIsing) {
  BinaryPolynomial p = {{{}, 2.0}, {{0}, 3.0}, {{0, 1}, -4.0}};
  // Checked by hand in the next comment: x = (1 + s)/2 and bias or factor weight h stands for
  // energy -h times the spins.
  auto r = reduce::to_ising(p, 2);
  ASSERT_TRUE(std::holds_alternative<reduce::Ising>(r));
  const auto& is = std::get<reduce::Ising>(r);
  // 2 + 3 x0 - 4 x0 x1 = 2 + 1.5 + 1.5 s0 - 1 - s0 - s1 - s0 s1
  EXPECT_EQ(is.offset, 2.5);
  EXPECT_EQ(is.program.write(),
            "qvp 1\nname reduced\nspins 2\nbias 0 -0.5\nbias 1 1\nfactor 1 0 1\n");

  // to_ising accepts at most quadratic monomials.
  auto cubic = reduce::to_ising({{{0, 1, 2}, 1.0}}, 3);
  ASSERT_TRUE(std::holds_alternative<ReduceError>(cubic));
  auto* over = std::get_if<ReduceError::DegreeOverLimit>(&std::get<ReduceError>(cubic).kind);
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->degree, 3u);
  EXPECT_EQ(over->limit, 2u);

  // A spin count of 2^32 and a NaN coefficient are both reported as RoundTrip, not NonFinite.
  auto wide = reduce::to_ising({{{0}, 1.0}}, std::uint64_t{1} << 32);
  ASSERT_TRUE(std::holds_alternative<ReduceError>(wide));
  EXPECT_TRUE(std::holds_alternative<ReduceError::RoundTrip>(std::get<ReduceError>(wide).kind));
  auto nan_coupling = reduce::to_ising({{{0, 1}, kNaN}}, 2);
  ASSERT_TRUE(std::holds_alternative<ReduceError>(nan_coupling));
  EXPECT_TRUE(
      std::holds_alternative<ReduceError::RoundTrip>(std::get<ReduceError>(nan_coupling).kind));
}

// ------------------------------------------------------------ random programs

qvp::Program random_program(quorvel::Pcg32& r, std::uint64_t n, int factors, int max_degree,
                            bool integral) {
  qvp::Program p;
  p.spins = n;
  auto weight = [&] {
    // Integral weights are -4 to 4, zero included; otherwise they are uniform in [-1.5, 1.5) since
    // next_f64 lies in [0, 1).
    if (integral) return static_cast<double>(static_cast<int>(r.next_u32() % 9) - 4);
    return (r.next_f64() - 0.5) * 3.0;
  };
  for (int k = 0; k < factors; ++k) {
    // The degree is 1 to min(max_degree, n).
    const std::uint64_t d = 1 + r.next_u32() % std::min<std::uint64_t>(max_degree, n);
    std::vector<std::uint64_t> all;
    for (std::uint64_t v = 0; v < n; ++v) all.push_back(v);
    // A Fisher–Yates shuffle, then the first d entries: distinct variables in random order.
    for (std::size_t a = all.size(); a > 1; --a) std::swap(all[a - 1], all[r.next_u32() % a]);
    all.resize(d);
    p.factors.push_back(factor(all, weight(), n));
    // About one factor in six is repeated in reversed order, half of those with the negated weight
    // so that they cancel exactly.
    if (r.next_u32() % 6 == 0) {  // the same term again, possibly cancelling it
      std::reverse(all.begin(), all.end());
      p.factors.push_back(factor(all, r.next_u32() % 2 ? -p.factors.back().weight : weight(), n));
    }
  }
  // Zero to three biases, on spins that may repeat.
  for (int k = r.next_u32() % 4; k > 0; --k) p.biases.push_back({r.next_u32() % n, weight()});
  return p;
}

TEST(Reduce, MatchesTheRebuildingReferenceExactly) {
  quorvel::Pcg32 r(41, 8);
  for (int rep = 0; rep < 300; ++rep) {
    const std::uint64_t n = 3 + r.next_u32() % 10;
    // n is 3 to 12, with 1 to 8 factors of degree at most 7; even reps use integral weights.
    qvp::Program p = random_program(r, n, 1 + r.next_u32() % 8, 7, rep % 2 == 0);
    Reduced got = reduced(p);
    Reference ref = reference(p);
    ASSERT_EQ(got.ancillas, ref.ancillas);
    // Penalty and offset must match the reference bit for bit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.penalty), std::bit_cast<std::uint64_t>(ref.penalty));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.offset),
              std::bit_cast<std::uint64_t>(ref.ising.offset));
    EXPECT_EQ(got.program.write(), ref.ising.program.write()) << p.write();
    EXPECT_EQ(got.input_spins, n);
    EXPECT_EQ(got.program.spins, n + got.ancillas);
  }
}

// Brute force over every state of a problem with at most 14 spins in all:
// with each ancilla set to the product of its pair the reduced energy plus the
// offset is the original energy; every inconsistent ancilla costs the penalty
// M, of which the substituted terms can give back at most M/2.
TEST(Reduce, BruteForceEnergiesAndPenalties) {
  quorvel::Pcg32 r(43, 5);
  int checked = 0;
  for (int rep = 0; rep < 400 && checked < 60; ++rep) {
    // Inputs have 3 to 8 spins; programs with more than 14 spins in all (2^14 states) or nothing
    // to reduce are skipped.
    const std::uint64_t n = 3 + r.next_u32() % 6;
    qvp::Program p = random_program(r, n, 1 + r.next_u32() % 4, 5, rep % 3 != 0);
    Reference ref = reference(p);
    if (n + ref.ancillas > 14 || ref.ancillas == 0) continue;
    ++checked;
    Reduced red = reduced(p);
    ASSERT_EQ(red.ancillas, ref.ancillas);
    const std::uint64_t total = n + red.ancillas;
    const double M = red.penalty;
    // The tolerance scales with M, since energies include terms of size M.
    const double tol = 1e-9 * M;
    std::vector<int> s(total);
    for (std::uint64_t x = 0; x < (std::uint64_t{1} << n); ++x) {
      for (std::uint64_t i = 0; i < n; ++i) s[i] = (x >> i) & 1 ? 1 : -1;
      const double original = program_energy(p, s);
      double best = kInf;
      for (std::uint64_t a = 0; a < (std::uint64_t{1} << red.ancillas); ++a) {
        int wrong = 0;
        for (std::uint64_t k = 0; k < red.ancillas; ++k) {
          s[n + k] = (a >> k) & 1 ? 1 : -1;
          // A pair may name an earlier ancilla; pair k only uses indices below n + k, so those
          // spins are already set for this a.
          const auto [i, j] = ref.pairs[k];
          const int product = s[i] == 1 && s[j] == 1 ? 1 : -1;  // x_y = x_i x_j
          wrong += s[n + k] != product;
        }
        const double e = program_energy(red.program, s) + red.offset;
        best = std::min(best, e);
        // Consistent ancillas reproduce the original energy; otherwise the excess is at least M
        // per wrong ancilla less M/2.
        if (wrong == 0) EXPECT_NEAR(e, original, tol);
        else EXPECT_GE(e - original, M * wrong - M / 2 - tol);
      }
      // Minimising over ancillas recovers the original energy.
      EXPECT_NEAR(best, original, tol);
    }
  }
  // At least 20 of the 400 draws must qualify.
  EXPECT_GE(checked, 20);
}

// ------------------------------------------------------------ refusals

TEST(Reduce, NonFiniteValuesAreRefused) {
  qvp::Program nan_bias;
  nan_bias.spins = 2;
  nan_bias.biases.push_back({0, kNaN});
  expect_refusal<ReduceError::NonFinite>(nan_bias, "NaN bias");

  qvp::Program inf_bias = nan_bias;
  inf_bias.biases[0].value = -kInf;
  expect_refusal<ReduceError::NonFinite>(inf_bias, "infinite bias");

  qvp::Program nan_with_cubic = nan_bias;
  nan_with_cubic.spins = 3;
  nan_with_cubic.factors.push_back(factor({0, 1, 2}, 1.0, 3));
  // A bad bias is refused even when a cubic also needs reducing.
  expect_refusal<ReduceError::NonFinite>(nan_with_cubic, "NaN bias with a cubic term");

  qvp::Program overflow;  // 2^3 * 1e308 overflows in the expansion
  overflow.spins = 3;
  overflow.factors.push_back(factor({0, 1, 2}, 1e308, 3));
  expect_refusal<ReduceError::NonFinite>(overflow, "expansion overflow");

  // M finite but 3M not: refused once a substitution needs 3M.
  qvp::Program three_m;
  three_m.spins = 4;
  // The bias gives coefficients kMax/12 and 2kMax/12, a sum of about kMax/4, so M is about kMax/2
  // and 3M is about 1.5 kMax, which overflows.
  three_m.biases.push_back({3, kMax / 12});
  three_m.factors.push_back(factor({0, 1, 2}, 1.0, 4));
  expect_refusal<ReduceError::NonFinite>(three_m, "3M overflow");
  // The same M without higher-order terms is never multiplied and is accepted.
  qvp::Program big_pairwise = three_m;
  big_pairwise.factors.clear();
  Reduced ok = reduced(big_pairwise);
  EXPECT_TRUE(std::isfinite(ok.penalty));
  EXPECT_EQ(ok.ancillas, 0u);

  // Each ancilla adds 3M/4 to the offset; with M near max/3.5 a few of them overflow it.
  qvp::Program offset;
  offset.spins = 19;
  // The sum is about 3kMax/21 = kMax/7, so M is about kMax/3.5; the six disjoint cubics need six
  // ancillas, and 6 · 3M/4 = 4.5M is about 1.29 kMax.
  offset.biases.push_back({18, kMax / 21});
  for (std::uint64_t k = 0; k < 6; ++k)
    offset.factors.push_back(factor({3 * k, 3 * k + 1, 3 * k + 2}, 1.0, 19));
  expect_refusal<ReduceError::NonFinite>(offset, "offset overflow");
}

TEST(Reduce, IndicesAtOrBeyondTheSpinCountAreRefused) {
  // A later `spins` line can lower the count below an index; ancillas would
  // then reuse that index.
  auto parsed = qvp::parse("qvp 1\nspins 5\nfactor 1 0 1 4\nspins 3\n");
  // Parsing accepts the later, lower count; only the reduction checks indices against it.
  ASSERT_TRUE(std::holds_alternative<qvp::Program>(parsed));
  auto r = reduce::to_pairwise(std::get<qvp::Program>(parsed));
  ASSERT_TRUE(std::holds_alternative<ReduceError>(r));
  auto* out = std::get_if<ReduceError::OutOfRange>(&std::get<ReduceError>(r).kind);
  ASSERT_NE(out, nullptr);
  // The error reports the offending index and the final spin count.
  EXPECT_EQ(out->index, 4u);
  EXPECT_EQ(out->spins, 3u);

  qvp::Program bias;
  bias.spins = 2;
  bias.biases.push_back({2, 1.0});
  expect_refusal<ReduceError::OutOfRange>(bias, "bias index");
}

TEST(Reduce, SpinCountBeyondU32IsARoundTripFailure) {
  qvp::Program p;
  p.spins = 0xFFFFFFFFull;
  // A cubic needs an ancilla at index 0xFFFFFFFF, making 2^32 spins, the same count to_ising
  // rejects above.
  p.factors.push_back(factor({0, 1, 2}, 1.0, p.spins));
  expect_refusal<ReduceError::RoundTrip>(p, "ancilla past the last index");
  p.factors[0] = factor({0, 1}, 1.0, p.spins);
  // A pairwise factor needs no ancilla, so the count stays within range.
  Reduced r = reduced(p);
  EXPECT_EQ(r.program.spins, 0xFFFFFFFFull);
}

TEST(Reduce, ErrorDebugForms) {
  EXPECT_EQ((ReduceError{ReduceError::DegreeOverLimit{21, 20}}.debug()),
            "DegreeOverLimit { degree: 21, limit: 20 }");
  EXPECT_EQ(ReduceError{ReduceError::RoundTrip{}}.debug(), "RoundTrip");
  EXPECT_EQ(ReduceError{ReduceError::NonFinite{}}.debug(), "NonFinite");
  EXPECT_EQ((ReduceError{ReduceError::OutOfRange{4, 3}}.debug()), "OutOfRange { index: 4, spins: 3 }");
}

TEST(Reduce, ReducedProgramConvertsToAGraph) {
  quorvel::Pcg32 r(47, 2);
  qvp::Program p = random_program(r, 10, 12, 6, false);
  Reduced red = reduced(p);
  auto g = red.program.to_graph();
  ASSERT_TRUE(std::holds_alternative<quorvel::graph::Graph>(g));
  // Ancillas continue the input numbering, so the graph has one node per input spin and ancilla.
  EXPECT_EQ(std::get<quorvel::graph::Graph>(g).n, 10 + red.ancillas);
}

}  // namespace
