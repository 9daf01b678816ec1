// The sample-quality certificate of a compiled model's Gibbs chain.
#include "certify/certify.h"
#include "gibbs/gibbs.h"
#include "model/model.h"
#include "samples/samples.h"

namespace quorvel::model {

namespace {
constexpr std::uint64_t kBurnIn = 200;
constexpr std::uint64_t kSeed = 1;
}  // namespace

// Draws samples from the compiled graph with a fixed seed after kBurnIn sweeps. A thin of 0 or 1
// collects with a thin of 1. The states and energies drawn are then certified against the same
// graph and beta.
certify::Certificate certify_compiled(const CompiledModel& compiled, double beta,
                                      std::uint64_t draws, std::uint64_t thin) {
  gibbs::Sampler sampler(compiled.graph, beta, kSeed);
  const samples::Samples drawn = sampler.collect(kBurnIn, draws, thin > 1 ? thin : 1, nullptr);
  return certify::certify(compiled.graph, beta, drawn.states, drawn.energies);
}

}  // namespace quorvel::model
