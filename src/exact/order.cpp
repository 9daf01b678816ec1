// Elimination orders: greedy minimum fill, nested dissection, and the width of
// an order.
#include <algorithm>
#include <limits>
#include <set>

#include "base/fault.h"
#include "exact/exact.h"

namespace quorvel::exact {

namespace {

// The graph with fill edges: a sorted neighbour list per spin and a live mask.
// An eliminated spin is left in its neighbours' lists and filtered by the mask
// on reading, so eliminating a spin of high degree never rewrites other lists.
class FillGraph {
 public:
  explicit FillGraph(const Neighbours& nb) : adj_(nb.size()), live_(nb.size(), 1) {
    const std::uint64_t n = nb.size();
    QV_ASSERT(n <= std::numeric_limits<std::uint32_t>::max(), "too many spins for an order");
    for (std::uint64_t v = 0; v < n; ++v) {
      auto& row = adj_[v];
      row.reserve(nb.offsets[v + 1] - nb.offsets[v]);
      for (std::uint64_t p = nb.offsets[v]; p < nb.offsets[v + 1]; ++p) {
        QV_ASSERT(nb.ids[p] < n && nb.ids[p] != v, "neighbour list out of range");
        row.push_back(static_cast<std::uint32_t>(nb.ids[p]));
      }
      std::sort(row.begin(), row.end());
      row.erase(std::unique(row.begin(), row.end()), row.end());
    }
  }

  bool live(std::uint32_t v) const { return live_[v] != 0; }
  void kill(std::uint32_t v) { live_[v] = 0; }
  const std::vector<std::uint32_t>& row(std::uint32_t v) const { return adj_[v]; }

  bool adjacent(std::uint32_t a, std::uint32_t b) const {
    return std::binary_search(adj_[a].begin(), adj_[a].end(), b);
  }

  // v's live neighbours, ascending.
  void live_neighbours(std::uint32_t v, std::vector<std::uint32_t>& out) const {
    out.clear();
    for (std::uint32_t u : adj_[v])
      if (live_[u]) out.push_back(u);
  }

  void join(std::uint32_t a, std::uint32_t b) {
    insert(adj_[a], b);
    insert(adj_[b], a);
  }

  // Calls f(u) for every live u adjacent to both a and b: walks the shorter
  // list and searches the longer.
  template <class F>
  void for_common(std::uint32_t a, std::uint32_t b, F&& f) const {
    const auto* small = &adj_[a];
    const auto* large = &adj_[b];
    if (small->size() > large->size()) std::swap(small, large);
    for (std::uint32_t u : *small)
      if (live_[u] && std::binary_search(large->begin(), large->end(), u)) f(u);
  }

  // Joins every pair of `clique` that is not yet adjacent.
  void join_all(const std::vector<std::uint32_t>& clique) {
    for (std::size_t i = 0; i < clique.size(); ++i)
      for (std::size_t k = i + 1; k < clique.size(); ++k)
        if (!adjacent(clique[i], clique[k])) join(clique[i], clique[k]);
  }

 private:
  static void insert(std::vector<std::uint32_t>& row, std::uint32_t u) {
    row.insert(std::lower_bound(row.begin(), row.end(), u), u);
  }

