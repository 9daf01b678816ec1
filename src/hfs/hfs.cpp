#include "hfs/hfs.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/fault.h"
#include "exact/exact.h"

namespace quorvel::hfs {

namespace {

constexpr std::uint64_t kStream = 0x484653;
constexpr double kImproving = -1e-12;
constexpr double kTwo64 = 18446744073709551616.0;

// Appends v's neighbours in row order.
void push_neighbours(const graph::Graph& g, std::uint32_t v, std::vector<std::uint32_t>& list) {
  list.insert(list.end(), g.ids.begin() + static_cast<std::ptrdiff_t>(g.offsets[v]),
              g.ids.begin() + static_cast<std::ptrdiff_t>(g.offsets[v + 1]));
}

// Takes a uniformly drawn frontier entry out by moving the last entry into
// its place; equal entries elsewhere in the frontier stay.
std::uint32_t take(std::vector<std::uint32_t>& frontier, Pcg32& stream) {
  const std::uint64_t pos = pick(stream, frontier.size());
  const std::uint32_t v = frontier[pos];
  frontier[pos] = frontier.back();
  frontier.pop_back();
  return v;
}

void clear_marks(const Subset& subset, Workspace& ws) {
  for (std::uint32_t v : subset) ws.mark[v] = 0;
}

// Grows from root by frontier draws; `tree` accepts only spins with exactly
// one neighbour already in the subset. Leaves the subset's marks set.
Subset grow(const graph::Graph& g, std::uint32_t root, std::uint64_t size, Pcg32& stream,
            Workspace& ws, bool tree) {
  Subset out;
  if (size == 0 || g.n == 0) return out;
  QV_ASSERT(root < g.n && ws.mark.size() >= g.n, "index out of range");
  out.push_back(root);
  ws.mark[root] = 1;
  auto& frontier = ws.frontier;
  frontier.clear();
  push_neighbours(g, root, frontier);
  while (out.size() < size && !frontier.empty()) {
    const std::uint32_t v = take(frontier, stream);
    if (ws.mark[v]) continue;
    if (tree) {
      std::uint64_t inside = 0;
      for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) inside += ws.mark[g.ids[p]];
      if (inside != 1) continue;
    }
    ws.mark[v] = 1;
    out.push_back(v);
    push_neighbours(g, v, frontier);
  }
  return out;
}

// The problem induced on the distinct members (ws.local holds local index + 1
// for each): local indices in member order, each coupling between members
// once, from the member with the lower global index. With spins, the field
// of each member is its own plus s_k J_gk over its neighbours k outside the
// members, in row order; a field is set only when it is not zero.
graph::Graph induced(const graph::Graph& g, const std::int8_t* spins, const Subset& members,
                     const Workspace& ws) {
  graph::GraphBuilder b(members.size());
  for (std::uint64_t j = 0; j < members.size(); ++j) {
    const std::uint32_t v = members[j];
    double field = g.h[v];
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
      const std::uint32_t k = g.ids[p];
      const std::uint32_t lk = ws.local[k];
      if (lk == 0) {
        if (spins) field = field + static_cast<double>(spins[k]) * g.couplings[p];
      } else if (v < k) {
        b.couple(j, lk - 1, g.couplings[p]);
      }
    }
    if (spins && field != 0.0) b.add_field(j, field);
  }
  return graph::Graph::from_builder(std::move(b));
}

// Sets ws.local for the distinct in-range members of `subset`, in order.
Subset number(const graph::Graph& g, const Subset& subset, Workspace& ws) {
  Subset members;
  members.reserve(subset.size());
  for (std::uint32_t v : subset)
    if (v < g.n && ws.local[v] == 0) {
      members.push_back(v);
      ws.local[v] = static_cast<std::uint32_t>(members.size());
    }
  return members;
}

void clear_local(const Subset& members, Workspace& ws) {
  for (std::uint32_t v : members) ws.local[v] = 0;
}

// min_sum_on_subset with the full state's current energy known (`energy`,
// which becomes the energy afterwards on success).
std::optional<double> minimise(const graph::Graph& g, std::vector<std::int8_t>& spins,
                               const Subset& subset, std::uint64_t limit, Workspace& ws,
                               double& energy) {
  const Subset members = number(g, subset, ws);
  if (members.empty()) return 0.0;
  const graph::Graph sub = induced(g, spins.data(), members, ws);
  clear_local(members, ws);
  exact::ExactOutcome out = exact::eliminate(sub, limit, 1.0, true);
  const auto* ground = std::get_if<exact::Ground>(&out);
  if (ground == nullptr) return std::nullopt;
  QV_ASSERT(ground->spins.size() == members.size(), "index out of range");
  for (std::uint64_t j = 0; j < members.size(); ++j) spins[members[j]] = ground->spins[j];
  const double before = energy;
  energy = g.energy(spins);
  return energy - before;
}

}  // namespace

