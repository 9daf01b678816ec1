// Exports of sample collection, the sample statistics and the certificate.
#include <algorithm>
#include <cstring>
#include <optional>

#include "certify/certify.h"
#include "ffi/ffi.h"
#include "gibbs/gibbs.h"
#include "quorvel.h"
#include "samples/samples.h"

using namespace quorvel;
using ffi::kNaN;

namespace {

// The fewest draws a collection accepts.
constexpr std::uint32_t kMinDraws = 16;

// Draws a chain continuing the Sim's own, then certifies it. Nothing in the
// Sim changes unless every allocation succeeded.
std::uint32_t collect(QvSim& sim, std::uint32_t burn_in, std::uint32_t draws, std::uint32_t thin) {
  // Both refusals come before any allocation. Fewer than 16 draws, or a collection that
  // ffi::collection_fits rejects for this graph, returns 0 with the Sim unchanged.
  if (draws < kMinDraws || !ffi::collection_fits(draws, sim.graph)) return 0;
  // A thin of 0 is treated like 1, which keeps every sweep.
  const std::uint64_t t = thin > 1 ? thin : 1;
  std::optional<gibbs::Sampler> sampler;
  std::optional<samples::Samples> drawn;
  std::optional<certify::Certificate> cert;
  // The sampler charges this copy. The Sim's ledger takes it only after every step has succeeded.
  prices::Ledger ledger = sim.ledger;
  const bool ok = ffi::try_alloc([&] {
    // The sampler starts from its own seeded spins, which are then overwritten with the Sim's.
    // This is what makes the new chain continue the Sim's state.
    sampler.emplace(sim.graph, sim.beta, ffi::chain_seed(sim));
    std::copy(sim.spins.begin(), sim.spins.end(), sampler->spins.begin());
    drawn.emplace(sampler->collect(burn_in, draws, t, &ledger));
    cert.emplace(certify::certify(sim.graph, sim.beta, drawn->states, drawn->energies));
  });
  if (!ok) return 0;
  // Success commits the final spins, the ledger and the sweep count. For burn_in 100, draws 16 and
  // thin 4, sweeps grows by 16*4+100 = 164. The 64-bit cast keeps draws*thin from wrapping.
  std::copy(sampler->spins.begin(), sampler->spins.end(), sim.spins.begin());
  sim.ledger = ledger;
  sim.sweeps += std::uint64_t{draws} * t + burn_in;
  // The certificate and the samples are replaced together, so after a collection both describe the
  // same draws.
  sim.certificate = std::move(cert);
  sim.samples = std::move(drawn);
  return 1;
}

// Writes the estimate that `pick` gives (nullopt for an index out of range) to out[0..4].
template <class F>
std::uint32_t write_estimate(QvSim* s, double* out, F&& pick) {
  // The export returns 0 and leaves out untouched in four cases: no samples yet, a null out,
  // `pick` giving nullopt, or a result holding something other than an Estimate. Otherwise it
  // writes four values and returns 1.
  return ffi::with(s, 0u, [&](QvSim& sim) -> std::uint32_t {
    if (!sim.samples || out == nullptr) return 0;
    const std::optional<samples::EstimateResult> r = pick(*sim.samples);
    const samples::Estimate* e = r ? std::get_if<samples::Estimate>(&*r) : nullptr;
    if (e == nullptr) return 0;
    out[0] = e->mean;
    out[1] = e->std_err;
    out[2] = e->n_eff;
    out[3] = e->tau;
    return 1;
  });
}

// This returns `empty` until a collection has stored samples in the Sim.
template <class R, class F>
R with_samples(QvSim* s, R empty, F&& f) {
  return ffi::with(s, empty, [&](QvSim& sim) -> R { return sim.samples ? f(*sim.samples) : empty; });
}

template <class R, class F>
R with_certificate(QvSim* s, R empty, F&& f) {
  return ffi::with(s, empty,
                   [&](QvSim& sim) -> R { return sim.certificate ? f(*sim.certificate) : empty; });
}

// Sizes above 32 bits are cut to their low bits.
std::uint32_t count32(std::size_t k) { return static_cast<std::uint32_t>(k); }

}  // namespace

