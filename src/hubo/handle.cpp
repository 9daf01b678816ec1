// The Hubo record: construction, energy, flip deltas and term statistics.
#include <cmath>

#include "hubo/hubo.h"

namespace quorvel::hubo {

namespace {

// Product of the term's spins as an exact +-1.
int product(const Factor& t, const std::int8_t* state) {
  int p = 1;
  for (std::uint32_t v : t.variables) p *= state[v];
  return p;
}

}  // namespace

Hubo Hubo::empty(std::uint64_t n) {
  Hubo h;
  h.n = n;
  h.incidence.resize(n);
  h.spins.assign(n, 1);
  return h;
}

std::optional<Hubo> Hubo::from_graph(const graph::Graph& g) {
  Hubo h = empty(g.n);
  for (std::uint64_t i = 0; i < g.n; ++i) {
    const double hi = g.h[i];
    if (hi != 0.0 || std::isnan(hi)) {
      const std::uint64_t one[1] = {i};
      if (h.add_term(one, hi)) return std::nullopt;
    }
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
      const std::uint64_t j = g.ids[p];
      if (j <= i) continue;
      const std::uint64_t two[2] = {i, j};
      if (h.add_term(two, g.couplings[p])) return std::nullopt;
    }
  }
  return h;
}

// The sum starts at -0.0 and subtracts each term, so no terms give -0.0 and,
// as soon as one term is not +0.0, every partial sum is the one a pairwise
// graph's energy forms over the same terms in the same order.
double Hubo::energy(const std::int8_t* state) const {
  double e = -0.0;
  for (const Factor& t : terms) e = e - t.weight * product(t, state);
  return e;
}

double Hubo::delta(const std::int8_t* state, std::uint64_t i) const {
  double v = -0.0;
  for (std::uint64_t k : incidence[i]) v += terms[k].weight * product(terms[k], state);
  return 2.0 * v;
}

std::uint64_t Hubo::max_arity() const {
  std::uint64_t d = 0;
  for (const Factor& t : terms) d = t.variables.size() > d ? t.variables.size() : d;
  return d;
}

std::uint64_t Hubo::ancillas_avoided() const {
  std::uint64_t a = 0;
  for (const Factor& t : terms) a += t.variables.size() > 2 ? t.variables.size() - 2 : 0;
  return a;
}

}  // namespace quorvel::hubo
