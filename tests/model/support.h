// Helpers shared by the model tests: reading texts out of a handle, energies
// with higher-order terms, and brute-force enumeration of lowered problems.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "model/model.h"
#include "quorvel.h"

namespace qvtest {

using namespace quorvel;

inline std::string error_text(QvModel* m) {
  const std::uint32_t n = qv_model_error(m, nullptr, 0);
  std::string s(n, '\0');
  if (n > 0) qv_model_error(m, reinterpret_cast<std::uint8_t*>(s.data()), n);
  return s;
}

// Graph energy plus the higher-order terms (each adds coefficient x product).
inline double energy(const graph::Graph& g, const std::vector<model::HigherOrderTerm>& higher,
                     const std::vector<std::int8_t>& s) {
  double e = g.energy(s);
  for (const auto& t : higher) {
    double p = t.coefficient;
    for (auto i : t.spins) p *= s[i];
    e += p;
  }
  return e;
}

// The message of a refused lowering, or "" when it succeeds.
inline std::string lower_message(const model::ModelSpec& spec) {
  auto r = model::lower(spec);
  if (const auto* e = model::error_of(r)) return e->message();
  return "";
}

struct Lowered {
  model::Lowering low;
  graph::Graph graph;
};

inline Lowered lowered(const model::ModelSpec& spec) {
  auto r = model::lower(spec);
  if (const auto* e = model::error_of(r)) {
    ADD_FAILURE() << "lowering refused: " << e->message();
    return {};
  }
  Lowered out{std::get<model::Lowering>(std::move(r)), {}};
  graph::GraphBuilder copy = out.low.builder;
  out.graph = graph::Graph::from_builder(std::move(copy));
  return out;
}

// For every assignment of the declared variables (value indices, each block a
// valid codeword), the smallest energy over every state of the other spins
// (counting slack variables and slack bits).
inline void each_assignment(
    const model::ModelSpec& spec, const Lowered& l,
    const std::function<void(const std::vector<std::int64_t>& values, double min_energy)>& f) {
  const std::uint64_t n = l.graph.n;
  std::uint64_t declared_spins = 0;
  for (std::size_t v = 0; v < spec.variables.size(); ++v)
    declared_spins = l.low.layouts[v].first + l.low.layouts[v].width();
  const std::uint64_t rest = n - declared_spins;
  EXPECT_LE(n, 20u) << "too many spins to enumerate";
  std::vector<std::uint64_t> idx(spec.variables.size(), 0);
  std::vector<std::int8_t> s(n, -1);
  while (true) {
    std::vector<std::int64_t> values;
    for (std::size_t v = 0; v < spec.variables.size(); ++v) {
      l.low.layouts[v].encode(idx[v], s);
      values.push_back(spec.variables[v].domain.value_at(idx[v]));
    }
    double best = 0.0;
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << rest); ++bits) {
      for (std::uint64_t j = 0; j < rest; ++j) s[declared_spins + j] = (bits >> j) & 1 ? 1 : -1;
      const double e = energy(l.graph, l.low.higher, s);
      if (bits == 0 || e < best) best = e;
    }
    f(values, best);
    std::size_t v = 0;
    for (; v < idx.size(); ++v) {
      if (++idx[v] < static_cast<std::uint64_t>(spec.variables[v].domain.size())) break;
      idx[v] = 0;
    }
    if (v == idx.size()) break;
  }
}

// Checks that the lowered energy equals cost(values) for every assignment, up
// to one common constant.
inline void expect_energy_matches(const model::ModelSpec& spec,
                                  const std::function<double(const std::vector<std::int64_t>&)>& cost,
                                  double tol = 1e-9) {
  Lowered l = lowered(spec);
  bool first = true;
  double offset = 0.0;
  each_assignment(spec, l, [&](const std::vector<std::int64_t>& values, double e) {
    const double want = cost(values);
    if (first) {
      offset = e - want;
      first = false;
      return;
    }
    EXPECT_NEAR(e - offset, want, tol) << "assignment starting " << values[0];
  });
}

}  // namespace qvtest
