// The chain-growing minor-embedding search. Variables are placed one after
// another; a chain is rebuilt from shortest paths towards the placed
// neighbours, where entering a site costs 8 * (chains already on it) + 1, then
// pruned and grown. Passes repeat until the chains are disjoint and valid.
#include <algorithm>
#include <utility>

#include "base/fault.h"
#include "embed/embed.h"

namespace quorvel::embed {

namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};
constexpr std::uint32_t kNoParent = 0xFFFFFFFFu;
// Totals above this count as unreachable when picking roots.
constexpr std::uint64_t kFiniteTotal = 0x3FFFFFFFFFFFFFFEULL;
constexpr std::size_t kRoots = 8;
constexpr std::uint64_t kStallRestart = 6;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t site_cost(std::uint64_t usage) {
  return usage > (kMax - 1) / 8 ? kMax : 8 * usage + 1;
}

bool sorted_contains(const Chain& sorted, std::uint64_t x) {
  return std::binary_search(sorted.begin(), sorted.end(), x);
}

struct Search {
  const graph::Graph& L;
  const graph::Graph& H;
  std::uint64_t n;
  std::uint64_t N;
  EmbedLcg rng;
  std::vector<Chain> chains;
  // usage[s]: chains holding s. While a variable is routed its own chain is
  // empty, so this is the number of other variables' chains on s.
  std::vector<std::uint64_t> usage;
  std::uint64_t counter = 0;

  // Scratch reused by every routing step.
  std::vector<std::uint64_t> dist;
  std::vector<std::uint32_t> parents;  // one row of N per placed neighbour
  std::vector<std::uint64_t> total;
  std::vector<std::uint8_t> keys;
  std::vector<std::vector<std::uint32_t>> buckets;  // ring of the bucket queue
  std::vector<std::uint32_t> mark;  // mark[s] == epoch: s is in the current set
  std::uint32_t epoch = 0;

  Search(const graph::Graph& l, const graph::Graph& h, std::uint64_t seed)
      : L(l), H(h), n(l.n), N(h.n), rng(seed), chains(l.n), usage(h.n, 0), dist(h.n),
        total(h.n), keys(h.n), mark(h.n, 0) {}

  void set_chain(std::uint64_t v, Chain c) {
    for (std::uint64_t s : chains[v]) --usage[s];
    for (std::uint64_t s : c) ++usage[s];
    chains[v] = std::move(c);
  }

  std::vector<std::uint64_t> placed_neighbours(std::uint64_t v) const {
    std::vector<std::uint64_t> P;
    for (std::uint64_t p = L.offsets[v]; p < L.offsets[v + 1]; ++p)
      if (!chains[L.ids[p]].empty()) P.push_back(L.ids[p]);
    return P;
  }

  std::uint32_t next_epoch() {
    if (++epoch == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      epoch = 1;
    }
    return epoch;
  }

  // Least used site, then highest degree, then lowest 10-bit key, then lowest index.
  std::uint64_t pick_site() {
    std::uint64_t best = 0;
    std::uint64_t bu = kMax, bd = 0, bk = kMax;
    for (std::uint64_t s = 0; s < N; ++s) {
      const std::uint64_t key = rng.key10();
      const std::uint64_t u = usage[s], d = H.degree(s);
      if (u < bu || (u == bu && (d > bd || (d == bd && key < bk)))) {
        best = s;
        bu = u;
        bd = d;
        bk = key;
      }
    }
    return best;
  }

