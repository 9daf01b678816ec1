// The depth-first search of branch and bound over an explicit stack.
//
// Visiting order, counts and floating-point operations are those of the
// recursive node procedure: enter a node (count it, stop on the budget, a
// leaf's energy, the simple bound, the SDP bound), then for each child fix the
// branching spin, visit the child's subtree, undo the fix, and stop visiting
// children once the search has been aborted. A stack frame holds exactly what
// the recursive procedure keeps between its children.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fault.h"
#include "branch/branch.h"

namespace quorvel::branch {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// min(a, b) where a NaN b leaves a unchanged.
double min_ignoring_nan(double a, double b) { return b < a ? b : a; }

}  // namespace

std::vector<std::uint32_t> order_by_degree(const graph::Graph& g) {
  std::vector<std::uint32_t> order(g.n);
  for (std::uint64_t i = 0; i < g.n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return g.degree(a) > g.degree(b);
  });
  return order;
}

double pruning_tolerance(std::uint64_t n, double A, double H) {
  const double tol = static_cast<double>(n) * (A + H) * 0x1p-52 * 8.0;
  return tol > 1e-12 ? tol : 1e-12;
}

Search::Search(const graph::Graph& g, const BranchOptions& options)
    : g_(g), best_open_(kInf) {
  const std::uint64_t n = g.n;
  order_ = order_by_degree(g);
  double A = 0.0;
  for (double J : g.couplings) A = A + std::fabs(J);
  double H = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) H = H + std::fabs(g.h[i]);
  tol_ = pruning_tolerance(n, A, H);

  const auto& w = options.warm_start;
  const bool warm = w && w->size() == n &&
                    std::all_of(w->begin(), w->end(), [](std::int8_t s) { return s == 1 || s == -1; });
  incumbent_ = warm ? *w : std::vector<std::int8_t>(n, 1);
  incumbent_energy_ = g.energy(incumbent_);

  // A NaN field is not zero: !(h == 0) holds for it.
  zero_field_ = std::all_of(g.h.begin(), g.h.end(), [](double h) { return h == 0.0; });

  assignment_.assign(n, 0);
  hres_ = g.h;
  sh_ = H;
  sj_ = A / 2;
  // Along one path each coupling pushes at most once (when its second spin is
  // fixed the first is no longer free), so n + 2m entries never run out.
  undo_spin_.resize(n + g.ids.size());
  undo_h_.resize(n + g.ids.size());
  stack_.reserve(n + 1);
  node_limit_ = options.node_limit;
  // sdp_depth + 1, saturating: depths never come near 2^64.
  if (options.sdp_depth)
    sdp_depth_bound_ = *options.sdp_depth == std::numeric_limits<std::uint64_t>::max()
                           ? *options.sdp_depth
                           : *options.sdp_depth + 1;
  sdp_min_free_ = options.sdp_min_free;
  sdp_max_free_ = options.sdp_max_free;
  sdp_options_ = options.sdp;
}

void Search::note_open(double bound) { best_open_ = min_ignoring_nan(best_open_, bound); }

bool Search::enter(std::uint64_t t, double x, double& b) {
  if (!aborted_) {
    ++nodes_;
    if (nodes_ > node_limit_) aborted_ = true;
  }
  if (aborted_) {
    note_open(x - sh_ - sj_);
    return false;
  }
  if (t == g_.n) {
    const double e = g_.energy(assignment_);
    if (e < incumbent_energy_) {
      incumbent_ = assignment_;
      incumbent_energy_ = e;
    }
    return false;
  }
  b = x - sh_ - sj_;
  if (b - tol_ >= incumbent_energy_) {
    ++prunes_;
    return false;
  }
  if (t < sdp_depth_bound_ && sdp_prunes(t, x)) return false;
  return true;
}

double Search::fix(Frame& f, std::int8_t s) {
  const std::uint32_t v = order_[f.t];
  const double sv = static_cast<double>(s);
  assignment_[v] = s;
  f.saved_sh = sh_;
  f.saved_sj = sj_;
  f.undo_mark = undo_len_;
  f.g = hres_[v];
  sh_ = sh_ - std::fabs(hres_[v]);
  const std::uint64_t end = g_.offsets[v + 1];
  for (std::uint64_t p = g_.offsets[v]; p < end; ++p) {
    const std::uint32_t j = g_.ids[p];
    if (assignment_[j] != 0) continue;
    const double J = g_.couplings[p];
    sj_ = sj_ - std::fabs(J);
    const double old = hres_[j];
    undo_spin_[undo_len_] = j;
    undo_h_[undo_len_] = old;
    ++undo_len_;
    hres_[j] = old + J * sv;
    sh_ = std::fabs(hres_[j]) + (sh_ - std::fabs(old));
  }
  return f.x - f.g * sv;
}

void Search::unfix(const Frame& f) {
  while (undo_len_ > f.undo_mark) {
    --undo_len_;
    hres_[undo_spin_[undo_len_]] = undo_h_[undo_len_];
  }
  sh_ = f.saved_sh;
  sj_ = f.saved_sj;
  assignment_[order_[f.t]] = 0;
}

void Search::run() {
  std::uint64_t t = 0;
  double x = 0.0;
  bool descend = true;  // a child (t, x) is to be entered
  while (true) {
    if (descend) {
      double b = 0.0;
      if (enter(t, x, b)) {
        const std::uint32_t v = order_[t];
        // A NaN h' gives -1: only h' >= 0 chooses +1.
        const std::int8_t c = hres_[v] >= 0.0 ? 1 : -1;
        const std::uint8_t children = (t == 0 && zero_field_) ? 1 : 2;
        stack_.push_back(Frame{t, x, b, 0.0, 0.0, 0.0, 0, c, children, 1});
        x = fix(stack_.back(), c);
        t = t + 1;
        continue;  // descend into the first child
      }
      descend = false;
    }
    // Back from a child of the top frame.
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    unfix(f);
    if (aborted_) {
      note_open(f.b);
      stack_.pop_back();
      continue;
    }
    if (f.next < f.children) {
      ++f.next;
      x = fix(f, static_cast<std::int8_t>(-f.first));
      t = f.t + 1;
      descend = true;
      continue;
    }
    stack_.pop_back();
  }
}

BranchResult Search::result() const {
  BranchResult r;
  r.spins = incumbent_;
  r.energy = g_.energy(incumbent_);
  // Finished, the incumbent is optimal and is its own bound; aborted, every
  // subtree left unexplored is covered by one of the open bounds.
  r.lower_bound = !aborted_ ? r.energy
                  : std::isnan(r.energy) ? best_open_
                                         : min_ignoring_nan(best_open_, r.energy);
  r.nodes = nodes_;
  r.prunes = prunes_;
  r.tolerance = tol_;
  r.bound_calls = bound_calls_;
  r.bound_prunes = bound_prunes_;
  r.proved = !aborted_;
  r.aborted = aborted_;
  return r;
}

BranchOptions standard_options(std::uint64_t node_budget) {
  BranchOptions o;
  o.sdp_depth = 64;
  o.sdp.rank = std::nullopt;
  o.sdp.sweeps = 60;
  o.sdp.lanczos_steps = 64;
  o.node_limit = std::max<std::uint64_t>(node_budget, 1);
  o.sdp_min_free = 24;
  o.sdp_max_free = 192;
  return o;
}

BranchResult solve(const graph::Graph& g, const BranchOptions& options) {
  if (g.n == 0) {
    BranchResult r;
    r.proved = true;
    return r;
  }
  Search search(g, options);
  search.run();
  return search.result();
}

}  // namespace quorvel::branch
