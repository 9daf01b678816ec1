/*
 * Builds a graph from accumulated couplings and fields, stores it as adjacency rows, and colours
 * it so that no two vertices of one class are adjacent. GraphBuilder collects per-vertex fields h
 * and unordered coupling triples through couple, add_field, add_product and add_squared_penalty.
 * Graph::from_builder consumes the builder: it sums duplicate pairs, writes each edge into both
 * endpoints' rows, colours first-fit, and may replace that colouring with a two-colouring or with
 * dsatur. It then groups vertices into classes. energy and integral read the finished rows.
 */
#include "graph/graph.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "base/fault.h"
#include "base/text.h"

namespace quorvel::graph {

namespace {

// Marks an uncoloured vertex. Valid colours therefore run from 0 to 65534, and stamp arrays sized
// kUnset + 1 can index every colour.
constexpr std::uint16_t kUnset = 0xFFFF;

[[noreturn]] void bad_edge(std::uint64_t i, std::uint64_t j, std::uint64_t n) {
  QV_FATAL(text::fill("bad edge ({},{}) n={}", {i, j, n}));
}

// Smallest colour not used by an already coloured neighbour of v. `stamp` has
// one entry per possible colour and holds v + 1 where v's neighbour has it.
std::uint16_t smallest_free_colour(const Graph& g, const std::vector<std::uint16_t>& colour,
                                   std::vector<std::uint32_t>& stamp, std::uint32_t v) {
  // Using v + 1 means the zero-filled stamp never matches, and each vertex is coloured at most
  // once per run, so stamp never needs clearing between calls.
  const std::uint32_t mark = v + 1;
  for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
    std::uint16_t c = colour[g.ids[p]];
    if (c != kUnset) stamp[c] = mark;
  }
  // Scans upward from 0 for the first colour no neighbour stamped. Example: neighbours coloured 0,
  // 1 and 3 give c = 2.
  std::uint32_t c = 0;
  while (c < kUnset && stamp[c] == mark) ++c;
  // Colour 65535 would collide with kUnset.
  if (c >= kUnset) QV_FATAL("graph needs more than 65535 colours");
  return static_cast<std::uint16_t>(c);
}

// Depth-first two-colouring; returns false when the graph is not bipartite.
bool two_colour(const Graph& g, std::vector<std::uint16_t>& marks) {
  // Uses an explicit stack and gives each newly reached vertex the opposite mark of its parent.
  // Marks are set before a vertex is pushed, so a neighbour with the same mark is a real odd
  // cycle.
  marks.assign(g.n, kUnset);
  std::vector<std::uint32_t> stack;
  for (std::uint64_t r = 0; r < g.n; ++r) {
    if (marks[r] != kUnset) continue;
    marks[r] = 0;
    stack.push_back(static_cast<std::uint32_t>(r));
    while (!stack.empty()) {
      std::uint32_t v = stack.back();
      stack.pop_back();
      for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
        std::uint32_t u = g.ids[p];
        if (marks[u] == kUnset) {
          marks[u] = static_cast<std::uint16_t>(1 - marks[v]);
          stack.push_back(u);
        } else if (marks[u] == marks[v]) {
          return false;
        }
      }
    }
  }
  return true;
}

// Returns 0 for an empty list. Otherwise the result is the number of colours used minus one.
std::uint16_t largest(const std::vector<std::uint16_t>& colour) {
  std::uint16_t best = 0;
  for (auto c : colour) best = std::max(best, c);
  return best;
}

}  // namespace

// Endpoints are stored in the order given; from_builder orders each pair later. Self-loops and
// out-of-range indices abort.
void GraphBuilder::couple(std::uint64_t i, std::uint64_t j, double J) {
  if (i == j || i >= n || j >= n) bad_edge(i, j, n);
  couplings.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), J});
}

void GraphBuilder::add_field(std::uint64_t i, double value) {
  QV_ASSERT(i < n, "index out of range");
  h[i] = value + h[i];
}

// Energy is minus h times s minus J times s s, so these fields and couplings add x times the
// product of A and B to the energy, except the constant term and the i == j pairs. The i == j
// pairs are skipped because couple rejects self-loops. A pair that appears as (i,j) and as (j,i)
// is added twice and summed in from_builder.
void GraphBuilder::add_product(const LinearForm& A, const LinearForm& B, double x) {
  const double mx = -x;
  for (const auto& [i, a] : A.terms) add_field(i, a * mx * B.constant);
  for (const auto& [j, b] : B.terms) add_field(j, A.constant * mx * b);
  for (const auto& [i, a] : A.terms)
    for (const auto& [j, b] : B.terms)
      if (i != j) couple(i, j, a * mx * b);
}