  // Multi-source shortest paths from chain(u) into dist and one parent row.
  //
  // The search is defined as a priority queue popping (distance, site) pairs
  // in ascending order and accepting only strictly shorter offers. Entering b
  // costs the same from every neighbour, so the offer that sticks comes from
  // the first popped neighbour a with dist(a) = dist(b) - cost(b), which is
  // the lowest-indexed such neighbour. The distances alone therefore fix every
  // parent: they are found with a bucket queue (costs are small integers) and
  // the parents are read off afterwards in row order, giving the same result
  // in O(E + longest distance).
  void shortest_paths(const Chain& sources, std::uint32_t* parent) {
    std::uint64_t widest = 1;
    for (std::uint64_t s = 0; s < N; ++s) widest = std::max(widest, site_cost(usage[s]));
    const std::uint64_t ring = widest + 1;
    if (buckets.size() < ring) buckets.resize(ring);
    std::fill(dist.begin(), dist.end(), kMax);
    std::uint64_t pending = 0;
    for (std::uint64_t s : sources) {
      dist[s] = 0;
      buckets[0].push_back(static_cast<std::uint32_t>(s));
      ++pending;
    }
    // An offer is at most `widest` beyond the distance being settled, so a
    // ring of widest + 1 buckets never mixes two live distances.
    for (std::uint64_t d = 0; pending > 0; ++d) {
      std::vector<std::uint32_t>& bucket = buckets[d % ring];
      for (std::size_t k = 0; k < bucket.size(); ++k) {
        const std::uint32_t a = bucket[k];
        --pending;
        if (dist[a] != d) continue;  // settled earlier at a shorter distance
        for (std::uint64_t p = H.offsets[a]; p < H.offsets[a + 1]; ++p) {
          const std::uint32_t b = H.ids[p];
          const std::uint64_t nd = sat_add(d, site_cost(usage[b]));
          if (nd < dist[b]) {
            dist[b] = nd;
            buckets[nd % ring].push_back(b);
            ++pending;
          }
        }
      }
      bucket.clear();
    }
    for (std::uint64_t b = 0; b < N; ++b) {
      parent[b] = kNoParent;
      if (dist[b] == kMax) continue;
      if (dist[b] == 0) {  // only the sources are at distance 0
        parent[b] = static_cast<std::uint32_t>(b);
        continue;
      }
      const std::uint64_t before = dist[b] - site_cost(usage[b]);
      for (std::uint64_t p = H.offsets[b]; p < H.offsets[b + 1]; ++p)
        if (dist[H.ids[p]] == before) {
          parent[b] = H.ids[p];
          break;
        }
    }
  }

