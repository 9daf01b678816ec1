/*
 * Finds a minimum-distance perfect matching by turning each finite distance d into the positive
 * weight W - d + 1 and running a dense primal-dual blossom search for a maximum-weight matching.
 * All state of one run lives in Blossom: vertex-pair weights, the best vertex pair joining every
 * two nodes, the flowers, duals, labels, mates, slacks and tree links. min_weight_perfect_matching
 * fills these records, then calls search at most m/2 times. Each call grows alternating trees from
 * exposed nodes, shifts duals and forms or expands blossoms until it augments or a vertex dual
 * would reach zero. The mates are then turned into 0-based indices, checked to form a perfect
 * pairing and priced with the original distances.
 */
#include "matching/matching.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/alloc.h"
#include "base/fault.h"

namespace quorvel::matching {

namespace {

// Start of the minimum in search. It stays kInf only when no inner blossom and no slack limits the
// dual step, and then the first outer vertex ends the phase.
constexpr std::int64_t kInf = std::numeric_limits<std::int64_t>::max();

// Node labels.
constexpr std::uint8_t kOuter = 0, kInner = 1, kFree = 2;

// The edge record of an ordered node pair: the vertices at its two ends (0,
// 0 for none). Its weight is always the weight of that vertex pair, so it is
// read from the vertex matrix instead of being stored with every record.
struct Pair {
  // Vertex inside the first node of the pair; v is the vertex inside the second node.
  std::uint32_t u = 0;
  std::uint32_t v = 0;
};

// Working record of one run. Nodes 1..m are vertices, m+1..2m blossoms; 0
// means none.
struct Blossom {
  std::uint64_t m = 0;       // vertices
  std::uint64_t nodes = 0;   // 2m + 1
  std::uint64_t n_x = 0;     // largest node in use
  // Row and column 0 stay zero, so a record of Pair{} reads weight 0, which set_slack and
  // add_blossom treat as no edge.
  std::vector<std::int64_t> w;          // (m+1) x (m+1) vertex-pair weights, 0 = no edge
  // Entry (a, b) is the vertex pair, one end in a and one in b, of least reduced cost found when
  // the blossoms were built; for two vertices it is the pair itself.
  std::vector<Pair> g;                  // nodes x nodes
  // Entry (b, x) is the child of blossom b that contains vertex x, or 0 when x lies outside b; a
  // vertex maps only to itself.
  std::vector<std::uint32_t> flower_from;  // nodes x (m+1)
  // Dual of each node. Vertex duals start at the heaviest weight and blossom duals at 0; in a dual
  // step vertices move by d and blossoms by 2d.
  std::vector<std::int64_t> lab;
  // mate holds the vertex at the far end of a node's matched edge (0 when exposed). st is the
  // outermost blossom holding a node (0 for an unused blossom slot). pa is the vertex from which
  // an inner node was reached. slack is the outer vertex of least reduced cost towards a node. vis
  // holds the lca stamps.
  std::vector<std::uint32_t> mate, slack, st, pa, vis;
  std::vector<std::uint8_t> label;
  // Children of each blossom in order around its odd cycle, base first.
  std::vector<std::vector<std::uint32_t>> flower;
  // stack holds outer vertices waiting for a scan; work is scratch space for q_push and set_st.
  std::vector<std::uint32_t> stack, work;
  std::uint32_t visit = 0;

  Pair& edge(std::uint64_t a, std::uint64_t b) { return g[a * nodes + b]; }
  std::int64_t weight(Pair e) const { return w[e.u * (m + 1) + e.v]; }
  std::uint32_t& from(std::uint64_t b, std::uint64_t x) { return flower_from[b * (m + 1) + x]; }
  // Reduced cost lab[u] + lab[v] - 2 w of an edge record.
  std::int64_t delta(Pair e) const { return lab[e.u] + lab[e.v] - 2 * weight(e); }

