/*
 * Checks the three spin encodings of a multi-valued variable against codeword definitions written
 * out here. Every block pattern is decoded and compared with meaning(), every valid value is
 * encoded and read back, and the validity penalty's energy is measured over every pattern. Next
 * come the model's literal, objective and row forms: a literal's form must act as an indicator
 * over valid codewords, and refusals must arrive in a fixed order with fixed messages. layouts_of
 * packs variables back to back, and the literal-form tests use it to lay out their blocks.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>

#include "encode/encode.h"
#include "graph/graph.h"
#include "model/model.h"

using namespace quorvel;
using encode::Encoding;
using encode::VarLayout;

namespace {

// The three encodings that every exhaustive loop walks through.
constexpr Encoding kAll[] = {Encoding::OneHot, Encoding::Binary, Encoding::DomainWall};

// What a block means, worked out from the codeword definitions alone.
std::optional<std::uint64_t> meaning(Encoding e, std::uint64_t k, const std::vector<int>& up) {
  const std::size_t w = up.size();
  switch (e) {
    // Valid only with exactly one spin up; the value is that spin's position.
    case Encoding::OneHot: {
      int count = 0;
      std::uint64_t at = 0;
      for (std::size_t j = 0; j < w; ++j)
        if (up[j]) {
          ++count;
          at = j;
        }
      if (count == 1) return at;
      return std::nullopt;
    }
    // Bit j of the value is spin j. With k = 5 and w = 3, pattern 6 is a spare codeword and means
    // nothing.
    case Encoding::Binary: {
      std::uint64_t v = 0;
      for (std::size_t j = 0; j < w; ++j) v += up[j] ? (std::uint64_t{1} << j) : 0;
      if (v < k) return v;
      return std::nullopt;
    }
    // The value is the count of leading up spins, so w spins give values 0..w. Any up spin after
    // the first down one breaks the wall; for example, [up, down, up] is invalid.
    case Encoding::DomainWall: {
      // +1 ... +1 -1 ... -1
      std::size_t v = 0;
      while (v < w && up[v]) ++v;
      for (std::size_t j = v; j < w; ++j)
        if (up[j]) return std::nullopt;
      return v;
    }
  }
  // Reached only for a value outside the three enumerators.
  return std::nullopt;
}

TEST(Encode, WidthsAndDisplayNames) {
  struct Case {
    Encoding e;
    std::uint64_t k, width;
  } cases[] = {{Encoding::OneHot, 2, 2},     {Encoding::OneHot, 7, 7},   {Encoding::Binary, 2, 1},
               {Encoding::Binary, 4, 2},     {Encoding::Binary, 5, 3},   {Encoding::Binary, 8, 3},
               {Encoding::Binary, 9, 4},     {Encoding::DomainWall, 2, 1},
               {Encoding::DomainWall, 6, 5}, {Encoding::Binary, 4294967295u, 32}};
  // One-hot uses k spins, binary ceil(log2 k) so 8 fits in 3 and 9 needs 4, and domain wall k − 1.
  // The offset 3 plays no part.
  for (const auto& c : cases) EXPECT_EQ((VarLayout{3, c.k, c.e}.width()), c.width) << c.k;
  EXPECT_EQ(encode::display(Encoding::OneHot), "OneHot");
  EXPECT_EQ(encode::display(Encoding::Binary), "Binary");
  EXPECT_EQ(encode::display(Encoding::DomainWall), "DomainWall");
}

// Every block of every encoding for k = 2..6, at an offset inside a longer
// buffer: decoding agrees with the definition, encoding round-trips and
// touches only the block, and the validity penalty is zero exactly on the
// valid blocks (relative to them) and at least its stated minimum elsewhere.
TEST(Encode, EveryBlockDecodesAndPaysItsPenalty) {
  // Penalty strength x; every expected energy below scales with it.
  const double x = 1.75;
  for (Encoding e : kAll) {
    for (std::uint64_t k = 2; k <= 6; ++k) {
      const VarLayout layout{2, k, e};
      const std::uint64_t w = layout.width();
      // The block sits at offset 2 with two spins before and two after, so writes outside it can
      // be caught.
      const std::uint64_t n = w + 4;
      graph::GraphBuilder b(n);
      const bool exact = layout.add_penalty(b, x);
      // add_penalty reports an exact penalty except for binary with k not a power of two, whose
      // spare codewords are checked below to cost the same as valid ones.
      EXPECT_EQ(exact, e != Encoding::Binary || std::has_single_bit(k)) << int(e) << " k=" << k;
      const graph::Graph g = graph::Graph::from_builder(std::move(b));

      std::optional<double> valid_energy;
      // Indexed by the block's bit pattern, bit j being spin 2 + j.
      std::vector<double> energies(std::size_t{1} << w);
      std::vector<std::optional<std::uint64_t>> values(std::size_t{1} << w);
      for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << w); ++bits) {
        std::vector<std::int8_t> s(n, 1);
        // Spin 0 is set down so the buffer around the block is not uniform.
        s[0] = -1;
        std::vector<int> up(w);
        for (std::uint64_t j = 0; j < w; ++j) {
          up[j] = (bits >> j) & 1;
          s[2 + j] = up[j] ? 1 : -1;
        }
        const auto want = meaning(e, k, up);
        EXPECT_EQ(layout.decode(s.data(), s.size()), want) << int(e) << " k=" << k << " bits=" << bits;
        energies[bits] = g.energy(s);
        values[bits] = want;
        if (want) {
          // The first valid codeword fixes the reference energy, and all valid codewords must
          // match it.
          if (!valid_energy) valid_energy = energies[bits];
          EXPECT_DOUBLE_EQ(energies[bits], *valid_energy) << "valid codewords differ in energy";
        }
      }
      ASSERT_TRUE(valid_energy.has_value());
      for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << w); ++bits) {
        if (values[bits]) continue;
        const double extra = energies[bits] - *valid_energy;
        if (e == Encoding::OneHot) {
          // With m spins up, the excess is x(m − 1)²: none up costs x, and three up cost 4x.
          const int m = std::popcount(bits);
          EXPECT_NEAR(extra, x * (m - 1) * (m - 1), 1e-12);
          EXPECT_GE(extra, x);
        } else if (e == Encoding::DomainWall) {
          // Any broken wall costs at least 4x above a valid block.
          EXPECT_GE(extra, 4 * x - 1e-12);
        } else {
          EXPECT_EQ(extra, 0.0) << "binary spare codewords cost what valid ones cost";
        }
      }
      // Exact valid energies: one-hot -x((k-2)^2 + k)/4, domain wall -x(k-2).
      const double exact_valid = e == Encoding::OneHot       ? -x * ((k - 2.0) * (k - 2.0) + k) / 4
                                 : e == Encoding::DomainWall ? -x * (k - 2.0)
                                                             : 0.0;
      // For one-hot with k = 3 this is −x(1 + 3)/4 = −x; for domain wall with k = 2 it is 0.
      EXPECT_NEAR(*valid_energy, exact_valid, 1e-12);

      for (std::uint64_t v = 0; v < k; ++v) {
        std::vector<std::int8_t> s(n, 1);
        s[0] = -1;
        // encode must write only the block: spin 0 stays down, and spin 1 and the tail stay up.
        layout.encode(v, s);
        EXPECT_EQ(s[0], -1);
        EXPECT_EQ(s[1], 1);
        for (std::uint64_t j = 2 + w; j < n; ++j) EXPECT_EQ(s[j], 1);
        EXPECT_EQ(layout.decode(s.data(), s.size()), v);
      }
    }
  }
}

// With x = 2 and k = 3 at offset 1, the three pair couplings come out in (i, j) order, each −1.
// Each block spin gets field −1, while spins 0 and 4 keep 0.
TEST(Encode, OneHotPenaltyOrderOfTerms) {
  graph::GraphBuilder b(5);
  EXPECT_TRUE((VarLayout{1, 3, Encoding::OneHot}.add_penalty(b, 2.0)));
  ASSERT_EQ(b.couplings.size(), 3u);
  const std::pair<std::uint32_t, std::uint32_t> want[] = {{1, 2}, {1, 3}, {2, 3}};
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(b.couplings[c].i, want[c].first);
    EXPECT_EQ(b.couplings[c].j, want[c].second);
    EXPECT_EQ(b.couplings[c].J, -1.0);
  }
  EXPECT_EQ(b.h, (std::vector<double>{0.0, -1.0, -1.0, -1.0, 0.0}));
}

TEST(Encode, DomainWallEdgeCases) {
  // k = 2: one spin, the two field additions cancel and no coupling is added.
  graph::GraphBuilder b(1);
  EXPECT_TRUE((VarLayout{0, 2, Encoding::DomainWall}.add_penalty(b, 3.0)));
  EXPECT_TRUE(b.couplings.empty());
  EXPECT_EQ(b.h[0], 0.0);
  const VarLayout two{0, 2, Encoding::DomainWall};
  std::int8_t down = -1, up = 1;
  // With one spin, down means 0 and up means 1.
  EXPECT_EQ(two.decode(&down, 1), 0u);
  EXPECT_EQ(two.decode(&up, 1), 1u);

  const VarLayout four{0, 4, Encoding::DomainWall};
  const std::int8_t broken[] = {1, -1, 1}, none[] = {-1, -1, -1}, all[] = {1, 1, 1};
  // [up, down, up] is not a wall; all down reads as 0, and all up as 3 = k − 1.
  EXPECT_EQ(four.decode(broken, 3), std::nullopt);
  EXPECT_EQ(four.decode(none, 3), 0u);
  EXPECT_EQ(four.decode(all, 3), 3u);

  const VarLayout hot{0, 3, Encoding::OneHot};
  // All down has no hot spin, so one-hot rejects it.
  EXPECT_EQ(hot.decode(none, 3), std::nullopt);
}

TEST(EncodeDeath, OutOfRangeValueAndConstantVariable) {
  // The threadsafe style re-runs the test binary for each death check instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::int8_t> s(8, -1);
  // Valid values run 0..k − 1, so 5 is out of range for k = 5.
  EXPECT_DEATH((VarLayout{0, 5, Encoding::Binary}.encode(5, s)),
               "value 5 out of range for a 5-valued variable");
  EXPECT_DEATH((VarLayout{0, 1, Encoding::OneHot}.width()),
               "a variable with fewer than 2 values is a constant");
  // Offset 6 plus width 3 needs 9 spins, but the buffer holds 8.
  EXPECT_DEATH((VarLayout{6, 3, Encoding::OneHot}.encode(0, s)), "too short");
}

// ---- Literal forms ----------------------------------------------------------

double value_of(const std::vector<graph::LinearForm>& product, const std::vector<std::int8_t>& s) {
  // The product over the forms of constant + Σ c·s_i; an empty list gives 1.
  double p = 1.0;
  for (const auto& f : product) {
    double v = f.constant;
    for (auto [i, c] : f.terms) v += c * s[i];
    p *= v;
  }
  return p;
}

// Lays the model's variables out one after another.
std::vector<VarLayout> layouts_of(const model::ModelSpec& spec) {
  // Offsets are running sums of the widths, so each block starts where the previous one ends.
  std::vector<VarLayout> out;
  std::uint64_t next = 0;
  for (const auto& v : spec.variables) {
    out.push_back({next, static_cast<std::uint64_t>(v.domain.size()), v.encoding});
    next += out.back().width();
  }
  return out;
}

// On every valid codeword, the literal's form is the indicator of its value.
TEST(LiteralForms, IndicatorsOverEveryCodeword) {
  model::ModelSpec spec;
  spec.integer_as("w", -2, 2, Encoding::DomainWall);
  spec.categorical("c", 4);
  spec.binary("b");
  const auto layouts = layouts_of(spec);
  // Total spins: the last block's offset plus its width.
  const std::uint64_t n = layouts.back().first + layouts.back().width();
  for (std::uint64_t var = 0; var < 3; ++var) {
    const auto& d = spec.variables[var].domain;
    for (std::uint64_t vi = 0; vi < d.size(); ++vi) {
      const model::Literal lit{var, d.value_at(vi)};
      auto product = model::literal_form(spec, layouts, lit);
      ASSERT_EQ(model::error_of(product), nullptr);
      const auto& forms = std::get<0>(product);
      // An inner domain-wall value comes as a product of two forms, and an end value as a single
      // form.
      const bool middle = spec.variables[var].encoding == Encoding::DomainWall && vi > 0 &&
                          vi + 1 < d.size();
      EXPECT_EQ(forms.size(), middle ? 2u : 1u);
      for (std::uint64_t ti = 0; ti < d.size(); ++ti) {
        // Every spin starts down, then only this variable's block is encoded with value index ti.
        std::vector<std::int8_t> s(n, -1);
        layouts[var].encode(ti, s);
        EXPECT_EQ(value_of(forms, s), ti == vi ? 1.0 : 0.0) << var << " " << vi << " " << ti;
      }
    }
  }
  // One-hot objective form: [(first + v, 0.5)] + 0.5.
  auto f = model::objective_form(spec, layouts, {1, 2});
  ASSERT_EQ(model::error_of(f), nullptr);
  const auto& form = std::get<graph::LinearForm>(f);
  ASSERT_EQ(form.terms.size(), 1u);
  // (1 + s)/2 on the spin of value 2 is 1 when that spin is up and 0 when it is down.
  EXPECT_EQ(form.terms[0].first, layouts[1].first + 2);
  EXPECT_EQ(form.terms[0].second, 0.5);
  EXPECT_EQ(form.constant, 0.5);
}

TEST(LiteralForms, RefusalsAndTheirOrder) {
  model::ModelSpec spec;
  spec.integer_as("w", 0, 3, Encoding::DomainWall);
  spec.categorical_as("q", 6, Encoding::Binary);
  spec.categorical("c", 3);
  const auto layouts = layouts_of(spec);
  // Gives an empty string when the result carries no error, so accepted forms compare equal to "".
  auto msg = [](const auto& r) {
    const auto* e = model::error_of(r);
    return e ? e->message() : std::string();
  };
  const std::string wall =
      "'w' is DomainWall-encoded and appears in an expression. A one-hot indicator is linear in "
      "spins, so a product of two is quadratic and fits pairwise hardware; a domain-wall "
      "indicator is already a product, so a product of two is quartic. Use Encoding::OneHot for "
      "variables that appear in an objective, or keep this one to constraints only";
  // objective_form: domain first, then encoding.
  EXPECT_EQ(msg(model::objective_form(spec, layouts, {0, 1})), wall);
  EXPECT_EQ(msg(model::objective_form(spec, layouts, {0, 7})),
            "'w' takes the integers 0..=3; 7 is not one of them");
  EXPECT_EQ(msg(model::objective_form(spec, layouts, {2, 3})),
            "'c' takes the 3 values 0..2; 3 is not one of them");
  // The row form checks the encoding first.
  EXPECT_EQ(msg(model::row_form(spec, layouts, {0, 7})), wall);
  // 'c' passes the encoding test and fails only on the value 3, outside 0..2.
  EXPECT_EQ(msg(model::row_form(spec, layouts, {2, 3})),
            "'c' takes the 3 values 0..2; 3 is not one of them");
  // literal_form: domain-wall accepted, binary refused whatever the value.
  EXPECT_EQ(msg(model::literal_form(spec, layouts, {0, 1})), "");
  EXPECT_EQ(msg(model::literal_form(spec, layouts, {0, -1})),
            "'w' takes the integers 0..=3; -1 is not one of them");
  // 'q' is refused for its encoding before its out-of-range value is checked; only the first 40
  // characters of the message are compared.
  EXPECT_EQ(msg(model::literal_form(spec, layouts, {1, 99})).substr(0, 40),
            "'q' is Binary-encoded and appears in an ");
}

}  // namespace
