/*
 * Finds a maximum cut of a field-free graph by a dual T-join, on a given rotation system or on a
 * planar embedding found for it. Couplings become whole weights w = round(-J * scale), and the cut
 * sought maximises the sum of w over cut edges. Each edge joins the two faces beside it in a dual
 * graph. Faces left odd by the non-negative edges are matched at minimum total dual distance, and
 * edges on the matched paths are toggled. The resulting edge set is two-coloured into spins, its
 * weight is recomputed from them and checked against the T-join value, and scaled back.
 */
#include "planarcut/planarcut.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>

#include "base/alloc.h"
#include "base/text.h"
#include "matching/matching.h"

namespace quorvel::planarcut {

namespace {

// kFar marks a face not yet reached (and an unreachable terminal in the distance matrix); kNone
// marks an absent dart face or predecessor.
constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Merges the lambdas given to it into one visitor for std::visit in text(); the guide below lets
// Overload{...} deduce them.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::optional<PlanarCutError> field_error(const graph::Graph& g) {
  // Written as !(h == 0.0) so that a NaN field, which equals nothing, is refused too.
  for (std::uint64_t i = 0; i < g.n; ++i)
    if (!(g.h[i] == 0.0)) return Field{i, g.h[i]};
  return std::nullopt;
}

std::optional<PlanarCutError> scale_error(double scale) {
  // Only an exact 0 is refused; a negative scale passes and flips the sign of every weight.
  if (scale == 0.0) return ZeroScale{scale};
  return std::nullopt;
}

// A whole weight back in the caller's units; an empty cut under a negative
// scale reads 0, not -0.
double unscaled(std::int64_t v, double scale) {
  return v == 0 ? 0.0 : static_cast<double>(v) / scale;
}

// One undirected coupling, i < j, with its whole weight; cutting it adds w to the objective.
struct Edge {
  std::uint64_t i, j;
  std::int64_t w;
};

// Whole weights round(-J * scale) in (i, j) order: rows ascend and each row
// is strictly ascending, so row order is key order.
Result<std::vector<Edge>> integer_weights(const graph::Graph& g, double scale) {
  std::vector<Edge> edges;
  edges.reserve(g.m);
  double total = 0.0;
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
      const std::uint64_t j = g.ids[p];
      // Each pair is kept once, from its smaller endpoint; this skips the mirrored entry and any
      // self-loop.
      if (j <= i) continue;
      const double J = g.couplings[p];
      const double w = (-J) * scale;
      // Example: J = -1.5 with scale 2 gives w = 3 and passes; with scale 1 it gives 1.5 and
      // fails; J = 1e-12 with scale 1 gives w within 1e-9 of r = -0, so only the J != 0 test below
      // rejects it.
      const double r = std::round(w);
      // A non-zero coupling that rounds to 0 would silently vanish from the
      // problem, so it counts as not whole as well.
      if (!std::isfinite(w) || std::fabs(w - r) > 1e-9 || (J != 0.0 && r == 0.0))
        return NonInteger{i, j, w};
      // total is only the figure TooHeavy reports; the exact bound is checked in integers below.
      total += std::fabs(r);
      edges.push_back({i, j, 0});
      // Past kMaxTotal the edge is refused below, so saturation is harmless.
      edges.back().w = std::fabs(r) < static_cast<double>(kMaxTotal)
                           ? static_cast<std::int64_t>(r)
                           : (r < 0 ? -kMaxTotal : kMaxTotal);
    }
  // The absolute weights are re-added in i64 with overflow detection, and any prefix reaching
  // kMaxTotal fails.
  std::int64_t sum = 0;
  for (const Edge& e : edges) {
    const std::int64_t a = e.w < 0 ? -e.w : e.w;
    if (__builtin_add_overflow(sum, a, &sum) || sum >= kMaxTotal) return TooHeavy{total};
  }
  return edges;
}

// Face index of every dart (u, v), looked up by binary search per vertex.
struct DartFaces {
  // base[u]..base[u+1] is u's slice of index, one slot per entry of u's rotation.
  std::vector<std::uint64_t> base;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> index;  // (v, face), sorted per u
  std::uint64_t find(std::uint64_t u, std::uint64_t v) const {
    // A vertex outside the rotation system or a dart in no face gives kNone, which the caller
    // turns into NotACut.
    if (u + 1 >= base.size()) return kNone;
    auto b = index.begin() + static_cast<std::ptrdiff_t>(base[u]);
    auto e = index.begin() + static_cast<std::ptrdiff_t>(base[u + 1]);
    auto it = std::lower_bound(b, e, std::make_pair(v, std::uint64_t{0}));
    return it != e && it->first == v ? it->second : kNone;
  }
};

