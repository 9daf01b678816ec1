// Exports of the Boltzmann-machine family. Every one but qv_ebm_error empties
// the calling thread's EBM error text on entry and leaves its message there
// when it refuses.
#include "ebm/ebm.h"

#include <cstring>
#include <variant>

#include "base/text.h"
#include "ffi/ffi.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;

namespace {

constexpr const char* kTooLarge = "this machine has more units or couplings than can be held";

// The null-handle and dataset checks shared by scoring and training, in
// their order; nullopt (with the message set) on a refusal.
std::optional<ebm::Dataset> dataset_of(const QvSim* s, std::uint32_t rows, const std::int8_t* data,
                                       std::uint32_t cols) {
  // The checks run in this order, so a null handle with null data reports the missing simulation,
  // not the missing rows.
  if (s == nullptr) {
    ffi::set_ebm_error("no simulation was given");
    return std::nullopt;
  }
  if (data == nullptr) {
    ffi::set_ebm_error("no data rows were given");
    return std::nullopt;
  }
  if (rows == 0 || cols == 0) {
    ffi::set_ebm_error("a dataset needs at least one row and one visible unit");
    return std::nullopt;
  }
  // dataset_from gives nullopt when rows × cols entries cannot be held; the message names both
  // counts, and d is returned either way, so the caller only tests for nullopt.
  auto d = ebm::dataset_from(data, rows, cols);
  if (!d)
    ffi::set_ebm_error(
        text::fill("a dataset of {} rows of {} entries is more than can be held", {rows, cols}));
  return d;
}

// A machine Sim, or null with the size message when the Graph cannot be held.
template <class Build>
QvSim* machine_sim(const std::optional<ebm::MachineSize>& size, double beta, std::uint64_t seed,
                   Build&& build) {
  QvSim* sim = nullptr;
  // The || short-circuits: build() runs only when buildable accepts the size, and try_alloc turns
  // an allocation failure in the build or in new_sim into the same refusal with kTooLarge.
  if (!ebm::buildable(size) || !ffi::try_alloc([&] { sim = ffi::new_sim(build(), beta, seed); })) {
    ffi::set_ebm_error(kTooLarge);
    return nullptr;
  }
  return sim;
}

}  // namespace

extern "C" {

QvSim* qv_ebm_rbm(uint32_t visible, uint32_t hidden, double beta, uint64_t seed) {
  return ffi::guard([&]() -> QvSim* {
    // Emptying the text first means a successful call leaves no stale message from an earlier
    // refusal on this thread. Only visible is checked here; a hidden count of zero goes on to the
    // size check.
    ffi::clear_ebm_error();
    if (visible == 0) {
      ffi::set_ebm_error("an RBM needs at least one visible unit");
      return nullptr;
    }
    return machine_sim(ebm::rbm_size(visible, hidden), beta, seed,
                       [&] { return ebm::rbm(visible, hidden); });
  });
}

QvSim* qv_ebm_dbm(uint32_t visible, const uint32_t* layers, uint32_t nlayers, double beta,
                  uint64_t seed) {
  return ffi::guard([&]() -> QvSim* {
    ffi::clear_ebm_error();
    if (visible == 0) {
      ffi::set_ebm_error("a Boltzmann machine needs at least one visible unit");
      return nullptr;
    }
    if (layers == nullptr || nlayers == 0) {
      ffi::set_ebm_error("no hidden layers were given");
      return nullptr;
    }
    std::vector<std::uint64_t> sizes;
    // The layer sizes are widened to u64 before dbm_size, and the copy runs under try_alloc
    // because nlayers comes from the host unchecked.
    if (!ffi::try_alloc([&] { sizes.assign(layers, layers + nlayers); })) {
      ffi::set_ebm_error(kTooLarge);
      return nullptr;
    }
    return machine_sim(ebm::dbm_size(visible, sizes), beta, seed,
                       [&] { return ebm::dbm(visible, sizes); });
  });
}

// A null out is a size query: it returns the row count without looking at cap. Otherwise cap
// counts entries and must hold rows × side² of them, one int8 per cell, rows back to back.
uint32_t qv_ebm_bars_and_stripes(uint32_t side, int8_t* out, uint32_t cap) {
  return ffi::guard([&]() -> uint32_t {
    ffi::clear_ebm_error();
    // With side at most 8 a row has at most 64 cells, so rows * cells is taken in u64.
    if (side < 1 || side > 8) {
      ffi::set_ebm_error("side must be between 1 and 8");
      return 0;
    }
    const std::uint64_t rows = ebm::bars_and_stripes_rows(side);
    if (out == nullptr) return static_cast<uint32_t>(rows);
    const std::uint64_t cells = std::uint64_t{side} * side;
    if (cap < rows * cells) {
      ffi::set_ebm_error("the buffer is too small for every row");
      return 0;
    }
    const auto set = ebm::bars_and_stripes(side);
    for (std::uint64_t r = 0; r < set.size(); ++r)
      std::memcpy(out + r * cells, set[r].data(), cells);
    return static_cast<uint32_t>(set.size());
  });
}

// This export does not clear the text, so it reads the message left by the last other EBM call on
// this thread.
uint32_t qv_ebm_error(uint8_t* dst, uint32_t cap) {
  return ffi::guard([&] { return ffi::copy_ebm_error(dst, cap); });
}

double qv_ebm_log_likelihood(QvSim* s, uint32_t rows, const int8_t* data, uint32_t cols) {
  return ffi::guard([&]() -> double {
    ffi::clear_ebm_error();
    const auto d = dataset_of(s, rows, data, cols);
    // Refusals and fit errors both give NaN; the EBM error text tells them apart, and it is empty
    // when a number comes back.
    if (!d) return kNaN;
    // dataset_of returned a value, so s was checked to be non-null.
    const ebm::LikelihoodResult r = ebm::log_likelihood(s->graph, *d);
    if (const auto* e = std::get_if<ebm::FitError>(&r)) {
      ffi::set_ebm_error(e->display());
      return kNaN;
    }
    return std::get<double>(r);
  });
}

uint32_t qv_ebm_train(QvSim* s, uint32_t rows, const int8_t* data, uint32_t cols, uint32_t epochs,
                      uint32_t free_sweeps, uint32_t clamped_sweeps, double rate, uint32_t batch,
                      uint64_t seed) {
  return ffi::guard([&]() -> uint32_t {
    ffi::clear_ebm_error();
    const auto d = dataset_of(s, rows, data, cols);
    if (!d) return 0;
    ebm::TrainConfig config;
    // A zero argument keeps TrainConfig's default for that field. For example, epochs = 0 and rate
    // = 0.05 train for the default number of epochs at learning rate 0.05. Nonzero values are
    // passed on unchecked.
    if (epochs != 0) config.epochs = epochs;
    if (free_sweeps != 0) config.free_sweeps = free_sweeps;
    if (clamped_sweeps != 0) config.clamped_sweeps = clamped_sweeps;
    if (rate != 0.0) config.learning_rate = rate;
    if (batch != 0) config.batch = batch;
    ebm::TrainResult r = ebm::train(s->graph, *d, config, seed);
    // On a FitError the Sim's graph and results are left as they were.
    if (const auto* e = std::get_if<ebm::FitError>(&r)) {
      ffi::set_ebm_error(e->display());
      return 0;
    }
    // The trained Graph has the old one's nodes and edges with new weights.
    // The cleared results go with the old weights; the kept samples and AIS
    // estimate stay, still describing them.
    s->replace_graph(std::get<graph::Graph>(std::move(r)));
    return 1;
  });
}

}  // extern "C"
