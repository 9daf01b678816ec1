// Branch and bound for the ground state of a pairwise spin problem, with a
// proof of optimality when the search finishes within its node budget.
//
// Spins are fixed one at a time in a fixed order (most neighbours first).
// Fixing spin v at s folds its couplings into the residual fields of its free
// neighbours (h'_j += J_vj s), so a node at depth t carries x, the exact
// energy of the fixed part, and the residual problem over the free spins is
// again a pairwise problem with fields h'. Its energy is at least
// -S_h - S_J (every remaining term at its own minimum), with S_h = sum |h'_i|
// over free spins and S_J = sum |J_ij| over couplings of two free spins.
// Near the root, nodes with a moderate number of free spins also try a
// semidefinite bound of the residual problem, trusted only when its dual point
// is independently re-verified.
//
// The search keeps its own stack of nodes instead of recursing, so a problem
// of any size runs on the caller's stack; the nodes are visited in the order
// of the recursive description, with the same floating-point operations.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph.h"
#include "sdp/sdp.h"

namespace quorvel::branch {

struct BranchOptions {
  std::optional<std::uint64_t> sdp_depth;  // SDP bounds at depths t <= sdp_depth; absent: never
  sdp::SdpOptions sdp;                     // options of every SDP bound
  std::optional<std::vector<std::int8_t>> warm_start;  // used when of length n and all +-1
  std::uint64_t node_limit = 0;     // the search stops when the node count exceeds it
  std::uint64_t sdp_min_free = 24;  // fewest free spins for an SDP bound
  std::uint64_t sdp_max_free = 192; // most free spins for an SDP bound
};

struct BranchResult {
  std::vector<std::int8_t> spins;  // the incumbent at the end (n spins)
  double energy = 0.0;             // Graph::energy of spins, computed afresh
  double lower_bound = 0.0;        // energy when proved; else min(best open bound, energy)
  std::uint64_t nodes = 0;         // nodes entered, the one that exceeded the limit included
  std::uint64_t prunes = 0;        // subtrees cut by a bound of either kind
  double tolerance = 0.0;          // the pruning tolerance used
  std::uint64_t bound_calls = 0;   // SDP bounds computed
  std::uint64_t bound_prunes = 0;  // subtrees cut by a verified SDP bound
  bool proved = false;             // the search finished within the node limit
  bool aborted = false;            // the node limit was exceeded
};

// Spin indices by degree descending; a stable sort, so equal degrees keep
// ascending index order.
std::vector<std::uint32_t> order_by_degree(const graph::Graph& g);

// n (A + H) 2^-52 8, multiplied in that order, with A = sum |J| over both
// rows and H = sum |h|; at least 1e-12 (a NaN gives 1e-12).
double pruning_tolerance(std::uint64_t n, double A, double H);

// The state of one search.
class Search {
 public:
  Search(const graph::Graph& g, const BranchOptions& options);

  // Runs the whole search from the root node.
  void run();
  // The result: the incumbent, its energy recomputed, the counters.
  BranchResult result() const;

  // Counters read by tests and diagnostics.
  std::uint64_t nodes() const { return nodes_; }
  bool aborted() const { return aborted_; }

 private:
  // A node on the stack whose children are being visited.
  struct Frame {
    std::uint64_t t;         // depth
    double x;                // energy of the fixed part
    double b;                // x - S_h - S_J at entry
    double saved_sh;         // S_h and S_J before the current child was fixed
    double saved_sj;
    double g;                // h'_v before the current child was fixed
    std::uint64_t undo_mark; // undo list length before the current child
    std::int8_t first;       // value of the first child
    std::uint8_t children;   // 1 or 2
    std::uint8_t next;       // index of the next child to visit
  };

  // Steps of entering a node: counting, abort, leaf, simple and SDP bounds.
  // True when the node must branch; b receives its simple bound.
  bool enter(std::uint64_t t, double x, double& b);
  // Fixes order[t] at s, updating the residual fields and both sums; returns
  // the x of the child.
  double fix(Frame& f, std::int8_t s);
  // Undoes the last fix of frame f.
  void unfix(const Frame& f);
  // The SDP bound of the residual problem at depth t; true when it prunes
  // the node.
  bool sdp_prunes(std::uint64_t t, double x);
  void note_open(double bound);

  const graph::Graph& g_;
  std::vector<std::uint32_t> order_;
  std::vector<std::int8_t> assignment_;
  std::vector<double> hres_;  // residual fields h'
  double sh_ = 0.0;           // S_h
  double sj_ = 0.0;           // S_J
  std::vector<std::uint32_t> undo_spin_;
  std::vector<double> undo_h_;
  std::uint64_t undo_len_ = 0;
  std::vector<Frame> stack_;
  std::vector<std::int8_t> incumbent_;
  double incumbent_energy_ = 0.0;
  std::uint64_t nodes_ = 0, prunes_ = 0, bound_calls_ = 0, bound_prunes_ = 0;
  double best_open_;
  bool aborted_ = false;
  bool zero_field_ = false;
  double tol_ = 0.0;
  std::uint64_t node_limit_ = 0;
  std::uint64_t sdp_depth_bound_ = 0;  // sdp_depth + 1 when present, else 0
  std::uint64_t sdp_min_free_ = 0, sdp_max_free_ = 0;
  sdp::SdpOptions sdp_options_;
  std::vector<std::uint32_t> local_;  // free spin -> local index, scratch of the SDP step
};

// The options of the library's searches: node limit max(node_budget, 1),
// SDP bounds at depths up to 64 on 24 to 192 free spins with 60 mixing
// sweeps, 64 Lanczos steps and the default rank, no warm start.
BranchOptions standard_options(std::uint64_t node_budget);

// The search on g with the options.
BranchResult solve(const graph::Graph& g, const BranchOptions& options);

}  // namespace quorvel::branch
