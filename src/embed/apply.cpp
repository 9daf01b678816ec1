// Turning a logical problem into a hardware problem through an embedding, and
// reading one logical spin per chain back by majority.
#include <algorithm>
#include <cmath>

#include "embed/embed.h"

namespace quorvel::embed {

double chain_strength(const graph::Graph& logical, double given) {
  if (std::isfinite(given) && given > 0.0) return given;
  double M = 0.0;
  for (double J : logical.couplings)
    if (!std::isnan(J)) M = std::max(M, std::fabs(J));
  for (double h : logical.h)
    if (!std::isnan(h)) M = std::max(M, std::fabs(h));
  return M == 0.0 ? 2.0 : 4.0 * M;
}

EmbeddedProblem apply(const graph::Graph& logical, const graph::Graph& hardware,
                      const Embedding& embedding, double strength) {
  const auto& chains = embedding.chains;
  graph::GraphBuilder b(hardware.n);
  for (const Chain& c : chains)
    for (std::size_t i = 0; i < c.size(); ++i)
      for (std::size_t j = i + 1; j < c.size(); ++j)
        if (hardware_adjacent(hardware, c[i], c[j])) b.couple(c[i], c[j], strength);

  // Membership of chain k: its sites are stamped before the pairs are
  // collected and cleared after, so a site that chain k shares with another
  // chain is still seen as a site of k.
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::vector<std::uint64_t> stamp(hardware.n, kNone);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::uint64_t i = 0; i < logical.n; ++i)
    for (std::uint64_t p = logical.offsets[i]; p < logical.offsets[i + 1]; ++p) {
      const std::uint64_t k = logical.ids[p];
      if (k <= i) continue;
      for (std::uint64_t s : chains[k]) stamp[s] = k;
      pairs.clear();
      for (std::uint64_t a : chains[i])
        for (std::uint64_t q = hardware.offsets[a]; q < hardware.offsets[a + 1]; ++q)
          if (stamp[hardware.ids[q]] == k) pairs.push_back({a, hardware.ids[q]});
      for (std::uint64_t s : chains[k]) stamp[s] = kNone;
      if (pairs.empty()) continue;  // no coupler joins the chains: dropped
      const double share = logical.couplings[p] / static_cast<double>(pairs.size());
      for (auto [a, c] : pairs) b.couple(a, c, share);
    }

  for (std::uint64_t j = 0; j < logical.n; ++j) {
    const double h = logical.h[j];
    const Chain& c = chains[j];
    if ((h == 0.0 && !std::isnan(h)) || c.empty()) continue;
    const double share = h / static_cast<double>(c.size());
    for (std::uint64_t s : c) b.add_field(s, share);
  }
  return {graph::Graph::from_builder(std::move(b)), embedding, strength};
}

Unembedded unembed(const Embedding& embedding, const std::vector<std::int8_t>& spins) {
  Unembedded out;
  out.spins.reserve(embedding.chains.size());
  for (std::uint64_t v = 0; v < embedding.chains.size(); ++v) {
    const Chain& c = embedding.chains[v];
    std::uint64_t up = 0;
    for (std::uint64_t s : c) up += s < spins.size() && spins[s] > 0 ? 1 : 0;
    const std::uint64_t down = c.size() - up;
    out.spins.push_back(up < down ? -1 : 1);
    if (up > 0 && up < c.size()) out.broken.push_back(v);
  }
  return out;
}

}  // namespace quorvel::embed