// For each form, every term t of Lk lowers h[i] by (ck - 2x)*a*ck*t, and Lk.constant does not
// enter this term. Example: ck = 1, x = 3, a = 2, t = 1 gives diag = -10, so h[i] rises by 10.
void GraphBuilder::add_squared_penalty(const std::vector<std::pair<LinearForm, double>>& forms,
                                       double x, double a) {
  const std::size_t K = forms.size();
  for (std::size_t k = 0; k < K; ++k) {
    const LinearForm& Lk = forms[k].first;
    const double ck = forms[k].second;
    const double diag = (ck - 2 * x) * (a * ck);
    for (const auto& [i, t] : Lk.terms) {
      QV_ASSERT(i < n, "index out of range");
      h[i] = h[i] - diag * t;
    }
    for (std::size_t l = k + 1; l < K; ++l) {
      const LinearForm& Ll = forms[l].first;
      const double cl = forms[l].second;
      // For each pair k < l, this adds the same fields and couplings that add_product(Lk, Ll,
      // 2*a*ck*cl) would add.
      const double d = -(((a * 2) * ck) * cl);
      for (const auto& [i, t] : Lk.terms) add_field(i, (t * d) * Ll.constant);
      for (const auto& [j, t] : Ll.terms) add_field(j, t * (Lk.constant * d));
      for (const auto& [i, ti] : Lk.terms)
        for (const auto& [j, tj] : Ll.terms)
          if (i != j) couple(i, j, (ti * d) * tj);
    }
  }
}

Graph Graph::from_builder(GraphBuilder&& builder) {
  Graph g;
  const std::uint64_t n = builder.n;
  g.n = n;
  QV_ASSERT(builder.h.size() == n, "builder field vector does not match n");

  // 1. Sum duplicates. Bucket the couplings by their smaller index (stable),
  // then order each bucket by the larger index (stable): equal keys stay in
  // append order and are summed as an ordered map would, value = J + stored.
  std::vector<std::uint64_t> start(n + 1, 0);
  // This is a counting pass: start[u+1] counts pairs whose smaller endpoint is u, and the prefix
  // sum on the next line turns the counts into bucket starts.
  for (const auto& c : builder.couplings) {
    if (c.i >= n || c.j >= n || c.i == c.j) bad_edge(c.i, c.j, n);
    ++start[std::min(c.i, c.j) + 1];
  }
  for (std::uint64_t v = 0; v < n; ++v) start[v + 1] += start[v];
  struct Entry {
    std::uint32_t v;
    double J;
  };
  std::vector<Entry> sorted(builder.couplings.size());
  {
    // These are per-bucket write cursors. Scattering in append order keeps each bucket in append
    // order.
    std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
    for (const auto& c : builder.couplings) {
      std::uint32_t u = std::min(c.i, c.j), v = std::max(c.i, c.j);
      sorted[fill[u]++] = {v, c.J};
    }
  }
  // Swapping with an empty vector releases the builder's coupling storage before the larger arrays
  // are built.
  std::vector<Coupling>().swap(builder.couplings);

  // Distinct keys in key order, with their sums.
  std::vector<std::uint64_t> kstart(n + 1, 0);  // first key of bucket u
  std::vector<Entry> keys;
  keys.reserve(sorted.size());
  for (std::uint64_t u = 0; u < n; ++u) {
    kstart[u] = keys.size();
    auto first = sorted.begin() + static_cast<std::ptrdiff_t>(start[u]);
    auto last = sorted.begin() + static_cast<std::ptrdiff_t>(start[u + 1]);
    if (last - first > 1) {
      // Both branches are stable, so equal keys keep append order and the sum below adds them in
      // that order. Example: (2,5,0.5) then (5,2,1.0) both map to key (2,5) and sum to 1.5.
      if (last - first <= 16) {
        for (auto it = first + 1; it != last; ++it) {  // stable insertion sort
          Entry e = *it;
          auto jt = it;
          while (jt != first && (jt - 1)->v > e.v) {
            *jt = *(jt - 1);
            --jt;
          }
          *jt = e;
        }
      } else {
        std::stable_sort(first, last, [](const Entry& a, const Entry& b) { return a.v < b.v; });
      }
    }
    for (auto it = first; it != last;) {
      double sum = 0.0;
      std::uint32_t v = it->v;
      for (; it != last && it->v == v; ++it) sum = it->J + sum;
      keys.push_back({v, sum});
    }
  }
  // kstart[u]..kstart[u+1] is bucket u's range of distinct keys.
  kstart[n] = keys.size();
  std::vector<Entry>().swap(sorted);
  g.m = keys.size();

  // 2-3. Degrees and offsets.
  g.offsets.assign(n + 1, 0);
  for (std::uint64_t u = 0; u < n; ++u)
    for (std::uint64_t k = kstart[u]; k < kstart[u + 1]; ++k) {
      // Each distinct pair adds one to the degree of both endpoints, so the rows hold 2*m entries
      // in total.
      ++g.offsets[u + 1];
      ++g.offsets[keys[k].v + 1];
    }
  for (std::uint64_t v = 0; v < n; ++v) g.offsets[v + 1] += g.offsets[v];

  // 4. Rows, filled in key order so each row ascends.
  g.ids.resize(2 * g.m);
  g.couplings.resize(2 * g.m);
  {
    std::vector<std::uint64_t> pos(g.offsets.begin(), g.offsets.end() - 1);
    // A row x first receives entries from buckets u < x in ascending u, then its own bucket's
    // larger endpoints in ascending order, which is why every row ascends.
    for (std::uint64_t u = 0; u < n; ++u)
      for (std::uint64_t k = kstart[u]; k < kstart[u + 1]; ++k) {
        const std::uint32_t v = keys[k].v;
        const double J = keys[k].J;
        g.ids[pos[u]] = v;
        g.couplings[pos[u]++] = J;
        g.ids[pos[v]] = static_cast<std::uint32_t>(u);
        g.couplings[pos[v]++] = J;
      }
  }
  std::vector<Entry>().swap(keys);
  g.h = std::move(builder.h);

  // 5. First-fit colouring.
  g.colour.assign(n, kUnset);
  {
    // stamp is shared across all first-fit calls; the v + 1 marks keep it valid without clearing.
    std::vector<std::uint32_t> stamp(kUnset + 1, 0);
    for (std::uint64_t v = 0; v < n; ++v)
      g.colour[v] = smallest_free_colour(g, g.colour, stamp, static_cast<std::uint32_t>(v));
  }

  // 6. Try to save colours when first-fit used three or more.
  if (n > 0 && largest(g.colour) >= 2) {
    std::vector<std::uint16_t> marks;
    if (two_colour(g, marks)) {
      g.colour = std::move(marks);
    } else {
      std::vector<std::uint16_t> ds = dsatur(g);
      if (largest(ds) < largest(g.colour)) g.colour = std::move(ds);
    }
  }

  // 7. Classes.
  std::size_t classes = n == 0 ? 1 : static_cast<std::size_t>(largest(g.colour)) + 1;
  g.classes.assign(classes, {});
  {
    // Counting first lets each class reserve its exact size. Vertices are pushed in ascending
    // order, so every class ascends.
    std::vector<std::uint64_t> count(classes, 0);
    for (auto c : g.colour) ++count[c];
    for (std::size_t c = 0; c < classes; ++c) g.classes[c].reserve(count[c]);
  }
  for (std::uint64_t v = 0; v < n; ++v) g.classes[g.colour[v]].push_back(static_cast<std::uint32_t>(v));
  return g;
}

