// Isoenergetic cluster moves with replica exchange, for zero-field problems.
//
// Two ladders A and B of Gibbs Samplers run at the same inverse temperatures.
// Each round: every Sampler sweeps; the pair (A_l, B_l) of every temperature
// exchanges a Houdayer cluster (the connected set of sites where the two
// differ, grown from a random differing site, flipped in both: without fields
// the pair's total energy is unchanged); then neighbouring temperatures of
// each ladder try to swap their states by the Metropolis exchange rule. The
// lowest-energy state seen is returned.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "rng/rng.h"

namespace quorvel::icm {

struct IcmOptions {
  std::vector<double> betas;            // one ladder, used by A and B in this order
  std::uint64_t rounds = 0;
  std::uint64_t sweeps_per_round = 1;   // 0 acts as 1
  std::uint64_t swap_every = 1;         // exchanges in rounds r with r % swap_every == 0; 0 never
  std::uint64_t icm_every = 1;          // cluster moves in rounds r with r % icm_every == 0; 0 never
};

struct IcmResult {
  std::vector<std::int8_t> spins;   // best state seen
  std::vector<double> acceptance;   // per adjacent pair (l, l+1): accepted / attempted, both ladders
  double energy = 0.0;              // Graph::energy of spins, computed at the end
  std::uint64_t moves = 0;          // cluster moves that flipped a cluster
  std::uint64_t cluster_total = 0;  // total size of those clusters
  std::uint64_t workers = 1;        // workers the sweeps ran on (1: serial only)
};

// A field that is not zero (a NaN counts): the first such spin.
struct FieldPresent {
  std::uint64_t index = 0;
  double value = 0.0;
};
// Fewer than two betas.
struct LadderTooShort {
  std::uint64_t length = 0;
};
using Refusal = std::variant<FieldPresent, LadderTooShort>;
using Outcome = std::variant<IcmResult, Refusal>;

enum class Ladder { A, B };

// Sampler d of ladder A is Sampler(graph, betas[d], seed ^ (d * 40503)); of
// ladder B, Sampler(graph, betas[d], ~seed ^ (d * 34283)), products wrapping.
std::vector<gibbs::Sampler> make_ladder(const graph::Graph& graph, const std::vector<double>& betas,
                                        std::uint64_t seed, Ladder which);

// Working memory of the cluster move, sized once for n spins.
struct HoudayerScratch {
  std::vector<std::uint8_t> mark;   // per site: equal, differing, or in the cluster
  std::vector<std::uint32_t> list;  // the cluster's sites in the order found, and one slot more
  explicit HoudayerScratch(std::uint64_t n) : mark(n), list(n + 1) {}
};

// Flips in both a and b the cluster of differing sites that holds the d-th
// differing site (index order), d = stream.next_u32() % (number differing):
// the connected component of differing sites around it. Equal replicas: no
// move and no draw. With `change`, which only a graph for which
// Graph::integral() holds may ask for, adds to *change the exact energy
// change of a: 2 J_vw a_v a_w summed over the cluster's boundary edges, with
// a's spins before the move (without fields, b's change is its negation).
// Spins are +1 or -1.
// Returns (moved, sites flipped).
std::pair<bool, std::uint64_t> houdayer_move(const graph::Graph& graph, std::int8_t* a,
                                             std::int8_t* b, Pcg32& stream,
                                             HoudayerScratch& scratch, double* change = nullptr);

// Ladders with at least this product K * sweeps * n of spin updates per round
// sweep on threads; smaller ones on the caller's thread.
inline constexpr std::uint64_t kThreadedUpdates = 30000;

// The search. Each sweep adds its updates to *counter when given. With
// K >= 2 Samplers per ladder and K * sweeps * n >= kThreadedUpdates, the
// sweeps run on W = min(K, max_workers) workers started once for the call
// (the calling thread is one of them), each taking a contiguous block of
// both ladders every round; everything else runs on the calling thread.
// The result is the same for every max_workers (0 acts as 1).
Outcome run(const graph::Graph& graph, const IcmOptions& options, std::uint64_t seed,
            std::uint64_t* counter, std::uint64_t max_workers);

}  // namespace quorvel::icm