// Counting-sort layout: rotation sizes 2 and 3 give base {0, 2, 5}; each face writes its darts
// into their tails' slices, and each slice is then sorted by head so find can binary-search it.
DartFaces dart_faces(const planar::RotationSystem& r, const std::vector<planar::Face>& faces) {
  DartFaces d;
  const std::uint64_t n = r.rotations.size();
  d.base.assign(n + 1, 0);
  for (std::uint64_t v = 0; v < n; ++v) d.base[v + 1] = d.base[v] + r.rotations[v].size();
  d.index.resize(d.base[n]);
  std::vector<std::uint64_t> fill(d.base.begin(), d.base.end() - 1);
  for (std::uint64_t f = 0; f < faces.size(); ++f)
    for (const auto& [u, v] : faces[f]) d.index[fill[u]++] = {v, f};
  for (std::uint64_t v = 0; v < n; ++v)
    std::sort(d.index.begin() + static_cast<std::ptrdiff_t>(d.base[v]),
              d.index.begin() + static_cast<std::ptrdiff_t>(d.base[v + 1]));
  return d;
}

// The dual graph under |w| in compressed rows: (face, |w|, edge index).
struct Dual {
  struct Arc {
    // edge indexes back into the weight list, so a dual path found here toggles primal edges.
    std::uint64_t to;
    std::int64_t w;
    std::uint64_t edge;
  };
  std::vector<std::uint64_t> offsets;
  std::vector<Arc> arcs;
};

// Shortest dual paths from `source`: the heap pops the smallest distance
// first and the larger face among equal distances.
void dijkstra(const Dual& dual, std::uint64_t source, std::vector<std::int64_t>& dist,
              std::vector<std::pair<std::uint64_t, std::uint64_t>>& pred) {
  std::fill(dist.begin(), dist.end(), kFar);
  std::fill(pred.begin(), pred.end(), std::make_pair(kNone, kNone));
  // std::priority_queue pops the largest pair, so distances are pushed negated: the largest -d is
  // the smallest d.
  std::priority_queue<std::pair<std::int64_t, std::uint64_t>> heap;
  dist[source] = 0;
  heap.emplace(0, source);
  while (!heap.empty()) {
    const auto [negative, f] = heap.top();
    heap.pop();
    // An entry whose face was improved after it was pushed is stale and skipped.
    if (-negative > dist[f]) continue;
    for (std::uint64_t a = dual.offsets[f]; a < dual.offsets[f + 1]; ++a) {
      const Dual::Arc& arc = dual.arcs[a];
      // Every dual path is shorter than kMaxTotal, so this cannot overflow.
      const std::int64_t nd = dist[f] + arc.w;
      if (nd < dist[arc.to]) {
        dist[arc.to] = nd;
        pred[arc.to] = {f, arc.edge};
        heap.emplace(-nd, arc.to);
      }
    }
  }
}

}  // namespace

std::string text(const PlanarCutError& e) {
  // One sentence per error kind; the lambdas' return types must agree, hence the std::string
  // wrapping for the fixed messages.
  return std::visit(
      Overload{
          [](const Field& f) {
            return text::fill(
                "node {} carries a field of {}, and max-cut on a graph with fields is a "
                "different problem: the standard reduction adds an apex vertex joined to every "
                "node, which is not planar",
                {f.node, f.value});
          },
          [](const NoEmbedding& f) {
            return text::fill("no planar embedding: {}", {planar::text(f.reason)});
          },
          [](const NonInteger& f) {
            return text::fill(
                "the coupling between {} and {} scales to {}, which is not an integer. The "
                "matching this rests on is exact only in exact arithmetic, and rounding here "
                "moves the optimum rather than the last digit -- pass a scale that makes every "
                "weight whole",
                {f.i, f.j, f.weight});
          },
          [](const NoMatching&) {
            return std::string(
                "the odd-degree dual vertices admit no perfect matching, which cannot happen for "
                "a correct reduction -- this is a defect here, not a hard instance");
          },
          [](const NotACut&) {
            return std::string(
                "the edge set recovered from the dual does not two-colour, so it is not a cut. "
                "The reduction is wrong and no number is returned");
          },
          [](const Mismatch& f) {
            return text::fill(
                "the T-join says the cut is {} and the recovered state says {}. Two disjoint "
                "computations of the same quantity disagree, so neither is reported",
                {f.tjoin, f.state});
          },
          [](const ZeroScale& f) {
            return text::fill(
                "the scale {} turns every coupling into a weight of 0, and the cut is divided by "
                "the scale, so the answer would be 0/0 -- pass a scale other than 0",
                {f.scale});
          },
          [](const TooHeavy& f) {
            return text::fill(
                "the scaled couplings add up to {} in absolute value, and from 2^50 on the "
                "matching cannot tell a long dual path from a missing edge -- pass a smaller "
                "scale",
                {f.total});
          },
          [](const TooManyOddFaces& f) {
            return text::fill(
                "the T-join needs a matching of {} odd faces, whose working records do not fit "
                "in the memory this machine allows",
                {f.odd_faces});
          },
      },
      e);
}

