// Bucket elimination in sum-product and min-sum form, clamping, marginals.
//
// A call runs in two passes. The plan pass walks the order over scopes only:
// it forms every bucket from per-spin incidence lists, the scope of every made
// table, and the memory the tables and choice bytes will need at their peak,
// so that a problem whose tables cannot be held is refused before any table
// exists. The numeric pass then fills the tables along the plan.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/alloc.h"
#include "base/fault.h"
#include "exact/exact.h"

namespace quorvel::exact {

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
constexpr double kLn2 = 0.6931471805599453;

// a + b, saturating just above the allocation limit.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  if (__builtin_add_overflow(a, b, &s) || s > alloc_limit()) return alloc_limit() + 1;
  return s;
}

struct Step {
  std::uint64_t v;
  std::uint64_t bucket_lo, bucket_hi;  // into Plan::bucket
  std::uint64_t made;                  // potential made for v, or kNone when its scope is empty
};

// Potentials are numbered in creation order: the starting ones first, then
// one per eliminated spin whose table has a non-empty scope.
struct Plan {
  std::vector<std::uint64_t> scope_off{0};
  std::vector<std::uint64_t> scope_ids;
  std::uint64_t starting = 0;
  std::vector<double> start_values;      // 2 or 4 per starting potential
  std::vector<std::uint64_t> value_off{0};  // into start_values
  std::vector<std::uint64_t> bucket;
  std::vector<Step> steps;
  std::uint64_t peak_bytes = 0;  // capped just above alloc_limit()

  std::uint64_t potentials() const { return scope_off.size() - 1; }
  const std::uint64_t* scope(std::uint64_t p) const { return scope_ids.data() + scope_off[p]; }
  std::uint64_t scope_size(std::uint64_t p) const { return scope_off[p + 1] - scope_off[p]; }
  void add_scope(std::initializer_list<std::uint64_t> ids) {
    scope_ids.insert(scope_ids.end(), ids);
    scope_off.push_back(scope_ids.size());
  }
};

// Starting potentials, in order: spin i's field term (when h_i is not zero; a
// NaN is not zero), then one coupling term per stored neighbour j > i.
void starting_potentials(const graph::Graph& g, double x, Plan& plan) {
  for (std::uint64_t i = 0; i < g.n; ++i) {
    const double h = g.h[i];
    if (!(h == 0.0)) {
      plan.add_scope({i});
      plan.start_values.insert(plan.start_values.end(), {x * h, -x * h});
      plan.value_off.push_back(plan.start_values.size());
    }
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
      const std::uint64_t j = g.ids[p];
      if (j <= i) continue;
      const double J = g.couplings[p];
      plan.add_scope({i, j});
      plan.start_values.insert(plan.start_values.end(), {-x * J, x * J, x * J, -x * J});
      plan.value_off.push_back(plan.start_values.size());
    }
  }
  plan.starting = plan.potentials();
}

// Buckets and scopes along the order, and the peak of live table bytes plus
// choice bytes (min-sum keeps 2^|S| choices per made table until the end).
void plan_buckets(const graph::Graph& g, const Order& order, bool min_sum, Plan& plan) {
  std::vector<std::vector<std::uint64_t>> incidence(g.n);
  for (std::uint64_t p = 0; p < plan.starting; ++p)
    for (std::uint64_t k = 0; k < plan.scope_size(p); ++k) incidence[plan.scope(p)[k]].push_back(p);
  std::vector<std::uint8_t> consumed(plan.starting, 0);
  std::vector<std::uint64_t> S;
  std::uint64_t live = 0, choices = 0;
  plan.steps.reserve(g.n);
  for (std::uint64_t v : order.order) {
    // Incidence lists grow in creation order, so the bucket keeps it.
    const std::uint64_t lo = plan.bucket.size();
    S.clear();
    for (std::uint64_t p : incidence[v]) {
      if (consumed[p]) continue;
      consumed[p] = 1;
      plan.bucket.push_back(p);
      for (std::uint64_t k = 0; k < plan.scope_size(p); ++k)
        if (plan.scope(p)[k] != v) S.push_back(plan.scope(p)[k]);
    }
    std::vector<std::uint64_t>().swap(incidence[v]);
    const std::uint64_t hi = plan.bucket.size();
    if (lo == hi) {
      plan.steps.push_back({v, lo, hi, kNone});
      continue;
    }
    std::sort(S.begin(), S.end());
    S.erase(std::unique(S.begin(), S.end()), S.end());
    QV_ASSERT(S.size() <= order.width, "a bucket is wider than its order");
    const std::uint64_t entries = std::uint64_t{1} << S.size();
    if (min_sum) choices = add_capped(choices, entries);
    plan.peak_bytes = std::max(plan.peak_bytes,
                               add_capped(add_capped(live, entries * sizeof(double)), choices));
    // Past the limit the call is refused, so the rest need not be planned.
    if (plan.peak_bytes > alloc_limit()) return;
    for (std::uint64_t q = lo; q < hi; ++q) {
      const std::uint64_t p = plan.bucket[q];
      if (p >= plan.starting) live -= (std::uint64_t{1} << plan.scope_size(p)) * sizeof(double);
    }
    std::uint64_t made = kNone;
    if (!S.empty()) {
      made = plan.potentials();
      plan.scope_ids.insert(plan.scope_ids.end(), S.begin(), S.end());
      plan.scope_off.push_back(plan.scope_ids.size());
      consumed.push_back(0);
      for (std::uint64_t s : S) incidence[s].push_back(made);
      live += entries * sizeof(double);
    }
    plan.steps.push_back({v, lo, hi, made});
  }
}