  // The 8 finite-total sites with the smallest (total, 3-bit key); equal pairs
  // keep ascending site order.
  std::vector<std::uint64_t> roots() {
    std::vector<std::uint64_t> c;
    for (std::uint64_t s = 0; s < N; ++s)
      if (total[s] <= kFiniteTotal) c.push_back(s);
    auto before = [&](std::uint64_t a, std::uint64_t b) {
      if (total[a] != total[b]) return total[a] < total[b];
      if (keys[a] != keys[b]) return keys[a] < keys[b];
      return a < b;
    };
    const std::size_t k = std::min(c.size(), kRoots);
    std::partial_sort(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k), c.end(), before);
    c.resize(k);
    return c;
  }

  std::uint64_t chain_cost(const Chain& c) const {
    std::uint64_t cost = 0;
    for (std::uint64_t s : c) cost = sat_add(cost, site_cost(usage[s]));
    return cost;
  }

  // Adds frontier sites (unused neighbours of the chain) with the most free
  // neighbours until the frontier is empty or as large as v's logical degree.
  void grow(std::uint64_t v, Chain& S) {
    const std::uint64_t want = L.degree(v);
    std::vector<std::uint64_t> frontier;
    for (;;) {
      const std::uint32_t in_s = next_epoch();
      for (std::uint64_t s : S) mark[s] = in_s;
      const std::uint32_t in_f = next_epoch();
      frontier.clear();
      for (std::uint64_t s : S) {
        for (std::uint64_t p = H.offsets[s]; p < H.offsets[s + 1]; ++p) {
          const std::uint64_t t = H.ids[p];
          if (usage[t] != 0 || mark[t] == in_s || mark[t] == in_f) continue;
          mark[t] = in_f;
          frontier.push_back(t);
        }
      }
      if (frontier.empty() || frontier.size() >= want) break;
      std::uint64_t best = frontier.front(), best_count = 0;
      bool first = true;
      for (std::uint64_t f : frontier) {
        std::uint64_t count = 0;
        for (std::uint64_t p = H.offsets[f]; p < H.offsets[f + 1]; ++p) {
          const std::uint64_t t = H.ids[p];
          if (usage[t] == 0 && mark[t] != in_s && mark[t] != in_f) ++count;
        }
        if (first || count >= best_count) {  // a tie goes to the later entry
          best = f;
          best_count = count;
          first = false;
        }
      }
      S.insert(std::lower_bound(S.begin(), S.end(), best), best);
    }
  }

  void route(std::uint64_t v) {
    set_chain(v, {});
    const std::vector<std::uint64_t> P = placed_neighbours(v);
    Chain S;
    if (P.empty()) {
      S.push_back(pick_site());
    } else {
      // One u32 parent row per placed neighbour and a running total keep the
      // memory at |P| * N * 4 bytes: saturating sums of non-negative terms do
      // not depend on their order, so the totals equal a sum taken at the end.
      parents.resize(P.size() * N);
      std::fill(total.begin(), total.end(), 0);
      for (std::size_t k = 0; k < P.size(); ++k) {
        ++counter;
        std::uint32_t* parent = parents.data() + k * N;
        shortest_paths(chains[P[k]], parent);
        for (std::uint64_t s = 0; s < N; ++s) total[s] = sat_add(total[s], dist[s]);
        for (std::uint64_t s : chains[P[k]]) total[s] = sat_add(total[s], site_cost(usage[s]));
      }
      for (std::uint64_t s = 0; s < N; ++s) keys[s] = static_cast<std::uint8_t>(rng.key3());
      bool found = false;
      std::uint64_t best_cost = kMax;
      for (std::uint64_t r : roots()) {
        Chain T{r};
        bool reached = true;
        for (std::size_t k = 0; k < P.size() && reached; ++k) {
          const std::uint32_t* parent = parents.data() + k * N;
          if (parent[r] == kNoParent) {
            reached = false;
            break;
          }
          // Walk towards chain(u), stopping before its sites (their own parents).
          for (std::uint64_t cur = r; parent[cur] != cur;) {
            const std::uint64_t p = parent[cur];
            if (parent[p] == p) break;
            T.push_back(p);
            cur = p;
          }
        }
        if (!reached) continue;
        std::sort(T.begin(), T.end());
        T.erase(std::unique(T.begin(), T.end()), T.end());
        T = prune_chain(T, P, chains, H);
        const std::uint64_t cost = chain_cost(T);
        if (!found || cost < best_cost) {
          found = true;
          best_cost = cost;
          S = std::move(T);
        }
      }
      if (!found) return;
    }
    grow(v, S);
    set_chain(v, std::move(S));
  }

  std::uint64_t overlap() const {
    std::uint64_t o = 0;
    for (std::uint64_t u : usage) o += u > 1 ? u - 1 : 0;
    return o;
  }

  std::optional<Embedding> run(std::uint64_t tries, std::uint64_t max_steps) {
    std::vector<std::uint64_t> order(n);
    for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
    sort_by_degree_desc(order, L);
    std::pair<std::uint64_t, std::uint64_t> best{kMax, kMax};
    std::uint64_t stall = 0;
    for (std::uint64_t pass = 0; pass <= tries; ++pass) {
      if (counter >= max_steps) return std::nullopt;
      for (std::uint64_t v : order) route(v);
      for (std::uint64_t v = 0; v < n; ++v)
        if (!chains[v].empty()) set_chain(v, prune_chain(chains[v], placed_neighbours(v), chains, H));
      const std::uint64_t over = overlap();
      const bool complete =
          std::none_of(chains.begin(), chains.end(), [](const Chain& c) { return c.empty(); });
      if (complete && over == 0 && !check(chains, L, H)) return Embedding{chains, N};
      if (pass == tries) return std::nullopt;
      std::uint64_t length = 0;
      for (const Chain& c : chains) length += c.size();
      if (std::make_pair(over, length) < best) {
        best = {over, length};
        stall = 0;
      } else {
        ++stall;
      }
      if (stall < kStallRestart) {
        for (std::uint64_t i = n; i >= 2; --i) std::swap(order[i - 1], order[rng.below(i)]);
      } else {
        for (std::uint64_t v = 0; v < n; ++v) set_chain(v, {});
        sort_by_degree_desc(order, L);
        best = {kMax, kMax};
        stall = 0;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

EmbedLcg::EmbedLcg(std::uint64_t seed)
    : state(seed * 0x5851F42D4C957F2DULL + 0x14057B7EF767814FULL) {}

std::uint64_t EmbedLcg::next() {
  state = state * 0x5851F42D4C957F2DULL + 0x14057B7EF767814FULL;
  return state ^ (state >> 33);
}

std::vector<Chain> identity_chains(std::uint64_t n) {
  std::vector<Chain> c(n);
  for (std::uint64_t i = 0; i < n; ++i) c[i] = {i};
  return c;
}

void sort_by_degree_desc(std::vector<std::uint64_t>& order, const graph::Graph& logical) {
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return logical.degree(a) > logical.degree(b);
  });
}

Chain without_position(const Chain& list, std::uint64_t position) {
  Chain out;
  out.reserve(list.size());
  for (std::uint64_t k = 0; k < list.size(); ++k)
    if (k != position) out.push_back(list[k]);
  return out;
}

// touch[a][k]: site a of the chain is in chain(L[k]) or next to one of its
// sites. A candidate without position p still touches neighbour k exactly when
// another site of it touches k, so per-neighbour counts of touching sites
// decide each candidate without rescanning the neighbours' chains.
Chain prune_chain(const Chain& c, const std::vector<std::uint64_t>& neighbours,
                  const std::vector<Chain>& chains, const graph::Graph& hardware) {
  const std::size_t K = neighbours.size();
  Chain C = c;
  std::vector<std::uint8_t> touch(C.size() * K, 0);
  std::vector<std::uint64_t> count(K, 0);
  for (std::size_t k = 0; k < K; ++k) {
    Chain other = chains[neighbours[k]];
    std::sort(other.begin(), other.end());
    if (other.empty()) continue;
    for (std::size_t a = 0; a < C.size(); ++a) {
      const std::uint64_t s = C[a];
      bool t = sorted_contains(other, s);
      if (s < hardware.n)
        for (std::uint64_t p = hardware.offsets[s]; p < hardware.offsets[s + 1] && !t; ++p)
          t = sorted_contains(other, hardware.ids[p]);
      touch[a * K + k] = t ? 1 : 0;
      count[k] += t ? 1 : 0;
    }
  }
  std::size_t position = 0;
  while (C.size() > 1 && position < C.size()) {
    bool keeps_touch = true;
    for (std::size_t k = 0; k < K && keeps_touch; ++k)
      if (touch[position * K + k] && count[k] < 2) keeps_touch = false;
    if (keeps_touch && chain_connected(without_position(C, position), hardware)) {
      for (std::size_t k = 0; k < K; ++k) count[k] -= touch[position * K + k];
      C.erase(C.begin() + static_cast<std::ptrdiff_t>(position));
      touch.erase(touch.begin() + static_cast<std::ptrdiff_t>(position * K),
                  touch.begin() + static_cast<std::ptrdiff_t>((position + 1) * K));
      position = 0;
    } else {
      ++position;
    }
  }
  return C;
}

std::optional<Embedding> find_embedding(const graph::Graph& logical, const graph::Graph& hardware,
                                        std::uint64_t seed, std::uint64_t tries,
                                        std::uint64_t max_steps) {
  const std::uint64_t n = logical.n, N = hardware.n;
  if (n == 0) return Embedding{{}, N};
  if (n > N || site_lower_bound(logical, hardware) > N) return std::nullopt;
  std::vector<Chain> identity = identity_chains(n);
  if (!check(identity, logical, hardware)) return Embedding{std::move(identity), N};
  // Parent rows hold u32 site indices with one value kept for "none".
  if (N >= kNoParent) return std::nullopt;
  Search search(logical, hardware, seed);
  return search.run(tries, max_steps);
}

}  // namespace quorvel::embed