extern "C" {

uint32_t qv_collect(QvSim* s, uint32_t burn_in, uint32_t samples, uint32_t thin) {
  return ffi::with(s, 0u, [&](QvSim& sim) { return collect(sim, burn_in, samples, thin); });
}

// Certifying is a collection with no burn-in. It has the same 16-draw minimum and likewise
// replaces the stored samples, certificate, spins and sweep count.
uint32_t qv_certify(QvSim* s, uint32_t samples, uint32_t thin) {
  return qv_collect(s, 0, samples, thin);
}

uint32_t qv_samples_len(QvSim* s) {
  return with_samples(s, 0u, [](const samples::Samples& d) { return count32(d.states.size()); });
}

uint64_t qv_samples_state(QvSim* s, uint32_t i, int8_t* dst, uint32_t cap) {
  return with_samples(s, uint64_t{0}, [&](const samples::Samples& d) -> uint64_t {
    // An index past the last stored state returns 0 with nothing copied.
    if (i >= d.states.size()) return 0;
    const auto& st = d.states[i];
    return ffi::copy_out(st.data(), st.size(), dst, cap);
  });
}

double qv_samples_best_energy(QvSim* s) {
  return with_samples(s, kNaN, [](const samples::Samples& d) { return d.best_energy(); });
}

double qv_samples_chain_tau(QvSim* s) {
  return with_samples(s, kNaN, [](const samples::Samples& d) { return d.tau; });
}

uint32_t qv_samples_mean_energy(QvSim* s, double* out) {
  return write_estimate(s, out, [](const samples::Samples& d) -> std::optional<samples::EstimateResult> {
    return d.mean_energy();
  });
}

uint32_t qv_samples_magnetization(QvSim* s, double* out) {
  return write_estimate(s, out, [](const samples::Samples& d) -> std::optional<samples::EstimateResult> {
    return d.magnetization();
  });
}

uint32_t qv_samples_mean_spin(QvSim* s, uint32_t i, double* out) {
  return write_estimate(s, out, [&](const samples::Samples& d) -> std::optional<samples::EstimateResult> {
    // An index at or past the sample width gives nullopt, so the export returns 0.
    if (i >= d.width) return std::nullopt;
    return d.mean_spin(i);
  });
}

uint32_t qv_samples_correlation(QvSim* s, uint32_t i, uint32_t j, double* out) {
  return write_estimate(s, out, [&](const samples::Samples& d) -> std::optional<samples::EstimateResult> {
    // Both indices must be below the width. For example, with a width of 8, (3, 8) returns 0.
    if (i >= d.width || j >= d.width) return std::nullopt;
    return d.correlation(i, j);
  });
}

uint32_t qv_samples_distinct(QvSim* s) {
  return with_samples(s, 0u, [](const samples::Samples& d) { return count32(d.distinct().size()); });
}

uint32_t qv_samples_degeneracy(QvSim* s, double tol) {
  const double t = tol > 0.0 ? tol : 0.0;  // a NaN or negative tolerance counts as 0
  return with_samples(s, 0u,
                      [&](const samples::Samples& d) { return count32(d.degeneracy(t).size()); });
}

double qv_cert_beta_eff(QvSim* s) {
  return with_certificate(s, kNaN, [](const certify::Certificate& c) { return c.beta_eff; });
}
double qv_cert_beta_lo(QvSim* s) {
  return with_certificate(s, kNaN, [](const certify::Certificate& c) { return c.beta_lo; });
}
double qv_cert_beta_hi(QvSim* s) {
  return with_certificate(s, kNaN, [](const certify::Certificate& c) { return c.beta_hi; });
}
double qv_cert_tau(QvSim* s) {
  return with_certificate(s, kNaN, [](const certify::Certificate& c) { return c.tau; });
}
double qv_cert_ess(QvSim* s) {
  return with_certificate(s, kNaN, [](const certify::Certificate& c) { return c.ess; });
}
double qv_cert_tv(QvSim* s) {
  return with_certificate(s, kNaN, [](const certify::Certificate& c) { return c.tv.value_or(kNaN); });
}
double qv_cert_floor(QvSim* s) {
  return with_certificate(s, kNaN,
                          [](const certify::Certificate& c) { return c.floor.value_or(kNaN); });
}

uint32_t qv_cert_findings(QvSim* s) {
  return with_certificate(s, 0u,
                          [](const certify::Certificate& c) { return count32(c.findings.size()); });
}

// The finding is formatted afresh on each call. An index past the list returns 0.
uint64_t qv_cert_finding(QvSim* s, uint32_t i, uint8_t* dst, uint32_t cap) {
  return with_certificate(s, uint64_t{0}, [&](const certify::Certificate& c) -> uint64_t {
    if (i >= c.findings.size()) return 0;
    return ffi::copy_text(c.findings[i].fmt(), dst, cap);
  });
}

// This returns 1 only when a certificate is stored and it passed, and 0 otherwise.
uint32_t qv_cert_passed(QvSim* s) {
  return with_certificate(s, 0u, [](const certify::Certificate& c) -> uint32_t { return c.passed(); });
}

}  // extern "C"