// The numeric pass over one bucket. Entry k of the new table gives S[j] the
// value +1 exactly when bit j of k is set. Each bucket potential's entry index
// is a sum of its own bit weights over the bits of k, so it is carried along
// k -> k + 1 by one addition: bits 0 .. t-1 clear and bit t sets, where t is
// the number of trailing zeros of k + 1, and delta[t] = w[t] - sum_{i<t} w[i]
// (in wrapping arithmetic) is that change. s_v = +1 adds the weight vbit.
class BucketKernel {
 public:
  BucketKernel(const Plan& plan, const Step& step, const std::uint64_t* S, std::uint64_t m,
               const std::vector<const double*>& tables)
      : b_(step.bucket_hi - step.bucket_lo), m_(m), delta_((m + 1) * b_, 0), vbit_(b_, 0),
        idx_(b_, 0), tables_(tables) {
    std::vector<std::uint64_t> weight(m);
    for (std::uint64_t q = 0; q < b_; ++q) {
      const std::uint64_t p = plan.bucket[step.bucket_lo + q];
      const std::uint64_t* sp = plan.scope(p);
      std::fill(weight.begin(), weight.end(), 0);
      std::uint64_t i = 0;
      for (std::uint64_t j = 0; j < plan.scope_size(p); ++j) {
        if (sp[j] == step.v) {
          vbit_[q] = std::uint64_t{1} << j;
          continue;
        }
        while (S[i] < sp[j]) ++i;
        weight[i] = std::uint64_t{1} << j;
      }
      std::uint64_t below = 0;
      for (std::uint64_t t = 0; t < m; ++t) {
        delta_[t * b_ + q] = weight[t] - below;
        below += weight[t];
      }
    }
  }

  // Calls f(k, E-, E+) for k = 0 .. 2^m - 1, each sum over the bucket in
  // order starting from -0.0.
  template <class F>
  void run(F&& f) {
    const std::uint64_t size = std::uint64_t{1} << m_;
    const double* const* tab = tables_.data();
    const std::uint64_t* vb = vbit_.data();
    std::uint64_t* idx = idx_.data();
    for (std::uint64_t k = 0; k < size; ++k) {
      double em = -0.0, ep = -0.0;
      for (std::uint64_t q = 0; q < b_; ++q) {
        em = em + tab[q][idx[q]];
        ep = ep + tab[q][idx[q] + vb[q]];
      }
      f(k, em, ep);
      if (k + 1 == size) break;
      const std::uint64_t* d = delta_.data() + std::countr_zero(k + 1) * b_;
      for (std::uint64_t q = 0; q < b_; ++q) idx[q] += d[q];
    }
  }

 private:
  std::uint64_t b_, m_;
  std::vector<std::uint64_t> delta_;  // [t][q]
  std::vector<std::uint64_t> vbit_;
  std::vector<std::uint64_t> idx_;
  const std::vector<const double*>& tables_;
};

// -(M + ln(e^(a-M) + e^(b-M))) with M the larger of a and b, or the other one
// when one is NaN. The term whose difference is exactly zero is e^0 = 1
// exactly, so it is not computed.
inline double log_sum(double em, double ep) {
  const double a = -em, b = -ep;
  const double M = (std::isnan(a) || b > a) ? b : a;
  const double da = a - M, db = b - M;
  const double ea = da == 0.0 ? 1.0 : std::exp(da);
  const double eb = db == 0.0 ? 1.0 : std::exp(db);
  return -(M + std::log(ea + eb));
}