  // Keeps for node x the outer vertex whose record to x has the smaller reduced cost; slack 0
  // means none yet.
  void update_slack(std::uint32_t u, std::uint32_t x) {
    if (slack[x] == 0 || delta(edge(u, x)) < delta(edge(slack[x], x))) slack[x] = u;
  }
  // Rebuilds the slack of x from scratch over every vertex that has an edge to x and lies outside
  // x in an outer node.
  void set_slack(std::uint32_t x) {
    slack[x] = 0;
    for (std::uint32_t u = 1; u <= m; ++u)
      if (weight(edge(u, x)) > 0 && st[u] != x && label[st[u]] == kOuter) update_slack(u, x);
  }
  // Pushes a vertex, or every vertex of a blossom in flower order.
  void q_push(std::uint32_t x) {
    work.assign(1, x);
    while (!work.empty()) {
      const std::uint32_t y = work.back();
      work.pop_back();
      if (y <= m) {
        stack.push_back(y);
        continue;
      }
      // Children are pushed in reverse so the first child is popped first, which keeps flower
      // order without recursion.
      for (auto it = flower[y].rbegin(); it != flower[y].rend(); ++it) work.push_back(*it);
    }
  }
  // Marks x and every node nested in it as held by b, walking the nesting with the work stack.
  void set_st(std::uint32_t x, std::uint32_t b) {
    work.assign(1, x);
    while (!work.empty()) {
      const std::uint32_t y = work.back();
      work.pop_back();
      st[y] = b;
      if (y > m)
        for (std::uint32_t c : flower[y]) work.push_back(c);
    }
  }
  // Position of xr in flower[b], turning the flower so that the position is even.
  std::uint64_t even_position(std::uint32_t b, std::uint32_t xr) {
    auto& f = flower[b];
    const auto it = std::find(f.begin(), f.end(), xr);
    QV_ASSERT(it != f.end(), "xr is a petal of b");
    const std::uint64_t pr = static_cast<std::uint64_t>(it - f.begin());
    // Reversing all children but the base keeps the cycle and moves position pr to size - pr,
    // which is even because a blossom's cycle has odd length. With 5 children and xr at 3, xr
    // lands at 2.
    if (pr % 2 == 1) {
      std::reverse(f.begin() + 1, f.end());
      return f.size() - pr;
    }
    return pr;
  }
  // Matches node u through its record to v. For a blossom, the child xr holding u's end vertex is
  // moved to an even position, and the pairs 0-1, 2-3, ... before it are matched both ways. Then
  // xr is matched to v, and the flower is rotated so xr becomes the base.
  void set_match(std::uint32_t u, std::uint32_t v) {
    const Pair e = edge(u, v);
    mate[u] = e.v;
    if (u <= m) return;
    const std::uint32_t xr = from(u, e.u);
    const std::uint64_t pr = even_position(u, xr);
    for (std::uint64_t i = 0; i < pr; ++i) set_match(flower[u][i], flower[u][i ^ 1]);
    set_match(xr, v);
    std::rotate(flower[u].begin(), flower[u].begin() + static_cast<std::ptrdiff_t>(pr),
                flower[u].end());
  }
  // Flips the alternating path from u up to its tree root. u takes v, the node holding u's old
  // mate takes the vertex above it through pa, and the walk repeats from there until u had no
  // mate.
  void augment(std::uint32_t u, std::uint32_t v) {
    for (;;) {
      const std::uint32_t xnv = st[mate[u]];
      set_match(u, v);
      if (xnv == 0) return;
      set_match(xnv, st[pa[xnv]]);
      u = st[pa[xnv]];
      v = xnv;
    }
  }
  // Steps alternately from u and v towards their roots, one outer node at a time (through the
  // mate, then pa), stamping each node with the current visit. The first node reached twice is the
  // nearest common outer ancestor. Returns 0 when both walks end at their roots apart, so the two
  // trees differ.
  std::uint32_t lca(std::uint32_t u, std::uint32_t v) {
    if (++visit == 0) {  // the stamps wrapped: clear them once
      std::fill(vis.begin(), vis.end(), 0);
      visit = 1;
    }
    for (; u != 0 || v != 0; std::swap(u, v)) {
      // A walk that has passed its root idles while the other one continues.
      if (u == 0) continue;
      if (vis[u] == visit) return u;
      vis[u] = visit;
      u = st[mate[u]];
      if (u != 0) u = st[pa[u]];
    }
    return 0;
  }
  // Shrinks the odd cycle closed by the tight edge between outer nodes u and v, whose common
  // ancestor is anc, into one outer blossom.
  void add_blossom(std::uint32_t u, std::uint32_t anc, std::uint32_t v) {
    std::uint32_t b = static_cast<std::uint32_t>(m + 1);
    while (b <= n_x && st[b] != 0) ++b;
    if (b > n_x) ++n_x;
    QV_ASSERT(n_x < nodes, "a free blossom node");
    lab[b] = 0;
    label[b] = kOuter;
    mate[b] = mate[anc];
    auto& f = flower[b];
    f.assign(1, anc);
    // Collects u's side upward as pairs of a node and its mate's node. The inner nodes met this
    // way become part of an outer blossom, so their vertices are queued for a scan.
    for (std::uint32_t x = u, y = 0; x != anc; x = st[pa[y]]) {
      f.push_back(x);
      f.push_back(y = st[mate[x]]);
      q_push(y);
    }
    // Reversing u's side yields the cycle anc, ..., u; v's side then runs from v back towards anc.
    std::reverse(f.begin() + 1, f.end());
    for (std::uint32_t x = v, y = 0; x != anc; x = st[pa[y]]) {
      f.push_back(x);
      f.push_back(y = st[mate[x]]);
      q_push(y);
    }
    set_st(b, b);
    // Pair{} reads weight 0, which marks "no record yet" for the merge below.
    for (std::uint64_t x = 1; x <= n_x; ++x) edge(b, x) = edge(x, b) = Pair{};
    for (std::uint64_t x = 1; x <= m; ++x) from(b, x) = 0;
    for (std::uint32_t xs : f) {
      for (std::uint64_t x = 1; x <= n_x; ++x)
        if (weight(edge(b, x)) == 0 || delta(edge(xs, x)) < delta(edge(b, x))) {
          edge(b, x) = edge(xs, x);
          edge(x, b) = edge(x, xs);
        }
      for (std::uint64_t x = 1; x <= m; ++x)
        if (from(xs, x) != 0) from(b, x) = xs;
    }
    set_slack(b);
  }
  // Dissolves an inner blossom b whose dual fell to 0 during a search, making its children
  // outermost. The even path from the base to xr (the child holding the vertex joined to b's tree
  // parent) is relabelled inner, outer, ... so the tree stays alternating. xr becomes inner under
  // pa[b], and the remaining children become free.
  void expand_blossom(std::uint32_t b) {
    for (std::uint32_t x : flower[b]) set_st(x, x);
    const std::uint32_t xr = from(b, edge(b, pa[b]).u);
    const std::uint64_t pr = even_position(b, xr);
    for (std::uint64_t i = 0; i < pr; i += 2) {
      const std::uint32_t xs = flower[b][i], xns = flower[b][i + 1];
      pa[xs] = edge(xns, xs).u;
      label[xs] = kInner;
      label[xns] = kOuter;
      slack[xs] = 0;
      set_slack(xns);
      q_push(xns);
    }
    label[xr] = kInner;
    pa[xr] = pa[b];
    for (std::uint64_t i = pr + 1; i < flower[b].size(); ++i) {
      const std::uint32_t xs = flower[b][i];
      label[xs] = kFree;
      set_slack(xs);
    }
    // Slot b may now be reused by add_blossom.
    st[b] = 0;
  }
  // True when the edge completed an augmenting path.
  bool on_found_edge(Pair e) {
    const std::uint32_t U = st[e.u], V = st[e.v];
    // A free V is always matched, because every exposed node starts outer. V becomes inner, and
    // its mate's node joins the tree as outer.
    if (label[V] == kFree) {
      pa[V] = e.u;
      label[V] = kInner;
      const std::uint32_t nu = st[mate[V]];
      slack[V] = slack[nu] = 0;
      label[nu] = kOuter;
      q_push(nu);
      return false;
    }
    if (label[V] == kOuter) {
      const std::uint32_t a = lca(U, V);
      // Different roots: the path from one root through U and V to the other root is augmenting,
      // so it is flipped from both ends.
      if (a == 0) {
        augment(U, V);
        augment(V, U);
        return true;
      }
      add_blossom(U, a, V);
    }
    return false;
  }
  // Scans the row of outer vertex u; the row of weights is contiguous. The
  // labels do not change during a scan, but st[u] does when a found edge
  // closes a blossom around u, so it is read afresh for every v.
  bool scan(std::uint32_t u) {
    const std::int64_t* row = &w[u * (m + 1)];
    const std::int64_t lu = lab[u];
    for (std::uint32_t v = 1; v <= m; ++v) {
      // Weight 0 means no edge, and a pair inside one outermost blossom needs no scan.
      if (row[v] <= 0 || st[u] == st[v]) continue;
      // A tight edge is acted on at once; any other edge may give the least slack of V's outermost
      // node.
      if (lu + lab[v] - 2 * row[v] == 0) {
        if (on_found_edge(Pair{u, v})) return true;
      } else {
        update_slack(u, st[v]);
      }
    }
    return false;
  }
  // One phase: true when it augmented the matching.
  bool search() {
    // Labels and slacks are reset for every node in use, and each outermost exposed node becomes
    // an outer root.
    std::fill(label.begin(), label.begin() + static_cast<std::ptrdiff_t>(n_x + 1), kFree);
    std::fill(slack.begin(), slack.begin() + static_cast<std::ptrdiff_t>(n_x + 1), 0);
    stack.clear();
    for (std::uint32_t x = 1; x <= n_x; ++x)
      if (st[x] == x && mate[x] == 0) {
        pa[x] = 0;
        label[x] = kOuter;
        q_push(x);
      }
    // No exposed outermost node: the matching is already perfect.
    if (stack.empty()) return false;
    for (;;) {
      while (!stack.empty()) {
        const std::uint32_t u = stack.back();
        stack.pop_back();
        // A vertex whose outermost node has since turned inner is not scanned.
        if (label[st[u]] == kInner) continue;
        if (scan(u)) return true;
      }
      // d is bounded by the quantities the dual step shrinks: inner blossom duals fall by 2d,
      // edges from outer vertices to free nodes by d, and edges between two outer nodes by 2d.
      std::int64_t d = kInf;
      for (std::uint64_t b = m + 1; b <= n_x; ++b)
        if (st[b] == b && label[b] == kInner) d = std::min(d, lab[b] / 2);
      for (std::uint32_t x = 1; x <= n_x; ++x)
        if (st[x] == x && slack[x] != 0) {
          const std::int64_t e = delta(edge(slack[x], x));
          if (label[x] == kFree) d = std::min(d, e);
          else if (label[x] == kOuter) d = std::min(d, e / 2);
        }
      for (std::uint64_t u = 1; u <= m; ++u) {
        const std::uint8_t l = label[st[u]];
        if (l == kOuter) {
          // An outer vertex dual would reach zero, so the phase ends without augmenting and the
          // caller stops.
          if (lab[u] <= d) return false;
          lab[u] -= d;
        } else if (l == kInner) {
          lab[u] += d;
        }
      }
      for (std::uint64_t b = m + 1; b <= n_x; ++b)
        if (st[b] == b) {
          if (label[b] == kOuter) lab[b] += 2 * d;
          else if (label[b] == kInner) lab[b] -= 2 * d;
        }
      stack.clear();
      // Edges made tight by the step are fed back through on_found_edge. The check st[slack[x]] !=
      // x skips a slack vertex that now lies inside x.
      for (std::uint32_t x = 1; x <= n_x; ++x)
        if (st[x] == x && slack[x] != 0 && st[slack[x]] != x && delta(edge(slack[x], x)) == 0)
          if (on_found_edge(edge(slack[x], x))) return true;
      // Inner blossoms whose dual reached 0 are opened so their children can take labels.
      for (std::uint32_t b = static_cast<std::uint32_t>(m + 1); b <= n_x; ++b)
        if (st[b] == b && label[b] == kInner && lab[b] == 0) expand_blossom(b);
    }
  }
};

}  // namespace

// Adds the sizes of the node-pair records, the weight matrix, the flower_from table and 64 bytes
// per node for the small lists. Each term and the sum are checked by bytes_within_limit.
std::optional<std::uint64_t> working_bytes(std::uint64_t m) {
  if (m > (std::uint64_t{1} << 30)) return std::nullopt;  // node numbers are u32
  const std::uint64_t nodes = 2 * m + 1;
  const auto pairs = bytes_within_limit(nodes, nodes * sizeof(Pair));
  const auto weights = bytes_within_limit(m + 1, (m + 1) * sizeof(std::int64_t));
  const auto from = bytes_within_limit(nodes, (m + 1) * sizeof(std::uint32_t));
  const auto lists = bytes_within_limit(nodes, 64);
  if (!pairs || !weights || !from || !lists) return std::nullopt;
  return bytes_within_limit(1, *pairs + *weights + *from + *lists);
}

std::optional<Matching> min_weight_perfect_matching(std::uint64_t m,
                                                    const std::vector<std::int64_t>& D) {
  // m = 0 has the empty perfect matching.
  if (m == 0) return Matching{};
  // The quotient and remainder test rejects a size that is not m*m without computing m*m, which
  // could overflow.
  if (m % 2 != 0 || D.size() / m != m || D.size() % m != 0) return std::nullopt;
  bool any = false;
  std::int64_t largest = 0;
  // W is the largest finite distance over pairs i < j; only the upper triangle decides it.
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = i + 1; j < m; ++j) {
      const std::int64_t d = D[i * m + j];
      if (d < kNoEdge && (!any || d > largest)) largest = d, any = true;
    }
  if (!any) return std::nullopt;