  std::vector<std::vector<std::uint32_t>> adj_;
  std::vector<std::uint8_t> live_;
};

struct FillKey {
  std::uint64_t fill;
  std::uint64_t degree;
  std::uint32_t v;
  auto operator<=>(const FillKey&) const = default;
};

}  // namespace

Neighbours neighbour_lists(const graph::Graph& g) {
  Neighbours nb;
  nb.offsets.assign(g.offsets.begin(), g.offsets.end());
  if (nb.offsets.empty()) nb.offsets.push_back(0);
  nb.ids.assign(g.ids.begin(), g.ids.end());
  return nb;
}

// The keys are kept exactly by counting, for every live spin u, the triangles
// tri[u] of the live fill graph through u: fill(u) = C(deg u, 2) - tri[u].
// Joining a and b adds one triangle for each live common neighbour; removing v
// takes from each live neighbour a of v the |N| - 1 triangles (a, v, b), all of
// whose edges exist once N is a clique. Only the spins of N and the common
// neighbours of a joined pair change key, which is the neighbourhood whose keys
// the greedy rule recomputes; every other key stays as it was.
Order min_fill_order(std::uint64_t n, const Neighbours& nb) {
  QV_ASSERT(nb.size() == n, "neighbour lists do not match n");
  FillGraph fg(nb);
  std::vector<std::uint64_t> deg(n), tri(n, 0);
  for (std::uint64_t v = 0; v < n; ++v) deg[v] = fg.row(static_cast<std::uint32_t>(v)).size();
  // Each triangle a < b < w once, from its edge (a, b).
  for (std::uint32_t a = 0; a < n; ++a)
    for (std::uint32_t b : fg.row(a)) {
      if (b < a) continue;
      fg.for_common(a, b, [&](std::uint32_t w) {
        if (w > b) {
          ++tri[a];
          ++tri[b];
          ++tri[w];
        }
      });
    }
  auto key_of = [&](std::uint32_t u) {
    const std::uint64_t d = deg[u];
    const std::uint64_t pairs = d % 2 == 0 ? (d / 2) * (d - 1) : d * ((d - 1) / 2);
    return FillKey{pairs - tri[u], d, u};
  };
  std::vector<FillKey> stored(n);
  for (std::uint32_t v = 0; v < n; ++v) stored[v] = key_of(v);
  std::vector<FillKey> sorted_keys(stored);
  std::sort(sorted_keys.begin(), sorted_keys.end());
  std::set<FillKey> keys(sorted_keys.begin(), sorted_keys.end());
  std::vector<FillKey>().swap(sorted_keys);

  Order result;
  result.order.reserve(n);
  std::vector<std::uint32_t> N, touched;
  while (!keys.empty()) {
    const std::uint32_t v = keys.begin()->v;
    keys.erase(keys.begin());
    fg.live_neighbours(v, N);
    result.width = std::max<std::uint64_t>(result.width, N.size());
    touched.clear();
    for (std::size_t i = 0; i < N.size(); ++i)
      for (std::size_t k = i + 1; k < N.size(); ++k) {
        const std::uint32_t a = N[i], b = N[k];
        if (fg.adjacent(a, b)) continue;
        std::uint64_t common = 0;
        fg.for_common(a, b, [&](std::uint32_t u) {
          ++tri[u];
          ++common;
          touched.push_back(u);
        });
        tri[a] += common;
        tri[b] += common;
        fg.join(a, b);
        ++deg[a];
        ++deg[b];
      }
    fg.kill(v);
    for (std::uint32_t a : N) {
      --deg[a];
      tri[a] -= N.size() - 1;
    }
    auto refresh = [&](std::uint32_t u) {
      if (!fg.live(u)) return;
      const FillKey k = key_of(u);
      if (k == stored[u]) return;
      keys.erase(stored[u]);
      keys.insert(k);
      stored[u] = k;
    };
    for (std::uint32_t a : N) refresh(a);
    for (std::uint32_t u : touched) refresh(u);
    result.order.push_back(v);
  }
  return result;
}

std::uint64_t order_width(const Neighbours& nb, const std::vector<std::uint64_t>& order,
                          std::uint64_t stop) {
  FillGraph fg(nb);
  std::uint64_t width = 0;
  std::vector<std::uint32_t> N;
  for (std::uint64_t v64 : order) {
    QV_ASSERT(v64 < nb.size(), "order names a spin out of range");
    const auto v = static_cast<std::uint32_t>(v64);
    if (!fg.live(v)) continue;
    fg.live_neighbours(v, N);
    width = std::max<std::uint64_t>(width, N.size());
    if (width >= stop) return width;
    fg.join_all(N);
    fg.kill(v);
  }
  return width;
}

// Nested dissection on an explicit stack of tasks.
//
// Every set the recursion works on is a subsequence of the given vertex list,
// kept in that list's order (its rank). A set lives in a slice of the work
// array W and owns its vertices through group[v] == its id; vertices that
// leave a set are relabelled and left in the slice as holes, skipped on
// reading. Splitting off a breadth-first component therefore costs the size of
// the component, not of the whole set: the unreached rest stays in place under
// the same id. The reached side A gets a fresh slice of its own at the top of
// W; separator levels and peeled components wait in the emit buffer E. Tasks
// leave the stack in the order the recursion would finish them, so W and E
// are both used as stacks and can be cut back when a task is taken.
void nested_dissection(const std::vector<std::uint64_t>& vertices, const Neighbours& nb,
                       std::vector<std::uint64_t>& out) {
  constexpr std::uint64_t kSmall = 13;
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t n = nb.size();
  if (vertices.size() < kSmall) {
    out.insert(out.end(), vertices.begin(), vertices.end());
    return;
  }
  std::vector<std::uint64_t> group(n, kNone), rank(n, 0), level(n, kNone);
  for (std::uint64_t r = 0; r < vertices.size(); ++r) {
    const std::uint64_t v = vertices[r];
    QV_ASSERT(v < n && group[v] == kNone, "dissection of a repeated or unknown vertex");
    group[v] = 0;
    rank[v] = r;
  }
  out.reserve(out.size() + vertices.size());

  struct Task {
    bool emit;
    std::uint64_t lo, hi;  // slice of W (a set) or of E (vertices to append)
    std::uint64_t id;      // the set's group id
    std::uint64_t count;   // vertices of the set still in the slice
  };
  std::vector<std::uint64_t> W(vertices), E, queue, sizes;
  std::vector<Task> stack{{false, 0, vertices.size(), 0, vertices.size()}};
  std::uint64_t next_id = 1;
  auto by_rank = [&](std::uint64_t a, std::uint64_t b) { return rank[a] < rank[b]; };

  while (!stack.empty()) {
    Task t = stack.back();
    stack.pop_back();
    if (t.emit) {
      out.insert(out.end(), E.begin() + static_cast<std::ptrdiff_t>(t.lo),
                 E.begin() + static_cast<std::ptrdiff_t>(t.hi));
      E.resize(t.lo);
      continue;
    }
    W.resize(t.hi);  // everything above belonged to finished tasks
    auto append_members = [&] {
      for (std::uint64_t p = t.lo; p < t.hi; ++p)
        if (group[W[p]] == t.id) out.push_back(W[p]);
    };
    if (t.count < kSmall) {
      append_members();
      continue;
    }
    // Holes at the front never rejoin the set, so the start only moves forward.
    while (group[W[t.lo]] != t.id) ++t.lo;

    // Breadth-first levels of the component of the set's first vertex.
    queue.clear();
    sizes.clear();
    const std::uint64_t root = W[t.lo];
    level[root] = 0;
    queue.push_back(root);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint64_t u = queue[q];
      if (level[u] == sizes.size()) sizes.push_back(0);
      ++sizes[level[u]];
      for (std::uint64_t p = nb.offsets[u]; p < nb.offsets[u + 1]; ++p) {
        const std::uint64_t w = nb.ids[p];
        if (group[w] == t.id && level[w] == kNone) {
          level[w] = level[u] + 1;
          queue.push_back(w);
        }
      }
    }
    const std::uint64_t L = sizes.size() - 1;
    auto clear_levels = [&] {
      for (std::uint64_t u : queue) level[u] = kNone;
    };

    if (L < 2) {
      if (queue.size() == t.count) {
        clear_levels();
        append_members();
        continue;
      }
      // The unreached rest goes first, then this component in the set's order.
      const std::uint64_t e0 = E.size();
      for (std::uint64_t u : queue) {
        E.push_back(u);
        group[u] = kNone;
      }
      std::sort(E.begin() + static_cast<std::ptrdiff_t>(e0), E.end(), by_rank);
      clear_levels();
      stack.push_back({true, e0, E.size(), 0, 0});
      t.count -= queue.size();
      stack.push_back(t);
      continue;
    }

    // Separator: the smallest level among 1 .. L-1, nearest L/2 on ties, the
    // lower level when equally near.
    const std::uint64_t half = L / 2;
    auto dist = [&](std::uint64_t i) { return i > half ? i - half : half - i; };
    std::uint64_t sep = 1;
    for (std::uint64_t i = 2; i <= L - 1; ++i)
      if (sizes[i] < sizes[sep] || (sizes[i] == sizes[sep] && dist(i) < dist(sep))) sep = i;

    // A (levels below sep) gets a slice of its own, in the set's order; the
    // separator waits in E, ascending; B (levels above sep and the unreached
    // rest) stays in this slice under this id.
    const std::uint64_t a_id = next_id++;
    const std::uint64_t a0 = W.size(), e0 = E.size();
    for (std::uint64_t u : queue) {
      if (level[u] < sep) {
        W.push_back(u);
        group[u] = a_id;
      } else if (level[u] == sep) {
        E.push_back(u);
        group[u] = kNone;
      }
    }
    clear_levels();
    std::sort(W.begin() + static_cast<std::ptrdiff_t>(a0), W.end(), by_rank);
    std::sort(E.begin() + static_cast<std::ptrdiff_t>(e0), E.end());
    const std::uint64_t a_count = W.size() - a0;
    t.count -= a_count + (E.size() - e0);
    stack.push_back({true, e0, E.size(), 0, 0});
    stack.push_back(t);
    stack.push_back({false, a0, W.size(), a_id, a_count});
  }
}