ExactOutcome run_plan(const graph::Graph& g, const Plan& plan, const Order& order, bool min_sum) {
  std::vector<std::vector<double>> made(plan.potentials() - plan.starting);
  std::vector<std::vector<std::int8_t>> choices(min_sum ? plan.steps.size() : 0);
  std::vector<const double*> tables;
  double c = 0.0;
  for (std::size_t si = 0; si < plan.steps.size(); ++si) {
    const Step& step = plan.steps[si];
    if (step.bucket_lo == step.bucket_hi) {
      if (!min_sum) c -= kLn2;
      continue;
    }
    const std::uint64_t m = step.made == kNone ? 0 : plan.scope_size(step.made);
    const std::uint64_t* S = step.made == kNone ? nullptr : plan.scope(step.made);
    tables.clear();
    for (std::uint64_t q = step.bucket_lo; q < step.bucket_hi; ++q) {
      const std::uint64_t p = plan.bucket[q];
      tables.push_back(p < plan.starting ? plan.start_values.data() + plan.value_off[p]
                                         : made[p - plan.starting].data());
    }
    std::vector<double> out(std::size_t{1} << m);
    BucketKernel kernel(plan, step, S, m, tables);
    if (min_sum) {
      std::vector<std::int8_t> pick(out.size());
      kernel.run([&](std::uint64_t k, double em, double ep) {
        const bool plus = ep < em;  // ties and NaN keep -1
        out[k] = plus ? ep : em;
        pick[k] = plus ? 1 : -1;
      });
      choices[si] = std::move(pick);
    } else {
      kernel.run([&](std::uint64_t k, double em, double ep) { out[k] = log_sum(em, ep); });
    }
    for (std::uint64_t q = step.bucket_lo; q < step.bucket_hi; ++q) {
      const std::uint64_t p = plan.bucket[q];
      if (p >= plan.starting) std::vector<double>().swap(made[p - plan.starting]);
    }
    if (m > 0)
      made[step.made - plan.starting] = std::move(out);
    else
      c += out[0];
  }
  if (!min_sum) return LogZ{-c, order.width};

  Ground ground{c, std::vector<std::int8_t>(g.n, -1), order.width};
  for (std::size_t si = plan.steps.size(); si-- > 0;) {
    const Step& step = plan.steps[si];
    if (step.bucket_lo == step.bucket_hi) continue;
    std::uint64_t k = 0;
    if (step.made != kNone) {
      const std::uint64_t* S = plan.scope(step.made);
      for (std::uint64_t j = 0; j < plan.scope_size(step.made); ++j)
        if (ground.spins[S[j]] == 1) k |= std::uint64_t{1} << j;
    }
    ground.spins[step.v] = choices[si][k];
  }
  return ground;
}

}  // namespace

ExactOutcome eliminate(const graph::Graph& g, std::uint64_t width_limit, double x, bool min_sum) {
  // No order is narrower than the degeneracy, which takes linear time, while
  // building an order of a dense graph takes far longer: past the limit the
  // refusal is certain before any order exists.
  if (const std::uint64_t core = degeneracy(g); core > width_limit)
    return TooWide{core, width_limit};
  const Order order = elimination_order(g);
  if (order.width > width_limit) return TooWide{order.width, width_limit};
  // A limit that lets through scopes past 60 spins, or tables past the
  // allocation limit, is refused here rather than at an allocation.
  const TooWide refused{order.width, width_limit};
  if (order.width > kMaxScope) return refused;
  ExactOutcome outcome = refused;
  const bool held = try_alloc([&] {
    Plan plan;
    starting_potentials(g, x, plan);
    plan_buckets(g, order, min_sum, plan);
    if (plan.peak_bytes > alloc_limit()) return;
    outcome = run_plan(g, plan, order, min_sum);
  });
  return held ? outcome : ExactOutcome{refused};
}

graph::Graph clamp(const graph::Graph& g, std::uint64_t j, double value) {
  QV_ASSERT(j < g.n, "clamped spin out of range");
  graph::GraphBuilder b(g.n);
  for (std::uint64_t f = 0; f < g.n; ++f) {
    double field = f == j ? 0.0 : g.h[f];
    for (std::uint64_t p = g.offsets[f]; p < g.offsets[f + 1]; ++p) {
      const std::uint64_t other = g.ids[p];
      if (f == j) continue;
      if (other == j)
        field = field + g.couplings[p] * value;
      else if (f < other)
        b.couple(f, other, g.couplings[p]);
    }
    if (!(field == 0.0)) b.add_field(f, field);
  }
  return graph::Graph::from_builder(std::move(b));
}

std::optional<std::vector<double>> marginals(const graph::Graph& g, std::uint64_t width_limit,
                                             double beta) {
  if (degeneracy(g) > width_limit || elimination_order(g).width > width_limit) return std::nullopt;
  std::vector<double> p(g.n);
  for (std::uint64_t j = 0; j < g.n; ++j) {
    const ExactOutcome plus = eliminate(clamp(g, j, 1.0), width_limit, beta, false);
    const ExactOutcome minus = eliminate(clamp(g, j, -1.0), width_limit, beta, false);
    const auto* lp = std::get_if<LogZ>(&plus);
    const auto* lm = std::get_if<LogZ>(&minus);
    if (lp == nullptr || lm == nullptr) return std::nullopt;
    p[j] = 1.0 / (1.0 + std::exp(-(lp->value + 2.0 * beta * g.h[j] - lm->value)));
  }
  return p;
}

}  // namespace quorvel::exact