// Each edge is stored in both endpoints' rows; the j > i test counts it once. spins must hold at
// least n entries.
double Graph::energy(const std::int8_t* spins) const {
  double e = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double si = spins[i];
    e = e - h[i] * si;
    for (std::uint64_t p = offsets[i]; p < offsets[i + 1]; ++p) {
      const std::uint32_t j = ids[p];
      if (j > i) e = e - static_cast<double>(spins[j]) * (couplings[p] * si);
    }
  }
  return e;
}

bool Graph::integral() const {
  constexpr double kExact = 0x1.0p53;
  // While the true total is below 2^53 every running total is exact; once
  // it reaches 2^53 the rounded total does too, so the test refuses.
  double total = 0.0;
  auto take = [&](double x) {
    // NaN and infinity fail the first test. couplings holds each edge twice, so every edge weight
    // is added to total twice.
    if (!(std::fabs(x) < kExact) || std::trunc(x) != x) return false;
    total += std::fabs(x);
    return total < kExact;
  };
  for (double x : h)
    if (!take(x)) return false;
  for (double x : couplings)
    if (!take(x)) return false;
  return true;
}

double Graph::energy(const std::vector<std::int8_t>& spins) const {
  QV_ASSERT(spins.size() >= n, "energy of a spin list shorter than n");
  return energy(spins.data());
}

std::vector<std::uint64_t> degrees(const Graph& g, std::uint64_t begin, std::uint64_t end) {
  std::vector<std::uint64_t> d;
  d.reserve(end > begin ? end - begin : 0);
  // Entry v - begin is the length of v's row. The result is empty when end <= begin.
  for (std::uint64_t v = begin; v < end; ++v) d.push_back(g.offsets[v + 1] - g.offsets[v]);
  return d;
}

