// What training does with each of the Sim's members: one table of every
// slot and every member of the state, each filled through the export that
// writes it and read through the exports that report it, then checked after
// a training run to be emptied or kept unchanged. The table is held against
// the record's own groups, so a member added to the Sim without a row here
// fails.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ffi/ffi.h"
#include "quorvel.h"

namespace {

using quorvel::ffi::ClearedResults;
using quorvel::ffi::KeptResults;
using quorvel::ffi::SimState;
using Names = std::vector<std::string>;
using Values = std::vector<double>;

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

template <class Group>
Names names_of(Group& group) {
  Names out;
  group.visit([&](const char* name, auto&) { out.emplace_back(name); });
  return out;
}

// An L x L grid of alternating +-1 couplings without fields, numbered row by
// row; periodic (a torus, for the toroidal bound) or open (planar).
SimPtr grid(std::uint32_t L, bool periodic) {
  QvBuilder* b = qv_builder_new(L * L);
  for (std::uint32_t y = 0; y < L; ++y)
    for (std::uint32_t x = 0; x < L; ++x) {
      const double J = (x + y) % 2 == 0 ? 1.0 : -1.0;
      if (periodic || x + 1 < L) qv_builder_couple(b, y * L + x, y * L + (x + 1) % L, J);
      if (periodic || y + 1 < L) qv_builder_couple(b, y * L + x, ((y + 1) % L) * L + x, -J);
    }
  return SimPtr(qv_builder_build(b, 0.8, 11));
}
SimPtr torus() { return grid(4, true); }
SimPtr open_grid() { return grid(4, false); }
SimPtr planted() { return SimPtr(qv_planted_frustrated(4, 3, 5, 1.0)); }
SimPtr device() { return SimPtr(qv_zephyr_new(1, 1, -1.0, 1.0, 5)); }
// A star of one hub and six leaves, split into chains of degree at most 3.
SimPtr sparsified() {
  QvBuilder* b = qv_builder_new(7);
  for (std::uint32_t leaf = 1; leaf < 7; ++leaf) qv_builder_couple(b, 0, leaf, 0.5 * leaf - 1.0);
  SimPtr star(qv_builder_build(b, 1.0, 3));
  return SimPtr(qv_sparsify(star.get(), 3));
}

// The values a slot reports, each an exact bit pattern (NaN included).
std::vector<std::uint64_t> bits(const Values& v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}
double d(std::uint64_t k) { return static_cast<double>(k); }

enum class After { Emptied, Kept };

struct Slot {
  const char* name;
  After after;
  SimPtr (*make)();
  void (*fill)(QvSim*);  // through the export that writes the slot
  // What a host reads of the slot; empty when the slot is. A result slot
  // that its own readers would rebuild (the GPU layout) or whose readers'
  // empty values are ambiguous is gated on the record's slot.
  Values (*read)(QvSim*);
};

const Slot kSlots[] = {
    // ---- emptied: answers about the problem as it now stands
    {"ground_energy", After::Emptied, planted, [](QvSim*) {},
     [](QvSim* s) {
       const double e = qv_ground_energy(s);
       return std::isnan(e) ? Values{} : Values{e};
     }},
    {"certificate", After::Emptied, torus, [](QvSim* s) { EXPECT_EQ(qv_collect(s, 2, 32, 1), 1u); },
     [](QvSim* s) {
       if (!s->certificate) return Values{};
       return Values{qv_cert_tau(s), qv_cert_ess(s), d(qv_cert_findings(s)), d(qv_cert_passed(s))};
     }},
    {"gpu", After::Emptied, torus, [](QvSim* s) { EXPECT_NE(qv_gpu_k(s), 0u); },
     [](QvSim* s) {
       if (!s->gpu) return Values{};
       return Values{d(qv_gpu_k(s)), d(qv_gpu_classes(s)), qv_gpu_w(s)[0]};
     }},
    {"tabu", After::Emptied, torus, [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_tabu(s, 20, 0, 0))); },
     [](QvSim* s) { return s->tabu ? Values{d(qv_tabu_iterations(s))} : Values{}; }},
    {"bls", After::Emptied, torus, [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_bls(s, 20))); },
     [](QvSim* s) {
       if (!s->bls) return Values{};
       return Values{d(qv_bls_descents(s)), d(qv_bls_iterations(s)), d(qv_bls_max_jump(s))};
     }},
    {"branch", After::Emptied, torus, [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_branch(s, 50))); },
     [](QvSim* s) {
       return s->branch ? Values{d(qv_branch_nodes(s)), d(qv_branch_proved(s))} : Values{};
     }},
    {"gw", After::Emptied, torus, [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_gw_round(s, 4, 1))); },
     [](QvSim* s) { return s->gw ? Values{d(qv_gw_guaranteed(s))} : Values{}; }},
    {"popanneal", After::Emptied, torus,
     [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_popanneal(s, 8, 1, 1.0, 4))); },
     [](QvSim* s) {
       return s->popanneal ? Values{qv_popanneal_ln_z(s), qv_popanneal_rho(s)} : Values{};
     }},
    {"planar", After::Emptied, open_grid,
     [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_planar_cut(s, 1.0))); },
     [](QvSim* s) {
       return s->planar ? Values{d(qv_planar_faces(s)), d(qv_planar_odd_faces(s))} : Values{};
     }},
    {"toroidal", After::Emptied, torus,
     [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_toroidal_bound(s, 1.0))); },
     [](QvSim* s) { return s->toroidal ? Values{d(qv_toroidal_attained(s))} : Values{}; }},
    {"icm", After::Emptied, torus,
     [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_icm(s, 4, 2, 0.1, 2.0))); },
     [](QvSim* s) { return s->icm ? Values{d(qv_icm_moves(s))} : Values{}; }},
    {"hfs", After::Emptied, torus, [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_hfs(s, 2, 0))); },
     [](QvSim* s) {
       return s->hfs ? Values{d(qv_hfs_moves(s)), d(qv_hfs_improving(s))} : Values{};
     }},

    // ---- kept: records of the weights before training, and how the problem was built
    {"samples", After::Kept, torus, [](QvSim* s) { EXPECT_EQ(qv_collect(s, 2, 32, 1), 1u); },
     [](QvSim* s) {
       const std::uint32_t len = qv_samples_len(s);
       if (len == 0) return Values{};
       // The stored energies, not ones recomputed from the current weights.
       double mean[4];
       EXPECT_EQ(qv_samples_mean_energy(s, mean), 1u);
       Values v{d(len), qv_samples_best_energy(s), d(qv_samples_distinct(s)), mean[0], mean[1]};
       std::vector<int8_t> state(qv_len(s));
       for (std::uint32_t i = 0; i < len; i += 7) {
         EXPECT_EQ(qv_samples_state(s, i, state.data(), static_cast<uint32_t>(state.size())),
                   state.size());
         v.insert(v.end(), state.begin(), state.end());
       }
       return v;
     }},
    {"ais", After::Kept, torus,
     [](QvSim* s) { EXPECT_FALSE(std::isnan(qv_ln_z_ais(s, 0.5, 4, 1, 4))); },
     [](QvSim* s) {
       const double ess = qv_ln_z_ais_ess(s);
       return std::isnan(ess) ? Values{} : Values{ess, qv_ln_z_ais_lower(s, 0.5)};
     }},
    {"copies", After::Kept, sparsified, [](QvSim*) {},
     [](QvSim* s) {
       Values v;
       for (std::uint32_t var = 0; var < qv_sparsify_variables(s); ++var) {
         std::vector<uint32_t> list(qv_sparsify_copies(s, var, nullptr, 0));
         qv_sparsify_copies(s, var, list.data(), static_cast<uint32_t>(list.size()));
         v.push_back(d(list.size()));
         for (uint32_t node : list) v.push_back(node);
       }
       return v;
     }},
    {"sparsify_offset", After::Kept, sparsified, [](QvSim*) {},
     [](QvSim* s) {
       const double offset = qv_sparsify_offset(s);
       return offset == 0.0 ? Values{} : Values{offset};
     }},
    {"qubits", After::Kept, device, [](QvSim*) {},
     [](QvSim* s) {
       Values v;
       for (std::uint32_t i = 0; i < qv_len(s) && qv_qubit(s, i) != 0xFFFFFFFFu; ++i)
         v.push_back(qv_qubit(s, i));
       return v;
     }},
    {"embedding", After::Kept, torus,
     [](QvSim* s) {
       SimPtr hardware(qv_zephyr_new(2, 4, -1.0, 1.0, 0));
       EXPECT_EQ(qv_embed(s, hardware.get(), 1, 0, 0), 1u);
     },
     [](QvSim* s) {
       if (qv_embed_sites(s) == 0) return Values{};
       Values v{d(qv_embed_sites(s)), d(qv_embed_longest(s))};
       std::vector<uint32_t> chain(qv_embed_longest(s));
       for (std::uint32_t i = 0; i < qv_len(s); ++i) {
         const uint32_t k = qv_embed_chain(s, i, chain.data(), static_cast<uint32_t>(chain.size()));
         v.insert(v.end(), chain.begin(), chain.begin() + k);
       }
       return v;
     }},

    // ---- kept: the state
    {"spins", After::Kept, torus,
     [](QvSim* s) {
       std::vector<int8_t> pattern(qv_len(s));
       for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = i % 3 == 0 ? 1 : -1;
       EXPECT_EQ(qv_set_spins(s, pattern.data(), static_cast<uint32_t>(pattern.size())), 1u);
     },
     [](QvSim* s) { return Values(qv_spins(s), qv_spins(s) + qv_len(s)); }},
    {"beta", After::Kept, torus, [](QvSim* s) { qv_set_beta(s, 0.75); },
     [](QvSim* s) { return Values{s->beta}; }},
    // Set by the constructor (11) only.
    {"seed", After::Kept, torus, [](QvSim*) {}, [](QvSim* s) { return Values{d(s->seed)}; }},
    {"sweeps", After::Kept, torus, [](QvSim* s) { EXPECT_EQ(qv_sweep(s, 2), 2u); },
     [](QvSim* s) { return Values{d(qv_sweep(s, 0))}; }},  // 0 sweeps: reads the counter
    {"ledger", After::Kept, torus,
     [](QvSim* s) {
       qv_sweep(s, 2);
       EXPECT_FALSE(std::isnan(qv_tabu(s, 5, 0, 0)));
     },
     [](QvSim* s) {
       return Values{d(qv_ledger_updates(s)), d(s->ledger.reads), d(s->ledger.writes),
                     qv_ledger_joules_q7(s)};
     }},
    {"threads_used", After::Kept, torus, [](QvSim* s) { EXPECT_NE(qv_sweep_par(s, 1, 2), 0u); },
     [](QvSim* s) { return Values{d(qv_threads_used(s))}; }},
};

