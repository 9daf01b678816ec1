// The qv_ebm_* exports: argument checks in their order with the per-thread
// error text, copy-out of the data set, scoring through the C interface, the
// Graph that training leaves, the chain that runs on it, and refusals that
// leave the Sim as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <variant>

#include "ebm/ebm.h"
#include "ffi/ffi.h"
#include "quorvel.h"
#include "support.h"

namespace {

using Row = std::vector<std::int8_t>;

std::string ebm_error() {
  std::string s(qv_ebm_error(nullptr, 0), '\0');
  const uint32_t got =
      qv_ebm_error(reinterpret_cast<uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  EXPECT_EQ(got, s.size());
  return s;
}

// Leaves a message in this thread's text.
void fail_once() { EXPECT_EQ(qv_ebm_bars_and_stripes(0, nullptr, 0), 0u); }

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

TEST(EbmExports, ConstructorsAndTheirRefusals) {
  SimPtr r(qv_ebm_rbm(2, 3, 0.7, 9));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ebm_error(), "");
  EXPECT_EQ(qv_len(r.get()), 5u);
  EXPECT_EQ(r->graph.m, 6u);
  EXPECT_EQ(r->beta, 0.7);
  EXPECT_EQ(r->seed, 9u);
  SimPtr lone(qv_ebm_rbm(3, 0, NAN, 0));
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(lone->graph.m, 0u);
  EXPECT_TRUE(std::isnan(lone->beta));  // stored unchecked

  const uint32_t cut[] = {3, 0, 2};
  SimPtr d(qv_ebm_dbm(2, cut, 3, 1.0, 0));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(qv_len(d.get()), 7u);
  EXPECT_EQ(d->graph.m, 6u);  // visible with the first layer only
  EXPECT_EQ(d->graph.degree(5), 0u);
  EXPECT_EQ(d->graph.degree(6), 0u);

  struct Refusal {
    const char* what;
    QvSim* (*call)();
    std::string text;
  };
  const Refusal refusals[] = {
      {"rbm without visible units", [] { return qv_ebm_rbm(0, 4, 1.0, 0); },
       "an RBM needs at least one visible unit"},
      {"dbm without visible units, tested first", [] { return qv_ebm_dbm(0, nullptr, 0, 1.0, 0); },
       "a Boltzmann machine needs at least one visible unit"},
      {"dbm with null layers", [] { return qv_ebm_dbm(3, nullptr, 2, 1.0, 0); },
       "no hidden layers were given"},
      {"dbm with no layers",
       [] {
         static const uint32_t one[] = {4};
         return qv_ebm_dbm(3, one, 0, 1.0, 0);
       },
       "no hidden layers were given"},
      {"spins beyond u32 indices", [] { return qv_ebm_rbm(0xFFFFFFFFu, 0xFFFFFFFFu, 1.0, 0); },
       "this machine has more units or couplings than can be held"},
      {"2^40 couplings", [] { return qv_ebm_rbm(1u << 20, 1u << 20, 1.0, 0); },
       "this machine has more units or couplings than can be held"},
      {"deep machine beyond u32 indices",
       [] {
         static const uint32_t big[] = {0xFFFFFFFFu, 0xFFFFFFFFu};
         return qv_ebm_dbm(1, big, 2, 1.0, 0);
       },
       "this machine has more units or couplings than can be held"},
  };
  for (const auto& r2 : refusals) {
    SCOPED_TRACE(r2.what);
    EXPECT_EQ(r2.call(), nullptr);
    EXPECT_EQ(ebm_error(), r2.text);
  }
  EXPECT_EQ(qv_ebm_rbm(0, 0, 1.0, 0), nullptr);
  EXPECT_EQ(qv_ebm_error(nullptr, 0), 38u);
  // A short buffer truncates, and reading does not empty the text.
  uint8_t first[5];
  EXPECT_EQ(qv_ebm_error(first, 5), 5u);
  EXPECT_EQ(std::string(first, first + 5), "an RB");
  EXPECT_EQ(qv_ebm_error(nullptr, 0), 38u);
  SimPtr ok(qv_ebm_rbm(1, 1, 1.0, 0));
  EXPECT_EQ(qv_ebm_error(nullptr, 0), 0u);
}

TEST(EbmExports, ErrorTextsArePerThread) {
  fail_once();
  const std::string mine = ebm_error();
  EXPECT_EQ(mine, "side must be between 1 and 8");
  std::string theirs_before = "unset", theirs_after;
  std::thread([&] {
    theirs_before = ebm_error();
    EXPECT_EQ(qv_ebm_rbm(0, 1, 1.0, 0), nullptr);
    theirs_after = ebm_error();
  }).join();
  EXPECT_EQ(theirs_before, "");
  EXPECT_EQ(theirs_after, "an RBM needs at least one visible unit");
  EXPECT_EQ(ebm_error(), mine);
}

TEST(EbmExports, BarsAndStripesCopyOut) {
  for (uint32_t side : {0u, 9u, 100u}) {
    EXPECT_EQ(qv_ebm_bars_and_stripes(side, nullptr, 0), 0u);
    EXPECT_EQ(ebm_error(), "side must be between 1 and 8");
  }
  for (uint32_t side = 1; side <= 8; ++side) {
    SCOPED_TRACE(side);
    const auto set = quorvel::ebm::bars_and_stripes(side);
    const uint32_t cells = side * side;
    const uint32_t need = static_cast<uint32_t>(set.size()) * cells;
    EXPECT_EQ(qv_ebm_bars_and_stripes(side, nullptr, 0), set.size());
    EXPECT_EQ(ebm_error(), "");

    std::vector<int8_t> buf(need + 1, 7);
    EXPECT_EQ(qv_ebm_bars_and_stripes(side, buf.data(), need - 1), 0u);
    EXPECT_EQ(ebm_error(), "the buffer is too small for every row");
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 7), static_cast<long>(buf.size()));