// Indices of the set flags, ascending.
std::vector<std::uint64_t> flagged_indices(const std::vector<bool>& flags) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t k = 0; k < flags.size(); ++k)
    if (flags[k]) out.push_back(k);
  return out;
}

// Assigns spins +1 / -1 so that flagged edges join opposite colours and unflagged ones equal
// colours; any cycle with an odd number of flagged edges, such as a triangle with one, gives
// nullopt.
std::optional<std::vector<std::int8_t>> two_colour(
    std::uint64_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges,
    const std::vector<bool>& flags) {
  // Both endpoints of each edge are counted, then prefix-summed, giving one compressed row per
  // vertex.
  std::vector<std::uint64_t> offsets(n + 1, 0);
  for (const auto& [i, j] : edges) ++offsets[i + 1], ++offsets[j + 1];
  for (std::uint64_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  std::vector<std::pair<std::uint64_t, bool>> list(offsets[n]);
  std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (std::uint64_t e = 0; e < edges.size(); ++e) {
    const auto [i, j] = edges[e];
    list[fill[i]++] = {j, flags[e]};
    list[fill[j]++] = {i, flags[e]};
  }
  std::vector<std::int8_t> colour(n, 0);
  std::vector<std::uint64_t> stack;
  for (std::uint64_t v = 0; v < n; ++v) {
    if (colour[v] != 0) continue;
    // Colour 0 means unvisited; each component is seeded with +1 on its own.
    colour[v] = 1;
    stack.assign(1, v);
    while (!stack.empty()) {
      const std::uint64_t u = stack.back();
      stack.pop_back();
      for (std::uint64_t p = offsets[u]; p < offsets[u + 1]; ++p) {
        const auto [x, cut] = list[p];
        const std::int8_t wanted = cut ? static_cast<std::int8_t>(-colour[u]) : colour[u];
        if (colour[x] == 0) {
          colour[x] = wanted;
          stack.push_back(x);
        } else if (colour[x] != wanted) {
          return std::nullopt;
        }
      }
    }
  }
  return colour;
}

Result<PlanarCut> max_cut_on_embedding(const graph::Graph& g, const planar::RotationSystem& r,
                                       double scale) {
  // Cheap input errors come first, before any face or dual work.
  if (auto e = field_error(g)) return *e;
  if (auto e = scale_error(scale)) return *e;
  auto weighted = integer_weights(g, scale);
  if (auto* e = std::get_if<PlanarCutError>(&weighted)) return *e;
  const std::vector<Edge>& E = std::get<std::vector<Edge>>(weighted);

  // Every |w| is below kMaxTotal and so is their sum: no i64 sum overflows.
  std::int64_t W = 0, W_neg = 0;
  for (const Edge& e : E) {
    W += e.w;
    if (e.w < 0) W_neg += e.w;
  }

  const std::vector<planar::Face> faces = planar::faces(r);
  const std::uint64_t F = faces.size();
  const DartFaces darts = dart_faces(r, faces);

  // Dual edges and the parity of each face under the edges of weight >= 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sides(E.size());
  std::vector<bool> parity(F, false);
  Dual dual;
  dual.offsets.assign(F + 1, 0);
  for (std::uint64_t e = 0; e < E.size(); ++e) {
    // f1 is the face beside dart (i, j), f2 the one beside (j, i); for a bridge both are the same
    // face, and its two parity toggles cancel.
    const std::uint64_t f1 = darts.find(E[e].i, E[e].j), f2 = darts.find(E[e].j, E[e].i);
    if (f1 == kNone || f2 == kNone) return NotACut{};
    sides[e] = {f1, f2};
    // The first candidate cut is every edge of weight >= 0; faces it leaves with an odd count are
    // the terminals the T-join must pair up.
    if (E[e].w >= 0) {
      parity[f1] = !parity[f1];
      parity[f2] = !parity[f2];
    }
    ++dual.offsets[f1 + 1];
    ++dual.offsets[f2 + 1];
  }
  const std::vector<std::uint64_t> T = flagged_indices(parity);
  if (T.size() % 2 != 0) return NotACut{};
  for (std::uint64_t f = 0; f < F; ++f) dual.offsets[f + 1] += dual.offsets[f];
  dual.arcs.resize(dual.offsets[F]);
  {
    std::vector<std::uint64_t> fill(dual.offsets.begin(), dual.offsets.end() - 1);
    for (std::uint64_t e = 0; e < E.size(); ++e) {
      const auto [f1, f2] = sides[e];
      // Arcs carry |w| because moving an edge across costs |w| either way: dropping a positive
      // edge loses w, adding a negative one loses -w.
      const std::int64_t a = E[e].w < 0 ? -E[e].w : E[e].w;
      dual.arcs[fill[f1]++] = {f2, a, e};
      dual.arcs[fill[f2]++] = {f1, a, e};
    }
  }

  std::vector<bool> selected(E.size());
  // selected marks edges outside the cut; it starts as the negative edges and the matched paths
  // toggle it.
  for (std::uint64_t e = 0; e < E.size(); ++e) selected[e] = E[e].w < 0;

  // The matching on the odd faces, refused before anything large is
  // allocated when its records cannot be held.
  const std::uint64_t t = T.size();
  const auto need = matching::working_bytes(t);
  if (!need || !bytes_within_limit(t, t * sizeof(std::int64_t), *need))
    return TooManyOddFaces{t};
  std::vector<std::int64_t> dist(F);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pred(F);
  std::optional<matching::Matching> matched;
  const bool held = try_alloc([&] {
    std::vector<std::int64_t> D(t * t, 0);
    for (std::uint64_t l = 0; l < t; ++l) {
      dijkstra(dual, T[l], dist, pred);
      // Row l holds dual distances from terminal l; an unreachable terminal stays kFar.
      for (std::uint64_t k = 0; k < t; ++k) D[l * t + k] = k == l ? 0 : dist[T[k]];
    }
    matched = matching::min_weight_perfect_matching(t, D);
  });
  // An allocation failure inside the block is reported like the early refusal.
  if (!held) return TooManyOddFaces{t};
  if (!matched) return NoMatching{};

  // The shortest paths of the matched pairs, searched again rather than kept
  // for every terminal: the search is deterministic, so it finds the same
  // paths, and only F predecessors are held at a time.
  for (std::uint64_t l = 0; l < t; ++l) {
    const std::uint64_t k = matched->mates[l];
    // Each matched pair is walked once, from its lower index; a vertex matched to itself walks
    // nothing.
    if (k < l) continue;
    dijkstra(dual, T[l], dist, pred);
    for (std::uint64_t f = T[k]; f != T[l];) {
      const auto [back, e] = pred[f];
      if (back == kNone) return NoMatching{};
      // An edge on two matched paths is toggled twice and ends as it began, so the result is their
      // symmetric difference.
      selected[e] = !selected[e];
      f = back;
    }
  }

  std::vector<bool> cut_flag(E.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(E.size());
  for (std::uint64_t e = 0; e < E.size(); ++e) {
    // The cut is every edge not selected.
    cut_flag[e] = !selected[e];
    pairs[e] = {E[e].i, E[e].j};
  }
  // W - W_neg - cost: the weight of the edges left cut, in exact integers.
  const std::int64_t U = W - matched->cost - W_neg;

  PlanarCut out;
  // A rotation system with no valid genus reports 0.
  out.genus = planar::genus(r).value_or(0);
  out.faces = F;
  out.odd_faces = t;
  auto state = two_colour(g.n, pairs, cut_flag);
  // When the edge set does not two-colour, only the T-join value is returned, with no spins and
  // attained left unset.
  if (!state) {
    out.cut = unscaled(U, scale);
    return out;
  }
  // The state's cut, recomputed from the spins and compared exactly.
  std::int64_t cut = 0;
  for (const Edge& e : E)
    if ((*state)[e.i] != (*state)[e.j]) cut += e.w;
  // The spins' cut must equal U exactly; otherwise neither value is reported.
  if (cut != U) return Mismatch{unscaled(U, scale), unscaled(cut, scale)};
  out.cut = unscaled(cut, scale);
  out.energy = g.energy(*state);
  out.spins = std::move(state);
  out.attained = true;
  return out;
}

Result<PlanarSolution> planar_max_cut(const graph::Graph& g, double scale) {
  // An empty graph gives a default solution before any check.
  if (g.n == 0) return PlanarSolution{};
  // Repeated here so these errors come before the embedding work.
  if (auto e = field_error(g)) return *e;
  if (auto e = scale_error(scale)) return *e;
  const std::optional<planar::RotationSystem> r = planar::embed(g);
  // classify supplies the reason; if it finds none, NotPlanar stands.
  if (!r) return NoEmbedding{planar::classify(g).value_or(planar::EmbedError::NotPlanar)};
  auto res = max_cut_on_embedding(g, *r, scale);
  if (auto* e = std::get_if<PlanarCutError>(&res)) return *e;
  PlanarCut& c = std::get<PlanarCut>(res);
  // Without spins there is no state to return, so the cut is refused.
  if (!c.spins) return NotACut{};
  return PlanarSolution{std::move(*c.spins), c.cut, c.energy, c.faces, c.odd_faces};
}

}  // namespace quorvel::planarcut
