// Training by contrastive divergence: for each data row, a positive phase
// with the visible units clamped to the row and a negative phase with every
// unit free; the weights move along the difference of the two phases' pair
// and unit statistics, once per minibatch.
#include <algorithm>
#include <cmath>

#include "ebm/ebm.h"
#include "gibbs/gibbs.h"
#include "rng/rng.h"

namespace quorvel::ebm {

namespace {

constexpr std::uint64_t kTrainStream = 0xEB3600;

// The couplings as parallel arrays, one entry per pair i < j in CSR order.
struct EdgeList {
  std::vector<std::uint32_t> i;
  std::vector<std::uint32_t> j;
  std::vector<double> J;
};

EdgeList edge_list(const graph::Graph& g) {
  EdgeList e;
  e.i.reserve(g.m);
  e.j.reserve(g.m);
  e.J.reserve(g.m);
  for (std::uint64_t v = 0; v < g.n; ++v)
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p)
      if (g.ids[p] > v) {
        e.i.push_back(static_cast<std::uint32_t>(v));
        e.j.push_back(g.ids[p]);
        e.J.push_back(g.couplings[p]);
      }
  return e;
}

// Every edge is pushed, zero weights included, so the structure (and with it
// the colouring) never changes; zero fields are left at the builder's +0.
graph::Graph build(const EdgeList& e, const std::vector<double>& h) {
  graph::GraphBuilder b(h.size());
  b.couplings.reserve(e.J.size());
  for (std::size_t k = 0; k < e.J.size(); ++k) b.couple(e.i[k], e.j[k], e.J[k]);
  for (std::size_t v = 0; v < h.size(); ++v)
    if (h[v] != 0.0) b.add_field(v, h[v]);
  return graph::Graph::from_builder(std::move(b));
}

bool all_finite(const EdgeList& e, const std::vector<double>& h) {
  for (double J : e.J)
    if (!std::isfinite(J)) return false;
  for (double x : h)
    if (!std::isfinite(x)) return false;
  return true;
}

// floor(x) as an unsigned integer, saturating at both ends (x >= 0 here).
std::uint64_t floor_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 0x1.0p64) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(std::floor(x));
}

// Fisher-Yates from the back. k * u can round up to k, hence the mod.
void shuffle(std::vector<std::uint64_t>& order, Pcg32& stream) {
  for (std::uint64_t k = order.size(); k >= 2; --k) {
    const double u = stream.next_f64();
    const std::uint64_t j = floor_u64(static_cast<double>(k) * u) % k;
    std::swap(order[k - 1], order[j]);
  }
}

double epoch_rate(double rate, std::uint64_t t, std::uint64_t epochs) {
  if (epochs < 2) return rate;
  return rate * (1.0 + (static_cast<double>(t) * -0.9) / static_cast<double>(epochs - 1));
}

// The accumulators of one minibatch and the phase buffers of one row.
struct Batch {
  std::vector<double> dJ;
  std::vector<double> dh;
  std::vector<std::int8_t> pos;
};

// Both phases for one row, added into the batch's accumulators.
void add_row(gibbs::Sampler& chain, const std::vector<std::int8_t>& row, const EdgeList& e,
             const TrainConfig& config, Batch& acc) {
  const std::size_t v = row.size();
  std::copy(row.begin(), row.end(), chain.spins.begin());
  std::fill(chain.mask.begin(), chain.mask.begin() + static_cast<std::ptrdiff_t>(v), 1);
  chain.sweeps(std::max<std::uint64_t>(config.clamped_sweeps, 1));
  acc.pos = chain.spins;

  std::fill(chain.mask.begin(), chain.mask.begin() + static_cast<std::ptrdiff_t>(v), 0);
  chain.sweeps(std::max<std::uint64_t>(config.free_sweeps, 1));
  const std::int8_t* pos = acc.pos.data();
  const std::int8_t* neg = chain.spins.data();

  // Products of spins are -1 or +1, so each term (-2, 0 or 2) is exact.
  for (std::size_t k = 0; k < e.J.size(); ++k) {
    const int a = pos[e.i[k]] * pos[e.j[k]];
    const int b = neg[e.i[k]] * neg[e.j[k]];
    acc.dJ[k] += static_cast<double>(a - b);
  }
  for (std::size_t s = 0; s < acc.dh.size(); ++s) acc.dh[s] += static_cast<double>(pos[s] - neg[s]);
}

}  // namespace

TrainResult train(const graph::Graph& graph, const Dataset& data, const TrainConfig& config,
                  std::uint64_t seed) {
  if (auto e = check_data(graph.n, data)) return *e;
  if (!std::isfinite(config.learning_rate))
    return FitError{FitError::RateNotFinite{config.learning_rate}};

  Pcg32 stream(seed, kTrainStream);
  EdgeList edges = edge_list(graph);
  std::vector<double> h = graph.h;
  const std::uint64_t rows = data.rows.size();
  std::vector<std::uint64_t> order(rows);
  for (std::uint64_t r = 0; r < rows; ++r) order[r] = r;
  Batch acc{std::vector<double>(edges.J.size()), std::vector<double>(graph.n), {}};

  for (std::uint64_t t = 0; t < config.epochs; ++t) {
    shuffle(order, stream);
    // The whole epoch samples this Graph; the minibatch updates below reach
    // the chains only through the next epoch's Graph.
    const graph::Graph current = build(edges, h);
    gibbs::Sampler chain(current, 1.0, 0);
    const double lr = epoch_rate(config.learning_rate, t, config.epochs);

    for (std::uint64_t first = 0; first < rows;) {
      const std::uint64_t b = std::min(std::max<std::uint64_t>(config.batch, 1), rows - first);
      std::fill(acc.dJ.begin(), acc.dJ.end(), 0.0);
      std::fill(acc.dh.begin(), acc.dh.end(), 0.0);
      for (std::uint64_t r = first; r < first + b; ++r) {
        const std::uint64_t o1 = stream.next_u32();
        const std::uint64_t o2 = stream.next_u32();
        // The state a fresh Sampler(current, 1.0, seed) starts in, in the
        // same buffers; the field memo carried over only caches exact
        // thresholds, so it cannot change a draw.
        chain.restart(1.0, (o1 << 32) | o2);
        add_row(chain, data.rows[order[r]], edges, config, acc);
      }
      const double step = lr / static_cast<double>(b);
      for (std::size_t k = 0; k < edges.J.size(); ++k) edges.J[k] = edges.J[k] + acc.dJ[k] * step;
      for (std::size_t s = 0; s < h.size(); ++s) h[s] = h[s] + acc.dh[s] * step;
      first += b;
    }
    if (!all_finite(edges, h)) return FitError{FitError::NotFinite{t}};
  }
  return build(edges, h);
}

}  // namespace quorvel::ebm