std::uint64_t pick(Pcg32& stream, std::uint64_t L) {
  const double x = static_cast<double>(L) * stream.next_f64();
  const std::uint64_t k = x >= kTwo64 ? UINT64_MAX : static_cast<std::uint64_t>(x);
  return k % L;
}

Subset random_tree(const graph::Graph& g, std::uint32_t root, std::uint64_t size, Pcg32& stream,
                   Workspace& ws) {
  Subset out = grow(g, root, size, stream, ws, true);
  clear_marks(out, ws);
  return out;
}

Subset random_tree(const graph::Graph& g, std::uint32_t root, std::uint64_t size,
                   Pcg32& stream) {
  Workspace ws(g.n);
  return random_tree(g, root, size, stream, ws);
}

Subset random_forest(const graph::Graph& g, std::uint32_t root, std::uint64_t size, Pcg32& stream,
                     Workspace& ws) {
  Subset out;
  const std::uint64_t n = g.n;
  if (size == 0 || n == 0) return out;
  QV_ASSERT(root < n && ws.accepted.size() >= n, "index out of range");
  auto& perm = ws.order;
  perm.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) perm[i] = static_cast<std::uint32_t>(i);
  std::swap(perm[0], perm[root]);
  for (std::uint64_t j = 1; j < n; ++j) std::swap(perm[j], perm[j + pick(stream, n - j)]);
  // Each accepted spin has at most one accepted neighbour before it, so it
  // joins at most one earlier tree: the induced graph has no cycle.
  for (std::uint64_t i = 0; i < n && out.size() < size; ++i) {
    const std::uint32_t v = perm[i];
    if (ws.accepted[v] > 1) continue;
    out.push_back(v);
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) ws.accepted[g.ids[p]] += 1;
  }
  for (std::uint32_t v : out)
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) ws.accepted[g.ids[p]] = 0;
  return out;
}

Subset random_forest(const graph::Graph& g, std::uint32_t root, std::uint64_t size,
                     Pcg32& stream) {
  Workspace ws(g.n);
  return random_forest(g, root, size, stream, ws);
}

std::optional<Subset> random_cluster(const graph::Graph& g, std::uint32_t root,
                                     std::uint64_t size, std::uint64_t width_limit, Pcg32& stream,
                                     Workspace& ws) {
  if (size == 0 || g.n == 0) return std::nullopt;
  Subset out = grow(g, root, size, stream, ws, false);
  clear_marks(out, ws);
  number(g, out, ws);
  const graph::Graph sub = induced(g, nullptr, out, ws);
  clear_local(out, ws);
  if (exact::elimination_order(sub).width > width_limit) return std::nullopt;
  return out;
}

std::optional<Subset> random_cluster(const graph::Graph& g, std::uint32_t root,
                                     std::uint64_t size, std::uint64_t width_limit,
                                     Pcg32& stream) {
  Workspace ws(g.n);
  return random_cluster(g, root, size, width_limit, stream, ws);
}

std::optional<double> min_sum_on_subset(const graph::Graph& g, std::vector<std::int8_t>& spins,
                                        const Subset& subset, std::uint64_t limit) {
  Workspace ws(g.n);
  double energy = g.energy(spins);
  return minimise(g, spins, subset, limit, ws, energy);
}

HfsResult run(const graph::Graph& g, std::vector<std::int8_t> spins, const HfsOptions& options,
              std::uint64_t seed) {
  HfsResult result;
  const std::uint64_t limit = std::max<std::uint64_t>(options.width_limit, 1);
  const std::uint64_t n = g.n;
  QV_ASSERT(spins.size() == n, "index out of range");
  Pcg32 stream(seed, kStream);
  Workspace ws(n);
  // The full state's energy, kept from one move to the next: it changes only
  // when a move writes spins, and is then recomputed by Graph::energy, so
  // each move's difference is exactly that of two fresh evaluations.
  double energy = g.energy(spins);
  for (std::uint64_t r = 0; r < options.rounds && n > 0; ++r) {
    const auto root = static_cast<std::uint32_t>(pick(stream, n));
    Subset subset;
    switch (options.kind) {
      case SubsetKind::Tree:
        subset = random_tree(g, root, options.size, stream, ws);
        break;
      case SubsetKind::Forest:
        subset = random_forest(g, root, options.size, stream, ws);
        break;
      case SubsetKind::Cluster: {
        if (options.size == 0) break;  // an empty subset, as for the other kinds
        auto cluster = random_cluster(g, root, options.size, options.width_limit, stream, ws);
        if (!cluster) {
          result.failures += 1;
          continue;
        }
        subset = std::move(*cluster);
        break;
      }
    }
    const std::optional<double> change = minimise(g, spins, subset, limit, ws, energy);
    if (!change) {
      result.failures += 1;
      continue;
    }
    result.moves += 1;
    if (*change < kImproving) result.improving += 1;
  }
  result.energy = g.energy(spins);
  result.spins = std::move(spins);
  return result;
}

}  // namespace quorvel::hfs
