// Helpers of the compile, answer and solve tests: texts read through the C
// interface, a small reader of the qvp text of a compiled model written here
// (independent of the library's reader), decoding of blocks from its encode
// lines, and brute-force checks of a compiled model against a direct
// enumeration of the model's values.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "quorvel.h"

namespace qvsolve {

struct ModelDeleter {
  void operator()(QvModel* m) const { qv_model_free(m); }
};
// A model handle freed at the end of its scope.
using Handle = std::unique_ptr<QvModel, ModelDeleter>;
inline Handle fresh() { return Handle(qv_model_new()); }

// The compiled model of a spec; a refusal fails the test.
inline quorvel::model::CompiledModel compiled_of(const quorvel::model::ModelSpec& spec) {
  auto r = quorvel::model::compile(spec);
  if (const auto* e = quorvel::model::error_of(r)) {
    ADD_FAILURE() << "compile refused: " << e->message();
    return {};
  }
  return std::get<quorvel::model::CompiledModel>(std::move(r));
}

inline std::string error_text(QvModel* m) {
  const std::uint32_t n = qv_model_error(m, nullptr, 0);
  std::string s(n, '\0');
  if (n > 0) qv_model_error(m, reinterpret_cast<std::uint8_t*>(s.data()), n);
  return s;
}

inline std::string qvp_text(QvModel* m) {
  const std::uint64_t n = qv_model_qvp(m, nullptr, 0);
  std::string s(n, '\0');
  if (n > 0) qv_model_qvp(m, reinterpret_cast<std::uint8_t*>(s.data()), static_cast<std::uint32_t>(n));
  return s;
}

inline std::string caveat_text(QvModel* m, std::uint32_t i) {
  const std::uint64_t n = qv_model_caveat(m, i, nullptr, 0);
  std::string s(n, '\0');
  if (n > 0) qv_model_caveat(m, i, reinterpret_cast<std::uint8_t*>(s.data()), static_cast<std::uint32_t>(n));
  return s;
}

inline std::string violation_text(QvModel* m, std::uint32_t i) {
  const std::uint64_t n = qv_model_violation(m, i, nullptr, 0);
  std::string s(n, '\0');
  if (n > 0)
    qv_model_violation(m, i, reinterpret_cast<std::uint8_t*>(s.data()), static_cast<std::uint32_t>(n));
  return s;
}

inline std::vector<std::string> violation_texts(QvModel* m) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < qv_model_violations(m); ++i) out.push_back(violation_text(m, i));
  return out;
}

// A compiled problem as read back from its qvp text: fields, couplings and
// the blocks of the encode lines.
struct Block {
  std::uint64_t first = 0, k = 0;
  std::string encoding;
};
struct Pairwise {
  std::uint64_t n = 0;
  std::vector<double> h;
  struct Edge {
    std::uint64_t i, j;
    double J;
  };
  std::vector<Edge> edges;
  std::vector<Block> blocks;

  double energy(const std::vector<std::int8_t>& s) const {
    double e = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) e -= h[i] * s[i];
    for (const Edge& ed : edges) e -= ed.J * s[ed.i] * s[ed.j];
    return e;
  }
};

// Reads the lines this test relies on: spins, bias, two-spin factor and
// encode; colour and stage lines are skipped. Any other line, or a factor of
// another arity, fails the test.
inline Pairwise read_qvp(const std::string& text) {
  Pairwise p;
  std::istringstream in(text);
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "qvp") {
      header = true;
    } else if (word == "spins") {
      ls >> p.n;
      p.h.assign(p.n, 0.0);
    } else if (word == "bias") {
      std::uint64_t i;
      std::string v;
      ls >> i >> v;
      EXPECT_LT(i, p.n);
      if (i < p.n) p.h[i] += std::strtod(v.c_str(), nullptr);
    } else if (word == "factor") {
      std::string w;
      ls >> w;
      std::vector<std::uint64_t> vars;
      std::uint64_t v;
      while (ls >> v) vars.push_back(v);
      EXPECT_EQ(vars.size(), 2u) << line;
      if (vars.size() == 2) p.edges.push_back({vars[0], vars[1], std::strtod(w.c_str(), nullptr)});
    } else if (word == "encode") {
      Block b;
      ls >> b.first >> b.k >> b.encoding;
      p.blocks.push_back(b);
    } else if (word != "color" && word != "stage") {
      ADD_FAILURE() << "unexpected qvp line: " << line;
    }
  }
  EXPECT_TRUE(header);
  return p;
}

inline std::uint64_t block_width(const Block& b) {
  if (b.encoding == "onehot") return b.k;
  if (b.encoding == "domainwall") return b.k - 1;
  std::uint64_t w = 0;
  while ((std::uint64_t{1} << w) < b.k) ++w;
  return w;
}

