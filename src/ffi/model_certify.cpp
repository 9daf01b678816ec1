// Exports of the model certificate: certifying a Gibbs chain on the compiled
// problem and reading the certificate kept in the model.
#include <cmath>
#include <optional>

#include "certify/certify.h"
#include "ffi/ffi.h"
#include "model/model.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;
using model::Model;

namespace {

constexpr std::uint32_t kMinDraws = 16;

template <class R, class F>
R with_certificate(QvModel* m, R empty, F&& f) {
  return ffi::with(m, empty,
                   [&](Model& h) -> R { return h.certificate ? f(*h.certificate) : empty; });
}

}  // namespace

extern "C" {

// An infinite beta is refused as well: its Boltzmann distribution has NaN
// probabilities, so no total variation could be measured against it.
uint32_t qv_model_certify(QvModel* m, double beta, uint32_t draws, uint32_t thin) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    if (!h.compiled) return 0;
    if (draws < kMinDraws || !(beta > 0.0) || !std::isfinite(beta)) return 0;
    if (!ffi::collection_fits(draws, h.compiled->graph)) return 0;
    std::optional<certify::Certificate> cert;
    if (!ffi::try_alloc([&] { cert.emplace(model::certify_compiled(*h.compiled, beta, draws, thin)); }))
      return 0;
    h.certificate = std::move(cert);
    return 1;
  });
}

double qv_model_cert_beta(QvModel* m) {
  return with_certificate(m, kNaN, [](const certify::Certificate& c) { return c.beta_eff; });
}
double qv_model_cert_ess(QvModel* m) {
  return with_certificate(m, kNaN, [](const certify::Certificate& c) { return c.ess; });
}
double qv_model_cert_tau(QvModel* m) {
  return with_certificate(m, kNaN, [](const certify::Certificate& c) { return c.tau; });
}
double qv_model_cert_tv(QvModel* m) {
  return with_certificate(m, kNaN, [](const certify::Certificate& c) { return c.tv.value_or(kNaN); });
}
double qv_model_cert_floor(QvModel* m) {
  return with_certificate(m, kNaN,
                          [](const certify::Certificate& c) { return c.floor.value_or(kNaN); });
}

uint32_t qv_model_cert_findings(QvModel* m) {
  return with_certificate(m, 0u, [](const certify::Certificate& c) {
    return static_cast<uint32_t>(c.findings.size());
  });
}

uint64_t qv_model_cert_finding(QvModel* m, uint32_t i, uint8_t* dst, uint32_t cap) {
  return with_certificate(m, uint64_t{0}, [&](const certify::Certificate& c) -> uint64_t {
    if (i >= c.findings.size()) return 0;
    return ffi::copy_text(c.findings[i].fmt(), dst, cap);
  });
}

}  // extern "C"
