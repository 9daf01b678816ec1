// The Hubo handle: energies and flip deltas against direct evaluation and
// enumeration, agreement with a Sim's energy, the pending-term rules and their
// messages, the spin array checks and the empty results of a null handle.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hubo/hubo.h"
#include "hubo/support.h"
#include "quorvel.h"
#include "rng/rng.h"

using namespace qvtest;

namespace {

// Tests the Hubo handle through its C exports and, where storage matters, through its Hubo fields
// directly. Energies and single-flip deltas are checked against poly_energy over every state of
// small models, and term storage, incidence and arity counts are read back after qv_hubo_term.
// Call sequences of qv_hubo_var, qv_hubo_add, qv_hubo_term and qv_hubo_vars_clear are replayed
// against their return codes, error text, pending count and term count. Later tests cover setting
// and reading spins, conversion from a Sim with bit-equal energies, the empty values for a null
// handle and the truncating copy of the error text.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares bit patterns, so 0.0 and -0.0 count as different where == would call them equal.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(HuboEnergy, MatchesDirectEvaluationOverEveryState) {
  struct Case {
    std::uint32_t n, arity, count;
  };
  // From one spin with three 1-body terms up to 5-body terms; n is at most 10, so at most 1024
  // states are visited per case.
  const std::vector<Case> cases = {{1, 1, 3}, {5, 2, 8}, {8, 3, 20}, {9, 4, 25}, {10, 5, 12}};
  quorvel::Pcg32 rng(11, 3);
  for (const Case& c : cases) {
    // Integer weights: every sum is exact, so energies and deltas must agree exactly.
    const std::vector<Term> terms = random_terms(rng, c.n, c.arity, c.count, true);
    QvHubo* h = make_hubo(c.n, terms);
    ASSERT_EQ(qv_hubo_terms(h), c.count);
    // Each state k is loaded and its energy checked, then every spin is flipped and restored in
    // the local copy only, so the handle holds state k while each delta is asked for.
    for (std::uint64_t k = 0; k < (std::uint64_t{1} << c.n); ++k) {
      std::vector<std::int8_t> s = state_of(k, c.n);
      ASSERT_EQ(qv_hubo_set_spins(h, s.data(), c.n), 1u);
      const double e = poly_energy(terms, s);
      ASSERT_EQ(qv_hubo_energy(h), e) << "n " << c.n << " state " << k;
      for (std::uint32_t i = 0; i < c.n; ++i) {
        s[i] = static_cast<std::int8_t>(-s[i]);
        // The delta must equal the exact energy change of flipping spin i.
        ASSERT_EQ(qv_hubo_delta(h, i), poly_energy(terms, s) - e) << "spin " << i;
        s[i] = static_cast<std::int8_t>(-s[i]);
      }
    }
    qv_hubo_free(h);
  }
}

TEST(HuboEnergy, RealWeightsAgreeWithDirectEvaluation) {
  quorvel::Pcg32 rng(5, 9);
  const std::uint32_t n = 12;
  const std::vector<Term> terms = random_terms(rng, n, 3, 40, false);
  QvHubo* h = make_hubo(n, terms);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<std::int8_t> s = quorvel::rng::random_spins(rng, n);
    ASSERT_EQ(qv_hubo_set_spins(h, s.data(), n), 1u);
    const double e = poly_energy(terms, s);
    // Real weights round, so the comparison allows 1e-12.
    EXPECT_NEAR(qv_hubo_energy(h), e, 1e-12);
    for (std::uint32_t i = 0; i < n; ++i) {
      s[i] = static_cast<std::int8_t>(-s[i]);
      EXPECT_NEAR(qv_hubo_delta(h, i), poly_energy(terms, s) - e, 1e-12);
      s[i] = static_cast<std::int8_t>(-s[i]);
    }
  }
  qv_hubo_free(h);
}