TEST(SimSlots, TheTableCoversEveryMemberOfTheRecord) {
  SimPtr s = torus();
  Names emptied, kept;
  for (const Slot& slot : kSlots) (slot.after == After::Emptied ? emptied : kept).push_back(slot.name);
  EXPECT_EQ(emptied, names_of<ClearedResults>(*s));
  Names record = names_of<KeptResults>(*s);
  for (const std::string& name : names_of<SimState>(*s))
    if (name != "graph") record.push_back(name);  // replaced in place: tests/ebm/exports.cpp
  EXPECT_EQ(kept, record);
}

TEST(SimSlots, TrainingEmptiesOrKeepsEachSlot) {
  // Three visible units: rows of a data set every Sim above can train on.
  const std::vector<int8_t> rows = {1, -1, 1, -1, 1, 1, 1, 1, -1, -1, -1, -1};
  for (const Slot& slot : kSlots) {
    SCOPED_TRACE(slot.name);
    SimPtr s = slot.make();
    ASSERT_NE(s, nullptr);
    ASSERT_GE(qv_len(s.get()), 3u);
    slot.fill(s.get());
    const Values before = slot.read(s.get());
    ASSERT_FALSE(before.empty()) << "the slot was not filled";
    const std::vector<double> couplings = s->graph.couplings;

    ASSERT_EQ(qv_ebm_train(s.get(), 4, rows.data(), 3, 3, 1, 1, 0.2, 2, 4), 1u);
    ASSERT_NE(s->graph.couplings, couplings) << "training left the weights as they were";

    const Values after = slot.read(s.get());
    if (slot.after == After::Emptied)
      EXPECT_EQ(after, Values{});
    else
      EXPECT_EQ(bits(after), bits(before));
  }
}

}  // namespace