// A bucket queue of the spins by degree: vert lists them by degree, start[d]
// is where degree d begins, pos[v] is v's place. Taking the spins in vert's
// order takes one of least degree each time; removing v moves each remaining
// neighbour of higher degree to the front of its bucket and that bucket's
// start past it, one degree down. A degree is never lowered below that of the
// spin being removed, so a spin holds its core number when it goes (the
// largest least degree of a subgraph around it), and the largest of those is
// the degeneracy.
std::uint64_t degeneracy(const graph::Graph& g) {
  const std::uint64_t n = g.n;
  std::vector<std::uint64_t> deg(n);
  std::uint64_t top = 0;
  for (std::uint64_t v = 0; v < n; ++v) top = std::max(top, deg[v] = g.degree(v));
  std::vector<std::uint64_t> start(top + 2, 0), vert(n), pos(n);
  for (std::uint64_t v = 0; v < n; ++v) ++start[deg[v] + 1];
  for (std::uint64_t d = 0; d <= top; ++d) start[d + 1] += start[d];
  {
    std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
    for (std::uint64_t v = 0; v < n; ++v) {
      pos[v] = next[deg[v]]++;
      vert[pos[v]] = v;
    }
  }
  std::uint64_t core = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t v = vert[i];
    core = std::max(core, deg[v]);
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
      const std::uint64_t u = g.ids[p];
      if (deg[u] <= deg[v]) continue;
      const std::uint64_t d = deg[u], front = start[d], w = vert[front];
      if (w != u) {
        vert[pos[u]] = w;
        pos[w] = pos[u];
        vert[front] = u;
        pos[u] = front;
      }
      ++start[d];
      --deg[u];
    }
  }
  return core;
}

Order elimination_order(const graph::Graph& g) {
  const Neighbours nb = neighbour_lists(g);
  Order greedy = min_fill_order(g.n, nb);
  // Nothing is narrower than width 0.
  if (greedy.width == 0) return greedy;
  std::vector<std::uint64_t> all(g.n);
  for (std::uint64_t v = 0; v < g.n; ++v) all[v] = v;
  Order dissected;
  nested_dissection(all, nb, dissected.order);
  // Once the dissection order is as wide as the greedy one it cannot win, so
  // its measurement stops there.
  dissected.width = order_width(nb, dissected.order, greedy.width);
  return dissected.width < greedy.width ? dissected : greedy;
}

}  // namespace quorvel::exact