TEST(HuboEnergy, WorkedExampleAndEmptyHandle) {
  QvHubo* h = qv_hubo_new(3);
  ASSERT_NE(h, nullptr);
  // A new handle has all spins +1 and energy -0.0, the empty sum; same_bits tells it from +0.0.
  EXPECT_TRUE(same_bits(qv_hubo_energy(h), -0.0));
  // p is read again after qv_hubo_set_spins and must show the new spins, so it points at the
  // handle's live spin array.
  const std::int8_t* p = qv_hubo_spins(h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<std::int8_t>(p, p + 3), (std::vector<std::int8_t>{1, 1, 1}));
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(qv_hubo_delta(h, i), 0.0);
  EXPECT_EQ(qv_hubo_max_arity(h), 0u);
  EXPECT_EQ(qv_hubo_joules_q7(h), 0.0);

  // E = -2 * s0*s1*s2 = -2 with all spins +1; flipping spin 1 gives +2, hence delta 4, and from
  // the flipped state the delta is -4.
  ASSERT_EQ(qv_hubo_term(h, 3, 2.0, 0, 1, 2, 0), 1u);
  EXPECT_EQ(qv_hubo_energy(h), -2.0);
  EXPECT_EQ(qv_hubo_delta(h, 1), 4.0);
  const std::int8_t flipped[3] = {1, -1, 1};
  ASSERT_EQ(qv_hubo_set_spins(h, flipped, 3), 1u);
  EXPECT_EQ(qv_hubo_energy(h), 2.0);
  EXPECT_EQ(qv_hubo_delta(h, 1), -4.0);
  EXPECT_EQ(std::vector<std::int8_t>(p, p + 3), (std::vector<std::int8_t>{1, -1, 1}));
  // Index 3 is out of range for three spins and gives NaN.
  EXPECT_TRUE(std::isnan(qv_hubo_delta(h, 3)));
  qv_hubo_free(h);
  // A model of zero spins is refused with null.
  EXPECT_EQ(qv_hubo_new(0), nullptr);
}

