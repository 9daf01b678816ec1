// Hamze-de Freitas-Selby: large moves that replace the spins of a random
// easy subset (a tree, a forest, or a cluster of small elimination width) by
// their exact minimum given all other spins, found by min-sum bucket
// elimination. The energy never rises except by rounding.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph.h"
#include "rng/rng.h"

namespace quorvel::hfs {

enum class SubsetKind : std::uint8_t { Tree = 0, Forest = 1, Cluster = 2 };

struct HfsOptions {
  std::uint64_t rounds = 0;
  std::uint64_t size = 64;         // target number of spins in a subset
  std::uint64_t width_limit = 12;  // cluster test and elimination (which uses at least 1)
  SubsetKind kind = SubsetKind::Tree;
};

struct HfsResult {
  std::vector<std::int8_t> spins;  // the final state
  double energy = 0.0;             // Graph::energy of spins
  std::uint64_t moves = 0;         // subset minimisations applied
  std::uint64_t improving = 0;     // applied moves that lowered the energy by more than 1e-12
  std::uint64_t failures = 0;      // refused clusters and too-wide subproblems
};

// A subset: spin indices in the order they were accepted, the root first.
using Subset = std::vector<std::uint32_t>;

// Per-spin marks and lists reused by every round, so that a round costs time
// in proportion to its subset and boundary rather than to n. Every mark is
// cleared again before a function returns.
struct Workspace {
  std::vector<std::uint8_t> mark;     // n
  std::vector<std::uint32_t> local;   // n; local index + 1 of a subset member, else 0
  std::vector<std::uint32_t> accepted;  // n; accepted neighbours (forest)
  std::vector<std::uint32_t> frontier;
  std::vector<std::uint32_t> order;   // permutation (forest)
  explicit Workspace(std::uint64_t n) : mark(n, 0), local(n, 0), accepted(n, 0) {}
};

// Uniform position in a list of length L > 0: floor(L * u) mod L with
// u = stream.next_f64(), the product converted to u64 with saturation.
std::uint64_t pick(Pcg32& stream, std::uint64_t L);

// A random tree grown from root: frontier entries are drawn uniformly and
// swap-removed (duplicates stay in the frontier); a drawn spin joins when it
// is new and has exactly one neighbour in the tree. Its induced graph is a tree.
Subset random_tree(const graph::Graph& graph, std::uint32_t root, std::uint64_t size,
                   Pcg32& stream);
Subset random_tree(const graph::Graph& graph, std::uint32_t root, std::uint64_t size,
                   Pcg32& stream, Workspace& ws);

// A random forest: a random permutation with root first (n - 1 draws
// whatever the size), walked in order, accepting a spin with at most one
// accepted neighbour so far.
Subset random_forest(const graph::Graph& graph, std::uint32_t root, std::uint64_t size,
                     Pcg32& stream);
Subset random_forest(const graph::Graph& graph, std::uint32_t root, std::uint64_t size,
                     Pcg32& stream, Workspace& ws);

// Grown as the tree but accepting every new frontier spin; none when the
// width of its induced graph's elimination order exceeds width_limit.
std::optional<Subset> random_cluster(const graph::Graph& graph, std::uint32_t root,
                                     std::uint64_t size, std::uint64_t width_limit,
                                     Pcg32& stream);
std::optional<Subset> random_cluster(const graph::Graph& graph, std::uint32_t root,
                                     std::uint64_t size, std::uint64_t width_limit, Pcg32& stream,
                                     Workspace& ws);

// Replaces the subset's spins by the exact minimum of the energy given the
// other spins (written also at equal energy). Indices >= n and repeats are
// ignored. Returns E(after) - E(before) over the full state, or none (nothing
// changed) when the subproblem is wider than `limit`.
std::optional<double> min_sum_on_subset(const graph::Graph& graph, std::vector<std::int8_t>& spins,
                                        const Subset& subset, std::uint64_t limit);

// Runs the rounds from `spins` with the stream (seed, 0x484653).
HfsResult run(const graph::Graph& graph, std::vector<std::int8_t> spins, const HfsOptions& options,
              std::uint64_t seed);

}  // namespace quorvel::hfs
