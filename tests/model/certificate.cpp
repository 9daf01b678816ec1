// The model certificate: refusals, a passing chain on a small compiled model,
// the exact comparison up to 20 spins and not beyond, reproducibility, the
// finding texts, and a certificate that outlives a recompile.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/support.h"
#include "quorvel.h"

namespace {

// Passed as beta in the refusal cases below, next to zero, negative and NaN; each of these must be
// refused.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// k binary variables (two one-hot spins each) with a term on each and one
// between neighbours: a compiled problem of 2k spins.
QvModel* chain_model(std::uint32_t k) {
  QvModel* m = qv_model_new();
  for (std::uint32_t v = 0; v < k; ++v) qv_model_binary(m);
  for (std::uint32_t v = 0; v < k; ++v) {
    // Unary weights cycle through 0.3, 0.4 and 0.5 by v % 3, each on value 1 of its variable.
    qv_model_objective_term(m, 0, 0.3 + 0.1 * (v % 3), v, 1);
    // Neighbour weights alternate: 0.6 for even v and -0.8 for odd v. The last variable has no
    // right neighbour, so k = 3 gives the pairs (0,1) at 0.6 and (1,2) at -0.8.
    if (v + 1 < k) qv_model_objective_pair(m, 0, v % 2 ? -0.8 : 0.6, v, 1, v + 1, 1);
  }
  return m;
}

// Holds every certificate reading plus its finding texts, so expect_same can compare two
// certificates whole.
struct Snapshot {
  double beta, ess, tau, tv, floor;
  std::uint32_t findings;
  std::vector<std::string> texts;
};

// A two-call copy-out. A null buffer of capacity zero returns the full length, then a buffer of
// exactly that size receives the text. A length of zero gives an empty string.
std::string finding(QvModel* m, std::uint32_t i) {
  const std::uint64_t len = qv_model_cert_finding(m, i, nullptr, 0);
  std::string s(len, '\0');
  qv_model_cert_finding(m, i, reinterpret_cast<std::uint8_t*>(s.data()),
                        static_cast<std::uint32_t>(len));
  return s;
}

// The findings count is read first and bounds how many texts are fetched, so texts.size() always
// equals findings.
Snapshot snapshot(QvModel* m) {
  Snapshot s{qv_model_cert_beta(m), qv_model_cert_ess(m),  qv_model_cert_tau(m),
             qv_model_cert_tv(m),   qv_model_cert_floor(m), qv_model_cert_findings(m), {}};
  for (std::uint32_t i = 0; i < s.findings; ++i) s.texts.push_back(finding(m, i));
  return s;
}

// NaN-aware equality of two readings.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The findings count is not compared on its own; equal texts vectors already imply equal counts,
// since snapshot fetches one text per finding.
void expect_same(const Snapshot& a, const Snapshot& b) {
  EXPECT_TRUE(same(a.beta, b.beta));
  EXPECT_TRUE(same(a.ess, b.ess));
  EXPECT_TRUE(same(a.tau, b.tau));
  EXPECT_TRUE(same(a.tv, b.tv));
  EXPECT_TRUE(same(a.floor, b.floor));
  EXPECT_EQ(a.texts, b.texts);
}

// The state of a slot with no certificate: all five readings NaN, no findings, and length zero for
// finding 0. It is also applied to a null handle.
void expect_empty(QvModel* m) {
  EXPECT_TRUE(std::isnan(qv_model_cert_beta(m)));
  EXPECT_TRUE(std::isnan(qv_model_cert_ess(m)));
  EXPECT_TRUE(std::isnan(qv_model_cert_tau(m)));
  EXPECT_TRUE(std::isnan(qv_model_cert_tv(m)));
  EXPECT_TRUE(std::isnan(qv_model_cert_floor(m)));
  EXPECT_EQ(qv_model_cert_findings(m), 0u);
  EXPECT_EQ(qv_model_cert_finding(m, 0, nullptr, 0), 0u);
}

TEST(ModelCertificate, RefusalsLeaveTheSlotAsItWas) {
  QvModel* m = chain_model(2);
  // Certifying before any compile is refused and leaves the slot empty.
  EXPECT_EQ(qv_model_certify(m, 1.0, 100, 1), 0u);  // not compiled
  expect_empty(m);
  ASSERT_EQ(qv_model_compile(m), 4u);
  struct Case {
    const char* what;
    double beta;
    std::uint32_t draws;
  };
  // Fifteen draws are refused here, while the finding-text test accepts sixteen. Beta must be
  // finite and positive, and draws nonzero.
  const std::vector<Case> cases = {
      {"15 draws", 1.0, 15}, {"zero beta", 0.0, 100},     {"negative beta", -1.0, 100},
      {"NaN beta", kNaN, 100}, {"infinite beta", kInf, 100}, {"zero draws", 1.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv_model_certify(m, c.beta, c.draws, 1), 0u) << c.what;
    expect_empty(m);
  }
  // A valid call fills the slot, so the second pass can check that each refusal keeps an existing
  // certificate rather than clearing it.
  ASSERT_EQ(qv_model_certify(m, 0.7, 400, 1), 1u);
  const Snapshot kept = snapshot(m);
  for (const Case& c : cases) {
    EXPECT_EQ(qv_model_certify(m, c.beta, c.draws, 1), 0u) << c.what;
    expect_same(snapshot(m), kept);
  }
  qv_model_free(m);
  EXPECT_EQ(qv_model_certify(nullptr, 1.0, 100, 1), 0u);
  expect_empty(nullptr);
}

TEST(ModelCertificate, ChainOnASmallModelPassesWithTheExactComparison) {
  for (double beta : {0.3, 0.8}) {
    QvModel* m = chain_model(3);
    ASSERT_EQ(qv_model_compile(m), 6u);
    ASSERT_EQ(qv_model_certify(m, beta, 8000, 2), 1u);
    const Snapshot s = snapshot(m);
    EXPECT_EQ(s.findings, 0u) << "beta " << beta << ": " << (s.texts.empty() ? "" : s.texts[0]);
    EXPECT_GE(s.tv, 0.0);
    // The measured total-variation distance must lie within the floor the certificate reports, and
    // that floor must be below 1.
    EXPECT_LE(s.tv, s.floor);
    EXPECT_LT(s.floor, 1.0);
    // The beta reading may differ from the requested beta by up to 0.15.
    EXPECT_NEAR(s.beta, beta, 0.15);
    EXPECT_GT(s.ess, 50.0);
    qv_model_free(m);
  }
}

TEST(ModelCertificate, ExactComparisonOnlyUpToTwentySpins) {
  for (std::uint32_t k : {20u, 21u}) {
    // Ten binaries give 20 spins; the k == 21 case adds one more below.
    QvModel* m = chain_model(10);
    // A binary-encoded variable in no term adds one spin.
    if (k == 21) qv_model_integer_as(m, 0, 1, 1);
    ASSERT_EQ(qv_model_compile(m), k);
    ASSERT_EQ(qv_model_certify(m, 0.5, 64, 1), 1u);
    // Past 20 spins the exact comparison is skipped and tv and floor read NaN, while beta is still
    // reported.
    EXPECT_EQ(std::isnan(qv_model_cert_tv(m)), k > 20) << k << " spins";
    EXPECT_EQ(std::isnan(qv_model_cert_floor(m)), k > 20) << k << " spins";
    EXPECT_FALSE(std::isnan(qv_model_cert_beta(m)));
    qv_model_free(m);
  }
}

TEST(ModelCertificate, SameArgumentsGiveTheSameCertificateAndThinZeroIsOne) {
  QvModel* m = chain_model(3);
  ASSERT_EQ(qv_model_compile(m), 6u);
  // Runs thin 0, then thin 1, then thin 0 again, and all three must match. The result therefore
  // depends only on the arguments, and thin 0 acts as 1.
  ASSERT_EQ(qv_model_certify(m, 0.6, 300, 0), 1u);
  const Snapshot first = snapshot(m);
  ASSERT_EQ(qv_model_certify(m, 0.6, 300, 1), 1u);
  expect_same(snapshot(m), first);
  ASSERT_EQ(qv_model_certify(m, 0.6, 300, 0), 1u);
  expect_same(snapshot(m), first);
  // Thinning changes the draws, so the certificate too.
  ASSERT_EQ(qv_model_certify(m, 0.6, 300, 3), 1u);
  // Only tau is compared, and thinning by 3 must change it.
  EXPECT_NE(qv_model_cert_tau(m), first.tau);
  qv_model_free(m);
}

TEST(ModelCertificate, FindingTextsFollowTheCopyOutRule) {
  QvModel* m = chain_model(2);
  ASSERT_EQ(qv_model_compile(m), 4u);
  // Sixteen draws are too few to judge: the certificate says so.
  ASSERT_EQ(qv_model_certify(m, 1.0, 16, 0), 1u);
  const std::uint32_t k = qv_model_cert_findings(m);
  ASSERT_GT(k, 0u);
  for (std::uint32_t i = 0; i < k; ++i) {
    const std::string full = finding(m, i);
    EXPECT_FALSE(full.empty());
    EXPECT_EQ(qv_model_cert_finding(m, i, nullptr, 0), full.size());
    std::string part(4, '#');
    // A capacity of 3 writes exactly three bytes and returns 3, leaving the fourth '#' untouched.
    EXPECT_EQ(qv_model_cert_finding(m, i, reinterpret_cast<std::uint8_t*>(part.data()), 3), 3u);
    EXPECT_EQ(part, full.substr(0, 3) + "#");
  }
  // Index k is one past the last finding and reads as length zero.
  EXPECT_EQ(qv_model_cert_finding(m, k, nullptr, 0), 0u);
  qv_model_free(m);
}

TEST(ModelCertificate, KeptAcrossARecompile) {
  QvModel* m = chain_model(2);
  ASSERT_EQ(qv_model_compile(m), 4u);
  ASSERT_EQ(qv_model_certify(m, 0.9, 200, 1), 1u);
  const Snapshot before = snapshot(m);
  // Adding a variable and recompiling to 6 spins, then solving, must each leave the certificate as
  // it was.
  qv_model_binary(m);
  ASSERT_EQ(qv_model_compile(m), 6u);
  expect_same(snapshot(m), before);
  ASSERT_EQ(qv_model_solve(m, 1), 1u);
  expect_same(snapshot(m), before);
  qv_model_free(m);
}

}  // namespace