TEST(HuboTerms, StoredSortedWithIncidenceAndArityCounts) {
  QvHubo* h = qv_hubo_new(6);
  ASSERT_EQ(qv_hubo_term(h, 3, 1.0, 2, 0, 1, 0), 1u);
  // Arity 4 on spins 5, 3, 1 and 0; the stored term lists them sorted.
  ASSERT_EQ(qv_hubo_term(h, 4, -0.5, 5, 3, 1, 0), 1u);
  ASSERT_EQ(qv_hubo_term(h, 1, 0.25, 4, 0, 0, 0), 1u);
  ASSERT_EQ(qv_hubo_term(h, 3, 1.5, 2, 0, 1, 0), 1u);  // same variables: a second term
  const quorvel::hubo::Hubo& x = *h;
  ASSERT_EQ(x.terms.size(), 4u);
  EXPECT_EQ(x.terms[0].variables, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(x.terms[1].variables, (std::vector<std::uint32_t>{0, 1, 3, 5}));
  // Each incidence list holds term indices in insertion order, e.g. spin 0 is in terms 0, 1 and 3.
  EXPECT_EQ(x.incidence[0], (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_EQ(x.incidence[4], (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(x.incidence[5], (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(qv_hubo_max_arity(h), 4u);
  // Each term counts its arity minus two, with arity 1 counting 0: 1 + 2 + 0 + 1 for arities 3, 4,
  // 1 and 3.
  EXPECT_EQ(qv_hubo_ancillas_avoided(h), 1u + 2u + 0u + 1u);
  // All +1: E = -(1 - 0.5 + 0.25 + 1.5).
  EXPECT_EQ(qv_hubo_energy(h), -2.25);
  qv_hubo_free(h);
}

// One step of a call sequence and what it must return.
struct Step {
  // The export to call on the handle.
  std::function<std::uint32_t(QvHubo*)> call;
  // Its expected return, 1 for success and 0 for refusal.
  std::uint32_t result;
};

struct MessageCase {
  const char* what;
  // Run in order on a fresh four-spin handle.
  std::vector<Step> steps;
  std::string error;  // after the last step
  // Pending variable count after the last step.
  std::uint32_t pending;
  // Stored term count after the last step.
  std::uint32_t terms;
};

Step var(std::uint32_t v, std::uint32_t r) {
  return {[v](QvHubo* h) { return qv_hubo_var(h, v); }, r};
}
Step add(double w, std::uint32_t r) {
  return {[w](QvHubo* h) { return qv_hubo_add(h, w); }, r};
}
Step term(std::uint32_t arity, double w, std::uint32_t a, std::uint32_t b, std::uint32_t c,
          std::uint32_t d, std::uint32_t r) {
  return {[=](QvHubo* h) { return qv_hubo_term(h, arity, w, a, b, c, d); }, r};
}
// Clearing is expected to return 1 even when an error text is set.
Step clear() {
  return {[](QvHubo* h) { return qv_hubo_vars_clear(h); }, 1};
}

TEST(HuboPending, CallSequencesGiveTheirResultsAndMessages) {
  // The handle's own text for a repeat, which differs from FactorError's display for
  // RepeatedVariable.
  const std::string repeat1 =
      "variable 1 is already in this term; s*s = 1, so a repeat would change its order";
  // The cases show that a refused var keeps the earlier pending variables, a repeat is not added
  // twice, a success empties the error text while clear keeps it, add stores and empties the
  // pending list and also empties it on a non-finite weight, a successful term discards earlier
  // pending variables while a bad arity keeps them, and unused trailing term arguments are
  // ignored.
  const std::vector<MessageCase> cases = {
      {"one accepted variable", {var(2, 1)}, "", 1, 0},
      {"out of range", {var(4, 0)}, "no variable 4; 4 declared", 0, 0},
      {"repeat keeps one entry", {var(1, 1), var(1, 0)}, repeat1, 1, 0},
      {"success empties the text", {var(1, 1), var(1, 0), var(2, 1)}, "", 2, 0},
      {"add after a failed var adds the accepted ones",
       {var(0, 1), var(9, 0), var(3, 1), add(1.5, 1)}, "", 0, 1},
      {"add with nothing pending", {add(1.0, 0)}, "a factor needs at least one variable", 0, 0},
      {"add with a non-finite weight empties the list",
       {var(0, 1), add(kInf, 0)}, "a factor's weight must be finite", 0, 0},
      {"NaN weight", {var(0, 1), var(1, 1), add(kNaN, 0)}, "a factor's weight must be finite", 0,
       0},
      {"clear keeps the error text", {var(7, 0), var(0, 1), var(5, 0), clear()},
       "no variable 5; 4 declared", 0, 0},
      {"arity 5 keeps earlier pending variables",
       {var(0, 1), var(1, 1), term(5, 1.0, 0, 1, 2, 3, 0)},
       "this form takes one to four variables, not 5", 2, 0},
      {"arity 0", {term(0, 1.0, 0, 1, 2, 3, 0)}, "this form takes one to four variables, not 0", 0,
       0},
      {"arity 2 discards earlier pending variables",
       {var(3, 1), term(2, 1.0, 0, 1, 2, 3, 1)}, "", 0, 1},
      {"a repeat inside a term", {term(3, 1.0, 0, 1, 1, 0, 0)}, repeat1, 0, 0},
      {"an out-of-range variable inside a term", {term(2, 1.0, 3, 8, 0, 0, 0)},
       "no variable 8; 4 declared", 0, 0},
      {"term with a non-finite weight", {term(4, -kInf, 0, 1, 2, 3, 0)},
       "a factor's weight must be finite", 0, 0},
      {"zero weight is a term", {term(1, 0.0, 2, 0, 0, 0, 1)}, "", 0, 1},
  };
  // A fresh handle per case, so nothing carries over between sequences.
  for (const MessageCase& c : cases) {
    QvHubo* h = qv_hubo_new(4);
    for (std::size_t k = 0; k < c.steps.size(); ++k)
      EXPECT_EQ(c.steps[k].call(h), c.steps[k].result) << c.what << ", step " << k;
    EXPECT_EQ(hubo_error(h), c.error) << c.what;
    EXPECT_EQ(qv_hubo_vars(h), c.pending) << c.what;
    EXPECT_EQ(qv_hubo_terms(h), c.terms) << c.what;
    qv_hubo_free(h);
  }
}

TEST(HuboPending, AddTakesTheVariablesInAnyOrder) {
  QvHubo* h = qv_hubo_new(5);
  // Pending variables given in any order become one term stored sorted.
  for (std::uint32_t v : {4u, 0u, 2u}) ASSERT_EQ(qv_hubo_var(h, v), 1u);
  ASSERT_EQ(qv_hubo_add(h, 3.0), 1u);
  const quorvel::hubo::Hubo& x = *h;
  EXPECT_EQ(x.terms[0].variables, (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(x.terms[0].weight, 3.0);
  qv_hubo_free(h);
}

TEST(HuboSpins, SetAndReadCheckTheArray) {
  struct Case {
    const char* what;
    std::vector<std::int8_t> src;
    bool null_src;
    std::uint32_t len;
    std::string error;  // empty when accepted
  };
  // The first value outside -1 and +1 is reported with its position and value; a wrong length or a
  // null array gives the length message, the null case quoting the offered length 4.
  const std::vector<Case> cases = {
      {"accepted", {-1, 1, -1, -1}, false, 4, ""},
      {"zero at position 2", {1, -1, 0, 1}, false, 4, "spin 2 is 0, and a spin is -1 or +1"},
      {"the first bad position", {1, 5, -3, 1}, false, 4, "spin 1 is 5, and a spin is -1 or +1"},
      {"negative value", {1, 1, 1, -128}, false, 4, "spin 3 is -128, and a spin is -1 or +1"},
      {"short", {1, 1, 1}, false, 3, "this model has 4 spins; 3 were offered"},
      {"long", {1, 1, 1, 1, 1}, false, 5, "this model has 4 spins; 5 were offered"},
      {"null", {}, true, 4, "this model has 4 spins; 4 were offered"},
  };
  for (const Case& c : cases) {
    QvHubo* h = qv_hubo_new(4);
    ASSERT_EQ(qv_hubo_term(h, 2, 1.0, 0, 3, 0, 0), 1u);
    qv_hubo_var(h, 9);  // leaves an error text that a success must empty
    const std::vector<std::int8_t> before = hubo_spins(h);
    const std::uint32_t r = qv_hubo_set_spins(h, c.null_src ? nullptr : c.src.data(), c.len);
    EXPECT_EQ(r, c.error.empty() ? 1u : 0u) << c.what;
    EXPECT_EQ(hubo_error(h), c.error) << c.what;
    // A refused array leaves the earlier spins in place.
    EXPECT_EQ(hubo_spins(h), c.error.empty() ? c.src : before) << c.what;
    qv_hubo_free(h);
  }
}

TEST(HuboSpins, ReadNeedsTheExactLength) {
  QvHubo* h = qv_hubo_new(3);
  const std::int8_t s[3] = {-1, 1, -1};
  ASSERT_EQ(qv_hubo_set_spins(h, s, 3), 1u);
  std::int8_t out[4] = {7, 7, 7, 7};
  // Any length other than the model's, or a null buffer, is refused and nothing is written.
  EXPECT_EQ(qv_hubo_read(h, out, 2), 0u);
  EXPECT_EQ(qv_hubo_read(h, out, 4), 0u);
  EXPECT_EQ(qv_hubo_read(h, nullptr, 3), 0u);
  EXPECT_EQ(out[0], 7);
  // A successful read copies exactly three spins and leaves out[3] alone.
  EXPECT_EQ(qv_hubo_read(h, out, 3), 1u);
  EXPECT_EQ(std::vector<std::int8_t>(out, out + 4), (std::vector<std::int8_t>{-1, 1, -1, 7}));
  EXPECT_EQ(hubo_error(h), "");  // the read exports never write a message
  qv_hubo_free(h);
}

// A Sim built from random fields and couplings, some of them exactly zero.
QvSim* random_sim(quorvel::Pcg32& rng, std::uint32_t n, std::uint32_t edges) {
  QvBuilder* b = qv_builder_new(n);
  for (std::uint32_t i = 0; i < n; ++i)
    if (rng.next_u32() % 3 != 0) qv_builder_bias(b, i, 2.0 * rng.next_f64() - 1.0);
  for (std::uint32_t e = 0; e < edges; ++e) {
    const std::uint32_t i = rng.next_u32() % n, j = rng.next_u32() % n;
    // Self pairs are skipped, one in five couplings is exactly 0.0 and the rest lie in [-0.5,
    // 0.5); a pair may be drawn more than once.
    if (i != j) qv_builder_couple(b, i, j, rng.next_u32() % 5 == 0 ? 0.0 : rng.next_f64() - 0.5);
  }
  return qv_builder_build(b, 1.0, rng.next_u32());
}

TEST(HuboFromSim, EnergiesEqualTheSimsBitForBit) {
  quorvel::Pcg32 rng(21, 4);
  for (std::uint32_t n : {2u, 7u, 30u, 200u}) {
    QvSim* sim = random_sim(rng, n, 3 * n);
    // The conversion copies the Sim's spins as well as its terms.
    QvHubo* h = qv_hubo_from_sim(sim);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qv_hubo_len(h), n);
    const std::int8_t* ss = qv_spins(sim);
    EXPECT_EQ(hubo_spins(h), std::vector<std::int8_t>(ss, ss + n));
    for (int trial = 0; trial < 20; ++trial) {
      const std::vector<std::int8_t> s = quorvel::rng::random_spins(rng, n);
      ASSERT_EQ(qv_set_spins(sim, s.data(), n), 1u);
      ASSERT_EQ(qv_hubo_set_spins(h, s.data(), n), 1u);
      const double e = qv_energy(sim);
      // A nonzero energy makes sure the comparison exercises actual terms.
      ASSERT_NE(e, 0.0);
      // Equality is bitwise, so the handle's rounding must match the Sim's exactly.
      EXPECT_TRUE(same_bits(qv_hubo_energy(h), e)) << qv_hubo_energy(h) << " vs " << e;
    }
    qv_hubo_free(h);
    qv_free(sim);
  }
}

TEST(HuboFromSim, ZeroFieldGivesNoTermAndZeroCouplingATerm) {
  QvBuilder* b = qv_builder_new(3);
  // Only spin 2 gets a field; spins 0 and 1 have none and so no 1-body term.
  qv_builder_bias(b, 2, 0.5);
  qv_builder_couple(b, 0, 1, 0.0);
  QvSim* sim = qv_builder_build(b, 1.0, 3);
  QvHubo* h = qv_hubo_from_sim(sim);
  ASSERT_NE(h, nullptr);
  const quorvel::hubo::Hubo& x = *h;
  // The zero coupling still becomes a term with weight +0.0, stored before the field term.
  ASSERT_EQ(x.terms.size(), 2u);
  EXPECT_EQ(x.terms[0].variables, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(same_bits(x.terms[0].weight, 0.0));
  EXPECT_EQ(x.terms[1].variables, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(x.terms[1].weight, 0.5);
  qv_hubo_free(h);
  qv_free(sim);
}

TEST(HuboFromSim, NonFiniteFieldOrCouplingGivesNull) {
  struct Case {
    const char* what;
    bool field;
  };
  for (const Case& c : {Case{"field", true}, Case{"coupling", false}}) {
    QvBuilder* b = qv_builder_new(2);
    // Two finite values whose sum overflows: only a sum can make an infinity.
    for (int k = 0; k < 2; ++k) {
      if (c.field)
        qv_builder_bias(b, 1, 1.5e308);
      else
        qv_builder_couple(b, 0, 1, 1.5e308);
    }
    // The builder accepts the overflowed value; only the conversion refuses it.
    QvSim* sim = qv_builder_build(b, 1.0, 1);
    ASSERT_NE(sim, nullptr) << c.what;
    // A non-finite field or coupling makes the conversion return null.
    EXPECT_EQ(qv_hubo_from_sim(sim), nullptr) << c.what;
    qv_free(sim);
  }
  EXPECT_EQ(qv_hubo_from_sim(nullptr), nullptr);
}

TEST(HuboNull, EveryExportGivesItsEmptyValue) {
  QvHubo* h = nullptr;
  std::int8_t s[1] = {1};
  std::uint8_t text[4];
  // Energy-valued exports give NaN, while counts, flags and pointers give 0 or null.
  EXPECT_EQ(qv_hubo_var(h, 0), 0u);
  EXPECT_EQ(qv_hubo_vars(h), 0u);
  EXPECT_EQ(qv_hubo_vars_clear(h), 0u);
  EXPECT_EQ(qv_hubo_add(h, 1.0), 0u);
  EXPECT_EQ(qv_hubo_term(h, 1, 1.0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(qv_hubo_terms(h), 0u);
  EXPECT_EQ(qv_hubo_len(h), 0u);
  EXPECT_EQ(qv_hubo_max_arity(h), 0u);
  EXPECT_EQ(qv_hubo_ancillas_avoided(h), 0u);
  EXPECT_TRUE(std::isnan(qv_hubo_energy(h)));
  EXPECT_TRUE(std::isnan(qv_hubo_delta(h, 0)));
  EXPECT_EQ(qv_hubo_spins(h), nullptr);
  EXPECT_EQ(qv_hubo_read(h, s, 1), 0u);
  EXPECT_EQ(qv_hubo_set_spins(h, s, 1), 0u);
  EXPECT_TRUE(std::isnan(qv_hubo_joules_q7(h)));
  EXPECT_EQ(qv_hubo_error(h, text, 4), 0u);
  EXPECT_TRUE(std::isnan(qv_hubo_anneal(h, 0, 0, 0, 0, 0)));
  EXPECT_EQ(qv_hubo_proposals(h), 0u);
  EXPECT_EQ(qv_hubo_accepted(h), 0u);
  // Freeing a null handle is accepted.
  qv_hubo_free(h);
}

TEST(HuboError, CopyOutTruncatesWithoutTerminator) {
  QvHubo* h = qv_hubo_new(2);
  qv_hubo_var(h, 12);
  const std::string full = "no variable 12; 2 declared";
  // A null buffer with capacity 0 returns the full text length, 26 bytes here.
  EXPECT_EQ(qv_hubo_error(h, nullptr, 0), full.size());
  std::uint8_t buf[8];
  std::memset(buf, '#', sizeof buf);
  // With capacity 5 exactly five bytes are written and no terminator, so buf[5] keeps its '#'.
  EXPECT_EQ(qv_hubo_error(h, buf, 5), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), full.substr(0, 5) + "#");
  qv_hubo_free(h);
}

}  // namespace
