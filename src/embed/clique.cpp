// Native clique embeddings: fixed chains of straight qubit runs in Zephyr
// Z(m, t) and Pegasus P(m), translated to node indices through the family's
// own qubit map and accepted only after the check.
#include <algorithm>
#include <array>

#include "device/device.h"
#include "embed/embed.h"

namespace quorvel::embed {

namespace {

// Half of the Pegasus line offsets at k = 2 (x mod 6), by x mod 6.
constexpr std::array<std::uint64_t, 6> kVerticalHalf = {1, 1, 5, 5, 3, 3};
// Read by hoff with the same x mod 6 indexing as kVerticalHalf.
constexpr std::array<std::uint64_t, 6> kHorizontalHalf = {3, 3, 1, 1, 5, 5};

// Appends the node of a Pegasus label; false when the label is out of range or
// not a node.
bool push_pegasus(Chain& c, const device::DeviceGraph& d, std::uint64_t m, std::uint64_t u,
                  std::uint64_t w, std::uint64_t k, std::uint64_t z) {
  // Accepts w < m, k < 12 and z <= m - 2. c is left untouched whenever false is returned.
  if (w >= m || k >= 12 || z + 1 >= m) return false;
  auto node = device::node_of(d.qubits, device::pegasus_index(m, u, w, k, z));
  if (!node) return false;
  c.push_back(*node);
  return true;
}

// Qubit z of a line with offset o covers positions o + 6z ... o + 6z + 5.
std::int64_t qubit_at(std::int64_t position, std::int64_t offset) {
  // Floor division by 6 for negative d as well: with offset 3, position 9 gives 1 and position 2
  // gives -((1 + 5) / 6) = -1.
  const std::int64_t d = position - offset;
  return d >= 0 ? d / 6 : -((-d + 5) / 6);
}

// Inclusive range of line positions covered by one run.
struct Segment {
  std::int64_t lo;
  std::int64_t hi;
};

// Qubits a segment spans on a line with the given offset: with offset 1, [1, 13] spans qubit_at 0
// to 2, so 3.
std::int64_t qubit_count(Segment s, std::int64_t offset) {
  return qubit_at(s.hi, offset) - qubit_at(s.lo, offset) + 1;
}

}  // namespace

std::optional<Embedding> zephyr_clique(std::uint64_t m, std::uint64_t t) {
  // The construction is not checked here; clique_for passes the result through clique_embedding.
  if (m == 0 || t == 0 || !device::zephyr_addressable(m, t)) return std::nullopt;
  const device::DeviceGraph d = device::zephyr(m, t, 1.0);
  Embedding e;
  e.sites = d.graph.n;
  for (std::uint64_t f = 1; f <= 2 * m - 1; ++f)
    for (std::uint64_t l = 0; l < t; ++l)
      for (std::uint64_t j = 0; j < 2; ++j) {
        // For example f = 3 gives r = 1 for both j = 0 and j = 1, while f = 2 gives 1 and 0. The
        // two loops share z = r, so each chain has (r + 1) + (m - r) = m + 1 sites, and there are
        // (2m - 1) * t * 2 chains.
        const std::uint64_t r = (f - j) / 2;
        Chain c;
        for (std::uint64_t z = 0; z <= r; ++z) {
          auto node = device::node_of(d.qubits, device::zephyr_index(m, t, 0, f, l, j, z));
          // A single unmapped label abandons the whole embedding, not just this chain.
          if (!node) return std::nullopt;
          c.push_back(*node);
        }
        for (std::uint64_t z = r; z < m; ++z) {
          auto node = device::node_of(d.qubits, device::zephyr_index(m, t, 1, f, l, j, z));
          if (!node) return std::nullopt;
          c.push_back(*node);
        }
        e.chains.push_back(std::move(c));
      }
  return e;
}

std::optional<Embedding> pegasus_clique(std::uint64_t m) {
  if (m < 3 || !device::pegasus_addressable(m)) return std::nullopt;
  // There are n lines per direction. For m = 4, n = 18, and v becomes a permutation of 1..18: nine
  // listed values, then 14 and 15, then 4..1, then 18..16.
  const auto n = static_cast<std::int64_t>(6 * (m - 1));
  std::vector<std::int64_t> h, v;
  // Here n = 12 and 14 > n - 3, so the general pattern does not apply and a fixed permutation is
  // used instead.
  if (m == 3) {
    for (std::int64_t x = 3; x <= 14; ++x) h.push_back(x);
    v = {10, 11, 7, 4, 3, 5, 6, 12, 14, 13, 8, 9};
  } else {
    for (std::int64_t x = 1; x <= n; ++x) h.push_back(x);
    v = {12, 13, 11, 10, 9, 8, 7, 6, 5};
    for (std::int64_t x = 14; x <= n - 3; ++x) v.push_back(x);
    for (std::int64_t x : {4, 3, 2, 1}) v.push_back(x);
    for (std::int64_t x : {n, n - 1, n - 2}) v.push_back(x);
  }
  const auto count = static_cast<std::size_t>(n);
  // Every x is at least 1, so x % 6 never has to index with a negative value.
  auto voff = [](std::int64_t x) { return static_cast<std::int64_t>(kVerticalHalf[x % 6]); };
  auto hoff = [](std::int64_t x) { return static_cast<std::int64_t>(kHorizontalHalf[x % 6]); };
  // Position p lies on vertical (horizontal) line x when it is in [o, o + n).
  auto in_vertical = [&](std::int64_t p, std::int64_t x) { return p >= voff(x) && p < voff(x) + n; };
  auto in_horizontal = [&](std::int64_t p, std::int64_t x) { return p >= hoff(x) && p < hoff(x) + n; };
  // vs[e] is member e's run along vertical line v[e], and hs[e] its run along horizontal line
  // h[e]. Both start as the single position where the two lines cross.
  std::vector<Segment> vs(count), hs(count);
  for (std::size_t e = 0; e < count; ++e) {
    vs[e] = {h[e], h[e]};
    hs[e] = {v[e], v[e]};
  }
  auto widen = [](Segment s, std::int64_t p) { return Segment{std::min(s.lo, p), std::max(s.hi, p)}; };
  for (std::size_t D = 0; D < count; ++D)
    for (std::size_t e = D + 1; e < count; ++e) {
      const bool first_line = in_vertical(h[e], v[D]) && in_horizontal(v[D], h[e]);
      const bool second_line = in_vertical(h[D], v[e]) && in_horizontal(v[e], h[D]);
      // A pair already touches when D's vertical run reaches up to h[e] and e's horizontal run
      // covers v[D], or in the mirror case with e's vertical run reaching down to h[D].
      const bool touching =
          (first_line && vs[D].hi >= h[e] && hs[e].lo <= v[D] && v[D] <= hs[e].hi) ||
          (second_line && h[D] >= vs[e].lo && hs[D].lo <= v[e] && v[e] <= hs[D].hi);
      if (touching) continue;
      // Option 1 extends D's vertical run up to h[e] and e's horizontal run
      // to v[D]; option 2 extends e's vertical run down to h[D] and D's
      // horizontal run to v[e]. The cost is the qubits added.
      Segment v1{}, h1{}, v2{}, h2{};
      std::int64_t cost1 = 0, cost2 = 0;
      if (first_line) {
        v1 = {vs[D].lo, std::max(vs[D].hi, h[e])};
        h1 = widen(hs[e], v[D]);
        // Qubits added, each measured on its own line's offset. With offset 1, widening [5, 5] to
        // [5, 13] goes from 1 qubit to 3, a cost of 2.
        cost1 = qubit_count(v1, voff(v[D])) - qubit_count(vs[D], voff(v[D])) +
                qubit_count(h1, hoff(h[e])) - qubit_count(hs[e], hoff(h[e]));
      }
      if (second_line) {
        v2 = {std::min(vs[e].lo, h[D]), vs[e].hi};
        h2 = widen(hs[D], v[e]);
        cost2 = qubit_count(v2, voff(v[e])) - qubit_count(vs[e], voff(v[e])) +
                qubit_count(h2, hoff(h[D])) - qubit_count(hs[D], hoff(h[D]));
      }
      // A tie goes to option 1. If neither line pair can meet, there is no embedding.
      if (first_line && (!second_line || cost1 <= cost2)) {
        vs[D] = v1;
        hs[e] = h1;
      } else if (second_line) {
        vs[e] = v2;
        hs[D] = h2;
      } else {
        return std::nullopt;
      }
    }
  const device::DeviceGraph d = device::pegasus(m, 1.0);
  Embedding out;
  out.sites = d.graph.n;
  for (std::size_t e = 0; e < count; ++e)
    for (std::int64_t o = 0; o < 2; ++o) {
      Chain c;
      const std::int64_t vz0 = qubit_at(vs[e].lo, voff(v[e])), vz1 = qubit_at(vs[e].hi, voff(v[e]));
      const std::int64_t hz0 = qubit_at(hs[e].lo, hoff(h[e])), hz1 = qubit_at(hs[e].hi, hoff(h[e]));
      // A negative start qubit means the run begins before the line's first qubit.
      if (vz0 < 0 || hz0 < 0) return std::nullopt;
      for (std::int64_t z = vz0; z <= vz1; ++z)
        if (!push_pegasus(c, d, m, 0, static_cast<std::uint64_t>(v[e] / 6),
                          static_cast<std::uint64_t>(2 * (v[e] % 6) + o), static_cast<std::uint64_t>(z)))
          return std::nullopt;
      for (std::int64_t z = hz0; z <= hz1; ++z)
        if (!push_pegasus(c, d, m, 1, static_cast<std::uint64_t>(h[e] / 6),
                          static_cast<std::uint64_t>(2 * (h[e] % 6) + o), static_cast<std::uint64_t>(z)))
          return std::nullopt;
      out.chains.push_back(std::move(c));
    }
  return out;
}

std::optional<Embedding> pegasus_clique_fallback(std::uint64_t m) {
  if (m < 3 || !device::pegasus_addressable(m)) return std::nullopt;
  const device::DeviceGraph d = device::pegasus(m, 1.0);
  Embedding out;
  out.sites = d.graph.n;
  // Each chain takes z = 0..w on one line and z = w - 1..m - 2 on the other, which is m + 1 sites.
  // With m = 3 only w = 1 runs, giving 12 chains plus the 4 below, 16 = 12 * 3 - 20.
  for (std::uint64_t w = 1; w + 2 <= m; ++w)
    for (std::uint64_t k = 0; k < 12; ++k) {
      Chain c;
      for (std::uint64_t z = 0; z <= w; ++z)
        if (!push_pegasus(c, d, m, 0, w, k, z)) return std::nullopt;
      for (std::uint64_t z = w - 1; z + 2 <= m; ++z)
        if (!push_pegasus(c, d, m, 1, w, k, z)) return std::nullopt;
      out.chains.push_back(std::move(c));
    }
  // Four extra full runs of m - 1 sites each, at (first field, w, k) = (0, m - 1, 0 or 1) and (1,
  // 0, 10 or 11).
  const std::uint64_t lines[4][3] = {{0, m - 1, 0}, {0, m - 1, 1}, {1, 0, 10}, {1, 0, 11}};
  for (const auto& line : lines) {
    Chain c;
    for (std::uint64_t z = 0; z + 2 <= m; ++z)
      if (!push_pegasus(c, d, m, line[0], line[1], line[2], z)) return std::nullopt;
    out.chains.push_back(std::move(c));
  }
  return out;
}

std::optional<Embedding> clique_embedding(const graph::Graph& hardware, const Embedding& candidate) {
  const std::uint64_t K = candidate.chains.size();
  graph::GraphBuilder b(K);
  // K(K - 1) / 2 couplers, and none when K is 0. An empty candidate then passes check trivially.
  b.couplings.reserve(K * (K > 0 ? K - 1 : 0) / 2);
  for (std::uint64_t i = 0; i < K; ++i)
    for (std::uint64_t j = i + 1; j < K; ++j) b.couple(i, j, 1.0);
  const graph::Graph complete = graph::Graph::from_builder(std::move(b));
  // Any failure text from check discards the candidate.
  if (check(candidate.chains, complete, hardware)) return std::nullopt;
  return candidate;
}

std::optional<Embedding> clique_for(const graph::Graph& hardware) {
  const std::uint64_t N = hardware.n;
  for (std::uint64_t a = 1;; ++a) {
    // For example a = 2 gives 16 * 2 * 5 = 160 Zephyr nodes, and a = 3 gives 8 * 2 * 8 = 128
    // Pegasus nodes.
    const std::uint64_t zephyr_nodes = 16 * a * (2 * a + 1);
    const std::uint64_t pegasus_nodes = 8 * (a - 1) * (3 * a - 1);
    if (N == zephyr_nodes)
      if (auto z = zephyr_clique(a, 4))
        if (auto e = clique_embedding(hardware, *z)) return e;
    if (a > 2 && N == pegasus_nodes) {
      if (auto p = pegasus_clique(a))
        if (auto e = clique_embedding(hardware, *p)) return e;
      if (auto p = pegasus_clique_fallback(a))
        if (auto e = clique_embedding(hardware, *p)) return e;
    }
    // 8a(3a + 2) is the Pegasus count for a + 1. Both counts grow with a, so the loop stops once N
    // is below the current Zephyr size and the next Pegasus size, after which no later a can
    // match. Otherwise it stops after a = 63.
    if (!(a < 64 && (N >= zephyr_nodes || N >= 8 * a * (3 * a + 2)))) return std::nullopt;
  }
}

}  // namespace quorvel::embed
