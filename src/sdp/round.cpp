// Random-hyperplane rounding of the mixing-method factors.
#include <limits>

#include "base/alloc.h"
#include "sdp/sdp.h"

namespace quorvel::sdp {

namespace {

// Every stored coupling <= 0 (NaN fails) and every field equal to 0.
bool plain_max_cut(const graph::Graph& graph) {
  for (double J : graph.couplings)
    if (!(J <= 0.0)) return false;
  for (double h : graph.h)
    if (h != 0.0) return false;
  return true;
}

// Side of one factor row for the direction r: +1 when V_row . r >= 0, -1
// otherwise (a NaN projection gives -1).
std::int8_t side(const double* row, const std::vector<double>& r) {
  double p = 0.0;
  for (std::size_t d = 0; d < r.size(); ++d) p = p + row[d] * r[d];
  return p >= 0.0 ? 1 : -1;
}

GwResult round_factors(const graph::Graph& graph, const SdpProblem& problem,
                       const MixingResult& mix, std::uint64_t seed, std::uint64_t rounds) {
  const std::uint64_t n = graph.n;
  const std::uint64_t k = mix.rank;
  GwResult out;
  out.rounds = rounds;
  out.spins.assign(n, 1);
  double best = std::numeric_limits<double>::infinity();
  Pcg32 stream(seed, 0x60E3A15);
  std::vector<double> r(k);
  std::vector<std::int8_t> s(n);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    for (auto& x : r) x = gaussian(stream);
    // With fields, row 0 stands for a spin fixed at +1: each spin is read
    // relative to the ancilla's side, so that every hyperplane gives the
    // assignment the factors describe rather than its mirror image.
    const std::int8_t anchor = problem.has_field ? side(mix.factors.data(), r) : 1;
    for (std::uint64_t i = 0; i < n; ++i)
      s[i] = static_cast<std::int8_t>(anchor * side(mix.factors.data() + problem.row_of(i) * k, r));
    const double E = graph.energy(s);
    if (E < best) {
      best = E;
      out.spins = s;
    }
  }
  double cut = 0.0;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t q = graph.offsets[i]; q < graph.offsets[i + 1]; ++q)
      if (graph.ids[q] > i && out.spins[i] != out.spins[graph.ids[q]]) cut -= graph.couplings[q];
  out.cut = cut;
  out.energy = graph.energy(out.spins);
  return out;
}

}  // namespace

std::optional<GwResult> gw_round(const graph::Graph& graph, const SdpOptions& options,
                                 std::uint64_t seed, std::uint64_t rounds) {
  if (graph.n == 0) {
    GwResult empty;
    empty.guaranteed = true;
    return empty;
  }
  const bool guaranteed = plain_max_cut(graph);
  std::optional<GwResult> out;
  const bool held = try_alloc([&] {
    const SdpProblem problem = SdpProblem::from_graph(graph);
    const std::uint64_t k = clamp_rank(options.rank.value_or(default_rank(problem.dim)), problem.dim);
    const auto cells = bytes_within_limit(problem.dim, k);
    if (!cells || *cells > alloc_limit() / sizeof(double)) return;
    const MixingResult mix = mixing_method(problem, k, options.sweeps, seed);
    out = round_factors(graph, problem, mix, seed, std::max<std::uint64_t>(rounds, 1));
  });
  if (!held || !out) return std::nullopt;
  out->guaranteed = guaranteed;
  return out;
}

}  // namespace quorvel::sdp