// The value index a block spells, or none.
inline std::optional<std::uint64_t> decode_block(const Block& b, const std::vector<std::int8_t>& s) {
  const std::uint64_t w = block_width(b);
  if (b.encoding == "onehot") {
    std::optional<std::uint64_t> found;
    for (std::uint64_t j = 0; j < w; ++j)
      if (s[b.first + j] > 0) {
        if (found) return std::nullopt;
        found = j;
      }
    return found;
  }
  if (b.encoding == "domainwall") {
    std::uint64_t v = 0;
    while (v < w && s[b.first + v] > 0) ++v;
    for (std::uint64_t j = v; j < w; ++j)
      if (s[b.first + j] > 0) return std::nullopt;
    return v;
  }
  std::uint64_t v = 0;
  for (std::uint64_t j = 0; j < w; ++j)
    if (s[b.first + j] > 0) v |= std::uint64_t{1} << j;
  if (v >= b.k) return std::nullopt;
  return v;
}

// A model stated twice: through the C interface, and by the values each
// variable can take with a direct feasibility test and cost.
struct Truth {
  std::vector<std::vector<std::int64_t>> values;  // per declared variable, ascending
  std::function<bool(const std::vector<std::int64_t>&)> feasible;
  // The objective in minimisation form plus the cost of soft breaches.
  std::function<double(const std::vector<std::int64_t>&)> cost;
};

// Every assignment of the declared variables in odometer order.
inline void each_assignment(const Truth& t,
                            const std::function<void(const std::vector<std::int64_t>&)>& f) {
  std::vector<std::size_t> idx(t.values.size(), 0);
  std::vector<std::int64_t> vals(t.values.size());
  while (true) {
    for (std::size_t v = 0; v < idx.size(); ++v) vals[v] = t.values[v][idx[v]];
    f(vals);
    std::size_t v = 0;
    for (; v < idx.size(); ++v) {
      if (++idx[v] < t.values[v].size()) break;
      idx[v] = 0;
    }
    if (v == idx.size()) return;
  }
}

// The best cost over the feasible assignments.
inline std::optional<double> direct_optimum(const Truth& t) {
  std::optional<double> best;
  each_assignment(t, [&](const std::vector<std::int64_t>& v) {
    if (!t.feasible(v)) return;
    const double c = t.cost(v);
    if (!best || c < *best) best = c;
  });
  return best;
}

// Enumerates every state of the compiled problem read from m's qvp text
// (at most 20 spins) and checks it against the truth: the ground state
// decodes to a feasible assignment of optimal cost; every feasible assignment
// reaches exactly offset + cost as its lowest energy, and every infeasible one
// stays at least the penalty weight above offset + cost. Returns the ground
// state.
inline std::vector<std::int8_t> expect_brute_force_equivalence(QvModel* m, const Truth& t) {
  const Pairwise p = read_qvp(qvp_text(m));
  const std::size_t declared = t.values.size();
  EXPECT_LE(p.n, 20u);
  EXPECT_GE(p.blocks.size(), declared);
  if (p.n > 20 || p.blocks.size() < declared) return {};
  const double penalty = qv_model_penalty(m);
  const std::optional<double> opt = direct_optimum(t);
  EXPECT_TRUE(opt.has_value()) << "the test model has no feasible assignment";
  if (!opt) return {};

  // Lowest energy per decoded assignment (mixed-radix key), and the ground state.
  std::vector<std::size_t> radix(declared);
  std::size_t keys = 1;
  for (std::size_t v = 0; v < declared; ++v) {
    radix[v] = keys;
    keys *= t.values[v].size();
  }
  std::vector<double> lowest(keys, INFINITY);
  std::vector<std::int8_t> s(p.n), ground;
  double ground_energy = INFINITY;
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << p.n); ++bits) {
    for (std::uint64_t i = 0; i < p.n; ++i) s[i] = (bits >> i) & 1 ? 1 : -1;
    const double e = p.energy(s);
    if (e < ground_energy) {
      ground_energy = e;
      ground = s;
    }
    std::size_t key = 0;
    bool decoded = true;
    for (std::size_t v = 0; v < declared && decoded; ++v) {
      const auto idx = decode_block(p.blocks[v], s);
      if (!idx || *idx >= t.values[v].size()) decoded = false;
      else key += *idx * radix[v];
    }
    if (decoded && e < lowest[key]) lowest[key] = e;
  }

  std::vector<std::int64_t> ground_values(declared);
  for (std::size_t v = 0; v < declared; ++v) {
    const auto idx = decode_block(p.blocks[v], ground);
    EXPECT_TRUE(idx.has_value()) << "variable " << v << " of the ground state does not decode";
    if (!idx) return ground;
    ground_values[v] = t.values[v][*idx];
  }
  EXPECT_TRUE(t.feasible(ground_values));
  EXPECT_NEAR(t.cost(ground_values), *opt, 1e-9);

  const double offset = ground_energy - *opt;
  std::size_t key = 0;
  each_assignment(t, [&](const std::vector<std::int64_t>& v) {
    const double want = offset + t.cost(v);
    const double tol = 1e-9 * std::max(1.0, std::fabs(want));
    if (t.feasible(v))
      EXPECT_NEAR(lowest[key], want, tol) << "feasible assignment " << key;
    else
      EXPECT_GE(lowest[key], want + penalty - tol) << "infeasible assignment " << key;
    ++key;
  });
  return ground;
}

}  // namespace qvsolve