std::vector<QueueEntry> colour_queue_entries(const std::vector<std::uint64_t>& degrees,
                                             std::uint64_t begin, std::uint64_t end) {
  std::vector<QueueEntry> q;
  q.reserve(end > begin ? end - begin : 0);
  for (std::uint64_t v = begin; v < end; ++v)
    q.push_back({0, degrees[v - begin], static_cast<std::uint32_t>(v)});
  return q;
}

std::vector<std::uint16_t> dsatur(const Graph& g) {
  const std::uint64_t n = g.n;
  std::vector<std::uint16_t> colour(n, kUnset);
  std::vector<std::uint64_t> saturation(n, 0);
  const std::vector<std::uint64_t> deg = degrees(g, 0, n);

  // Entries pop by largest saturation, then largest degree, then smallest
  // vertex. Degree and index never change, so within one saturation level the
  // order is a fixed rank: one min-heap of ranks per saturation level, and the
  // highest non-empty level pops first. This realises the same pop order as a
  // single priority queue over (saturation, degree, vertex) entries.
  std::vector<QueueEntry> initial = colour_queue_entries(deg, 0, n);
  std::sort(initial.begin(), initial.end(), [](const QueueEntry& a, const QueueEntry& b) {
    return a.degree != b.degree ? a.degree > b.degree : a.vertex < b.vertex;
  });
  // rank orders vertices by degree descending, then by index ascending. Example: vertices 3 and 1
  // of degree 4 and vertex 0 of degree 2 get ranks 1→0, 3→1, 0→2.
  std::vector<std::uint32_t> by_rank(n), rank(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    by_rank[r] = initial[r].vertex;
    rank[initial[r].vertex] = static_cast<std::uint32_t>(r);
  }
  std::vector<QueueEntry>().swap(initial);
  std::vector<std::vector<std::uint32_t>> levels(1);
  levels[0].resize(n);
  for (std::uint64_t r = 0; r < n; ++r) levels[0][r] = static_cast<std::uint32_t>(r);  // sorted: a heap
  // std::greater turns the std heap functions into a min-heap, so the smallest rank, meaning the
  // largest degree, pops first.
  const auto after = std::greater<std::uint32_t>();
  // top is the highest level that may be non-empty; pushes raise it, and the loop lowers it past
  // empty levels.
  std::uint64_t top = 0;

  // Colours seen around each vertex: a bit mask for colours below 64, sorted
  // lists beyond (allocated only when such colours appear).
  std::vector<std::uint64_t> seen_low(n, 0);
  std::vector<std::vector<std::uint16_t>> seen_high;
  // Returns true only when c is new for u, so saturation counts distinct neighbouring colours.
  // seen_high is sized to n the first time a colour of 64 or more appears.
  auto add_seen = [&](std::uint32_t u, std::uint16_t c) {
    if (c < 64) {
      const std::uint64_t bit = std::uint64_t{1} << c;
      if (seen_low[u] & bit) return false;
      seen_low[u] |= bit;
      return true;
    }
    if (seen_high.empty()) seen_high.resize(n);
    auto& set = seen_high[u];
    auto it = std::lower_bound(set.begin(), set.end(), c);
    if (it != set.end() && *it == c) return false;
    set.insert(it, c);
    return true;
  };

  std::vector<std::uint32_t> stamp(kUnset + 1, 0);
  for (;;) {
    while (levels[top].empty() && top > 0) --top;
    if (levels[top].empty()) break;
    auto& heap = levels[top];
    std::pop_heap(heap.begin(), heap.end(), after);
    const std::uint32_t v = by_rank[heap.back()];
    heap.pop_back();
    // Saturation only grows and a raised vertex is pushed again at its new level, so an entry is
    // stale when its vertex is already coloured or has since moved up. Such entries are skipped
    // rather than removed.
    if (colour[v] != kUnset || saturation[v] != top) continue;  // stale entry
    const std::uint16_t c = smallest_free_colour(g, colour, stamp, v);
    colour[v] = c;
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
      const std::uint32_t u = g.ids[p];
      if (colour[u] != kUnset || !add_seen(u, c)) continue;
      // Only uncoloured neighbours that gain a new colour are pushed again. Every uncoloured
      // vertex keeps one live entry at its current level, so the loop ends with every vertex
      // coloured.
      const std::uint64_t s = ++saturation[u];
      if (s >= levels.size()) levels.resize(s + 1);
      levels[s].push_back(rank[u]);
      std::push_heap(levels[s].begin(), levels[s].end(), after);
      if (s > top) top = s;
    }
  }
  return colour;
}

}  // namespace quorvel::graph
