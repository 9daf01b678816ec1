// Shared helpers of the branch-and-bound tests: random problems of several
// kinds, the ground energy by Gray-code enumeration, and a plain recursive
// transcription of the node procedure (without SDP bounds) that the library's
// explicit stack must reproduce node for node.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "branch/branch.h"
#include "graph/graph.h"
#include "rng/rng.h"

namespace branch_test {

using quorvel::Pcg32;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;

enum class Kind {
  PlusMinusOne,  // +-1 couplings, no fields
  Gaussian,      // Gaussian couplings and fields
  Integer,       // couplings in -2..2, fields in -1..1 (many ties)
  Regular3,      // 3-regular ring with chords, +-1 couplings, no fields
};

struct ProblemCase {
  std::uint64_t n;
  Kind kind;
  double density;  // pair probability (unused by Regular3)
  std::uint64_t seed;
};

inline Graph make_problem(const ProblemCase& c) {
  Pcg32 r(c.seed, 0xB0B);
  GraphBuilder b(c.n);
  auto pm1 = [&] { return (r.next_u32() & 1) ? 1.0 : -1.0; };
  if (c.kind == Kind::Regular3) {
    // A ring plus the antipodal chords: every spin has degree 3 (n even).
    for (std::uint64_t i = 0; i < c.n; ++i) b.couple(i, (i + 1) % c.n, pm1());
    for (std::uint64_t i = 0; i < c.n / 2; ++i) b.couple(i, i + c.n / 2, pm1());
    return Graph::from_builder(std::move(b));
  }
  for (std::uint64_t i = 0; i < c.n; ++i)
    for (std::uint64_t j = i + 1; j < c.n; ++j) {
      if (!(r.next_f64() < c.density)) continue;
      switch (c.kind) {
        case Kind::PlusMinusOne: b.couple(i, j, pm1()); break;
        case Kind::Gaussian: b.couple(i, j, quorvel::rng::gaussian(r)); break;
        default: b.couple(i, j, static_cast<double>(static_cast<int>(r.next_u32() % 5) - 2));
      }
    }
  for (std::uint64_t i = 0; i < c.n; ++i) {
    if (c.kind == Kind::Gaussian) b.add_field(i, 0.5 * quorvel::rng::gaussian(r));
    if (c.kind == Kind::Integer) b.add_field(i, static_cast<double>(static_cast<int>(r.next_u32() % 3) - 1));
  }
  return Graph::from_builder(std::move(b));
}

// The ground energy over all 2^n states (n <= 24): a Gray-code walk keeps the
// local fields up to date, and the lowest state is re-evaluated exactly by
// Graph::energy at the end.
inline double ground_energy(const Graph& g) {
  const std::uint64_t n = g.n;
  std::vector<std::int8_t> s(n, 1);
  if (n == 0) return 0.0;
  std::vector<double> field(n);
  for (std::uint64_t i = 0; i < n; ++i) field[i] = g.field(s, i);
  double e = g.energy(s), best = e;
  std::vector<std::int8_t> best_s = s;
  for (std::uint64_t k = 1; k < (std::uint64_t{1} << n); ++k) {
    const std::uint64_t i = static_cast<std::uint64_t>(__builtin_ctzll(k));
    e += 2.0 * s[i] * field[i];
    s[i] = static_cast<std::int8_t>(-s[i]);
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      field[g.ids[p]] += 2.0 * s[i] * g.couplings[p];
    if (e < best - 1e-9) {
      best = e;
      best_s = s;
    }
  }
  // Drift of the running sum is far below the 1e-9 margin, so best_s lies
  // within 2e-9 of the true minimum; the exact value is that of best_s.
  return g.energy(best_s);
}

// ground_energy of a case's problem, computed once per test program.
inline double case_ground(const ProblemCase& c) {
  static std::map<std::tuple<std::uint64_t, int, double, std::uint64_t>, double> memo;
  const auto key = std::make_tuple(c.n, static_cast<int>(c.kind), c.density, c.seed);
  auto it = memo.find(key);
  if (it == memo.end()) it = memo.emplace(key, ground_energy(make_problem(c))).first;
  return it->second;
}

// The node procedure written as plain recursion, SDP step left out.
struct Reference {
  const Graph& g;
  std::vector<std::uint32_t> order;
  std::vector<std::int8_t> a;
  std::vector<double> h;
  double sh = 0, sj = 0, tol = 0, inc_e = 0, open = std::numeric_limits<double>::infinity();
  std::vector<std::int8_t> inc;
  std::uint64_t nodes = 0, prunes = 0, limit = 0;
  bool aborted = false, zero = false;

  Reference(const Graph& graph, std::uint64_t node_limit, const std::vector<std::int8_t>& start)
      : g(graph), order(quorvel::branch::order_by_degree(graph)), a(graph.n, 0), h(graph.h),
        inc(start), limit(node_limit) {
    double A = 0, H = 0;
    for (double J : g.couplings) A = A + std::fabs(J);
    for (double x : g.h) H = H + std::fabs(x);
    tol = quorvel::branch::pruning_tolerance(g.n, A, H);
    sh = H;
    sj = A / 2;
    inc_e = g.energy(inc);
    zero = std::all_of(g.h.begin(), g.h.end(), [](double x) { return x == 0.0; });
  }
  void low(double v) {
    if (v < open) open = v;
  }
  void node(std::uint64_t t, double x) {
    if (!aborted && ++nodes > limit) aborted = true;
    if (aborted) return low(x - sh - sj);
    if (t == g.n) {
      const double e = g.energy(a);
      if (e < inc_e) {
        inc_e = e;
        inc = a;
      }
      return;
    }
    const double b = x - sh - sj;
    if (b - tol >= inc_e) {
      ++prunes;
      return;
    }
    const std::uint32_t v = order[t];
    const std::int8_t c = h[v] >= 0 ? 1 : -1;
    const int kids = (t == 0 && zero) ? 1 : 2;
    for (int k = 0; k < kids; ++k) {
      const std::int8_t s = k == 0 ? c : static_cast<std::int8_t>(-c);
      const double saved_sh = sh, saved_sj = sj, gv = h[v];
      std::vector<std::pair<std::uint32_t, double>> undo;
      a[v] = s;
      sh -= std::fabs(h[v]);
      for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
        const std::uint32_t j = g.ids[p];
        if (a[j] != 0) continue;
        sj -= std::fabs(g.couplings[p]);
        undo.push_back({j, h[j]});
        const double old = h[j];
        h[j] += g.couplings[p] * s;
        sh = std::fabs(h[j]) + (sh - std::fabs(old));
      }
      node(t + 1, x - gv * s);
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) h[it->first] = it->second;
      sh = saved_sh;
      sj = saved_sj;
      a[v] = 0;
      if (aborted) return low(b);
    }
  }
};

}  // namespace branch_test