    EXPECT_EQ(qv_ebm_bars_and_stripes(side, buf.data(), need + 1), set.size());
    EXPECT_EQ(ebm_error(), "");
    for (size_t r = 0; r < set.size(); ++r)
      EXPECT_EQ(Row(buf.begin() + r * cells, buf.begin() + (r + 1) * cells), set[r]);
    EXPECT_EQ(buf[need], 7);
  }
}

TEST(EbmExports, LikelihoodChecksArgumentsInOrder) {
  SimPtr s(qv_ebm_rbm(3, 0, 2.0, 1));
  const Row before(s->spins);
  const int8_t rows3[] = {1, 1, -1, 0, 1, 1};
  const int8_t four[] = {1, 1, 1, 1};
  struct Case {
    const char* what;
    QvSim* sim;
    uint32_t rows;
    const int8_t* data;
    uint32_t cols;
    std::string text;
  };
  const Case cases[] = {
      {"null sim", nullptr, 1, four, 1, "no simulation was given"},
      {"null data before zero rows", s.get(), 0, nullptr, 1, "no data rows were given"},
      {"zero rows", s.get(), 0, four, 1, "a dataset needs at least one row and one visible unit"},
      {"zero cols", s.get(), 1, four, 0, "a dataset needs at least one row and one visible unit"},
      {"not a spin", s.get(), 3, rows3, 2, "row 1 position 1 is 0, and a spin is -1 or +1"},
      {"wider than the model", s.get(), 1, four, 4,
       "the model has 3 spins and the data needs 4 visible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fail_once();
    EXPECT_TRUE(std::isnan(qv_ebm_log_likelihood(c.sim, c.rows, c.data, c.cols)));
    EXPECT_EQ(ebm_error(), c.text);
  }
  // Zero weights: every pattern of width 2 has probability 1/4.
  fail_once();
  EXPECT_NEAR(qv_ebm_log_likelihood(s.get(), 2, four, 2), std::log(0.25), 1e-15);
  EXPECT_EQ(ebm_error(), "");
  EXPECT_EQ(s->spins, before);
  EXPECT_EQ(s->beta, 2.0);
}

TEST(EbmExports, LikelihoodIgnoresTheSimsBeta) {
  const auto p = ebmtest::random_problem(6, 0.6, 1.0, 3);
  QvBuilder* b = qv_builder_new(6);
  for (const auto& c : p.edges) qv_builder_couple(b, c.i, c.j, c.J);
  for (uint32_t i = 0; i < 6; ++i) qv_builder_bias(b, i, p.h[i]);
  SimPtr s(qv_builder_build(b, 5.0, 0));
  const auto rows = ebmtest::all_patterns(3);
  std::vector<int8_t> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  const double expected = ebmtest::brute_log_likelihood(p, {rows, 3});
  EXPECT_NEAR(qv_ebm_log_likelihood(s.get(), static_cast<uint32_t>(rows.size()), flat.data(), 3),
              expected, 1e-10);
}

// Bars-and-stripes of side 2 as one flat buffer.
std::vector<int8_t> side_two() {
  std::vector<int8_t> flat(6 * 4);
  EXPECT_EQ(qv_ebm_bars_and_stripes(2, flat.data(), 24), 6u);
  return flat;
}

// A machine Sim with slots that training empties and keeps filled in, and
// the Sampler its chain keeps.
SimPtr busy_machine() {
  SimPtr s(qv_ebm_rbm(4, 3, 0.9, 21));
  s->ground_energy = -3.0;
  EXPECT_EQ(qv_collect(s.get(), 2, 32, 1), 1u);
  EXPECT_NE(qv_gpu_k(s.get()), 0u);
  s->qubits = {5, 6, 7, 8, 9, 10, 11};
  s->copies = {{0, 1}, {2}};
  s->sparsify_offset = 1.5;
  EXPECT_FALSE(std::isnan(qv_ln_z_ais(s.get(), 0.5, 4, 1, 4)));
  EXPECT_FALSE(std::isnan(qv_tabu(s.get(), 20, 0, 0)));
  EXPECT_FALSE(std::isnan(qv_bls(s.get(), 20)));
  EXPECT_NE(qv_sweep_par(s.get(), 2, 2), 0u);  // the Sim now keeps its chain's Sampler
  return s;
}

// What training empties and keeps of the Sim's slots is checked slot by slot
// in tests/ffi/slots.cpp; here, the Graph it leaves and the chain that runs on it.
TEST(EbmExports, TrainingReplacesTheGraphInPlace) {
  SimPtr s = busy_machine();
  const quorvel::graph::Graph* record = &s->graph;
  const auto data = side_two();
  fail_once();
  ASSERT_EQ(qv_ebm_train(s.get(), 6, data.data(), 4, 10, 0, 0, 0.0, 0, 3), 1u);
  EXPECT_EQ(ebm_error(), "");

  // Zero arguments give the defaults (a rate of -0 too); the Sim's seed,
  // spins and beta play no part.
  const quorvel::ebm::Dataset d{quorvel::ebm::dataset_from(data.data(), 6, 4).value()};
  const quorvel::ebm::TrainConfig defaults{10, 5, 5, 0.05, 8};
  const auto expected =
      std::get<quorvel::graph::Graph>(quorvel::ebm::train(quorvel::ebm::rbm(4, 3), d, defaults, 3));
  EXPECT_EQ(&s->graph, record);
  EXPECT_EQ(s->graph.offsets, expected.offsets);
  EXPECT_EQ(s->graph.ids, expected.ids);
  EXPECT_EQ(s->graph.couplings, expected.couplings);
  EXPECT_EQ(s->graph.h, expected.h);
  SimPtr other(qv_ebm_rbm(4, 3, -7.0, 999));
  ASSERT_EQ(qv_ebm_train(other.get(), 6, data.data(), 4, 10, 5, 5, -0.0, 8, 3), 1u);
  EXPECT_EQ(other->graph.couplings, expected.couplings);

  // The GPU layout is rebuilt from the new weights on request.
  ASSERT_NE(qv_gpu_w(s.get()), nullptr);
  EXPECT_EQ(qv_gpu_h(s.get())[0], static_cast<float>(s->graph.h[0]));
}

// A Sim whose chain has run in parallel (so that it keeps its Sampler with
// the workers' packed copies of their rows) continues after training on the
// trained weights: exactly as a fresh Sim of them in the same state does,
// and not as one of the old weights. The ring is large enough (beyond the
// caches) for the workers to pack their rows.
TEST(EbmExports, SweepsAfterTrainingRunOnTheNewWeights) {
  constexpr std::uint32_t n = 1u << 19;
  const auto data = side_two();
  const struct {
    const char* what;
    void (*run)(QvSim*);
  } calls[] = {
      {"qv_sweep", [](QvSim* sim) { qv_sweep(sim, 3); }},
      {"qv_sweep_par", [](QvSim* sim) { qv_sweep_par(sim, 3, 2); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    QvBuilder* b = qv_builder_new(n);
    for (std::uint32_t i = 0; i < n; ++i) qv_builder_couple(b, i, (i + 1) % n, i % 3 == 0 ? 0.3 : -0.2);
    SimPtr s(qv_builder_build(b, 1.0, 8));
    qv_sweep_par(s.get(), 2, 2);
    ASSERT_EQ(qv_threads_used(s.get()), 2u);
    ASSERT_TRUE(s->chain.has_value());
    const quorvel::graph::Graph old = s->graph;
    ASSERT_EQ(qv_ebm_train(s.get(), 6, data.data(), 4, 1, 1, 1, 0.5, 0, 3), 1u);
    EXPECT_FALSE(s->chain.has_value());

    // Fresh Sims of the trained and of the old weights in the trained Sim's state.
    auto like = [&](const quorvel::graph::Graph& g) {
      SimPtr fresh(quorvel::ffi::new_sim(quorvel::graph::Graph(g), s->beta, s->seed));
      fresh->spins = s->spins;
      fresh->sweeps = s->sweeps;
      return fresh;
    };
    SimPtr trained = like(s->graph), untrained = like(old);
    c.run(s.get());
    c.run(trained.get());
    c.run(untrained.get());
    EXPECT_EQ(s->spins, trained->spins);
    EXPECT_EQ(s->sweeps, trained->sweeps);
    EXPECT_NE(untrained->spins, trained->spins);  // the weights decide these sweeps
  }
}

TEST(EbmExports, RefusedTrainingLeavesTheSimUnchanged) {
  const auto good = side_two();
  std::vector<int8_t> zero = good;
  zero[5] = 0;
  struct Case {
    const char* what;
    bool null_sim;
    uint32_t rows;
    const int8_t* data;
    uint32_t cols;
    double rate;
    std::string text;
  };
  const Case cases[] = {
      {"null sim", true, 6, good.data(), 4, 0.1, "no simulation was given"},
      {"null data", false, 0, nullptr, 4, 0.1, "no data rows were given"},
      {"zero cols", false, 6, good.data(), 0, 0.1,
       "a dataset needs at least one row and one visible unit"},
      {"an entry 0", false, 6, zero.data(), 4, 0.1,
       "row 1 position 1 is 0, and a spin is -1 or +1"},
      {"wider than the model", false, 1, good.data(), 8, 0.1,
       "the model has 7 spins and the data needs 8 visible"},
      {"NaN rate", false, 6, good.data(), 4, NAN,
       "the learning rate is NaN, and training needs a finite rate"},
      {"overflowing rate", false, 6, good.data(), 4, 1e308,
       "training made a parameter non-finite in epoch 0, so the machine is left as it was; a "
       "smaller learning rate may help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimPtr s = busy_machine();
    const auto couplings = s->graph.couplings;
    const auto fields = s->graph.h;
    const auto samples = s->samples->states;
    EXPECT_EQ(
        qv_ebm_train(c.null_sim ? nullptr : s.get(), c.rows, c.data, c.cols, 2, 1, 1, c.rate, 2, 0),
        0u);
    EXPECT_EQ(ebm_error(), c.text);
    EXPECT_EQ(s->graph.couplings, couplings);
    EXPECT_EQ(s->graph.h, fields);
    EXPECT_EQ(s->ground_energy, -3.0);
    ASSERT_TRUE(s->samples.has_value());
    EXPECT_EQ(s->samples->states, samples);
    EXPECT_TRUE(s->certificate.has_value());
    EXPECT_TRUE(s->gpu.has_value());
    EXPECT_EQ(s->sparsify_offset, 1.5);
  }
}

}  // namespace