  Blossom B;
  B.m = m;
  B.nodes = 2 * m + 1;
  B.n_x = m;
  B.w.assign((m + 1) * (m + 1), 0);
  std::int64_t heaviest = 0;
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < m; ++j) {
      const std::int64_t d = D[i * m + j];
      // The diagonal and missing pairs keep weight 0, meaning no edge.
      if (i == j || d >= kNoEdge) continue;
      // largest - d + 1 >= 1; a distance far below zero cannot be weighted.
      std::int64_t wt = 0;
      if (__builtin_sub_overflow(largest, d, &wt) || wt >= kNoEdge * 4) return std::nullopt;
      // With W = 10, d = 3 gives weight 8 and d = 10 gives weight 1. The cap rejects differences
      // of 2^52 or more.
      B.w[(i + 1) * (m + 1) + (j + 1)] = wt + 1;
      // The heaviest weight becomes every vertex's starting dual, so each reduced cost 2*heaviest
      // - 2w starts at 0 or above.
      heaviest = std::max(heaviest, wt + 1);
    }
  const std::uint64_t N = B.nodes;
  B.g.assign(N * N, Pair{});
  for (std::uint32_t i = 1; i <= m; ++i)
    for (std::uint32_t j = 1; j <= m; ++j) B.edge(i, j) = Pair{i, j};
  B.flower_from.assign(N * (m + 1), 0);
  for (std::uint32_t u = 1; u <= m; ++u) B.from(u, u) = u;
  B.lab.assign(N, 0);
  for (std::uint64_t u = 1; u <= m; ++u) B.lab[u] = heaviest;
  B.mate.assign(N, 0);
  B.slack.assign(N, 0);
  B.pa.assign(N, 0);
  B.vis.assign(N, 0);
  B.st.assign(N, 0);
  for (std::uint32_t u = 1; u <= m; ++u) B.st[u] = u;
  B.label.assign(N, kFree);
  B.flower.assign(N, {});
  B.stack.reserve(m);

  // Each successful phase matches one more pair, so m/2 phases suffice; a failed phase means no
  // further augmentation is possible.
  for (std::uint64_t phase = 0; phase < m / 2; ++phase)
    if (!B.search()) break;

  Matching out;
  out.mates.resize(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    // An exposed vertex means the finite pairs admit no perfect matching.
    if (B.mate[i + 1] == 0) return std::nullopt;
    out.mates[i] = B.mate[i + 1] - 1;
  }
  for (std::uint64_t i = 0; i < m; ++i) {
    const std::uint64_t j = out.mates[i];
    if (j == i || out.mates[j] != i) return std::nullopt;
    // The cost sums the original distance D[i][j] once per pair and refuses on overflow.
    if (i < j && __builtin_add_overflow(out.cost, D[i * m + j], &out.cost)) return std::nullopt;
  }
  return out;
}

}  // namespace quorvel::matching
