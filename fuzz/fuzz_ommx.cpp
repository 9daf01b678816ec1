// Fuzz target for the OMMX reader. Every input must be decoded without
// crashing, reading out of bounds, hanging or unbounded allocation; a refusal
// must carry a message; an accepted instance must give finite fields,
// couplings and offset, and survive the writer: reading the written bytes
// gives the same rows and the same couplings and fields up to rounding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include "ommx/ommx.h"

namespace {

namespace ommx = quorvel::ommx;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_ommx: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

bool agree(double a, double b) { return std::fabs(a - b) <= 1e-9 * (1.0 + std::fabs(a) + std::fabs(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The wire layer alone, on the same bytes.
  auto split = ommx::split_fields(ommx::Bytes(data, size));
  if (auto* e = std::get_if<ommx::DecodeError>(&split); e && e->message().empty()) fail("empty decode message");

  auto r = ommx::read(ommx::Bytes(data, size));
  if (auto* e = std::get_if<ommx::OmmxError>(&r)) {
    if (e->message().empty()) fail("empty refusal message");
    return 0;
  }
  const auto& got = std::get<ommx::Read>(r);
  const auto& g = got.graph;
  if (g.n == 0) fail("an accepted instance without spins");
  if (!std::isfinite(got.offset)) fail("non-finite offset");
  for (double h : g.h)
    if (!std::isfinite(h)) fail("non-finite field");
  for (double J : g.couplings)
    if (!std::isfinite(J)) fail("non-finite coupling");

  const auto written = ommx::write(g);
  auto back = ommx::read(ommx::Bytes(written.bytes.data(), written.bytes.size()));
  const auto* rd = std::get_if<ommx::Read>(&back);
  // Finite inputs can still overflow in the writer's 4J; only then may the
  // written instance be refused.
  if (rd == nullptr) {
    bool large = false;
    for (double J : g.couplings) large = large || std::fabs(J) > 1e300;
    for (double h : g.h) large = large || std::fabs(h) > 1e300;
    if (!large) fail("the written instance is refused");
    return 0;
  }
  if (rd->graph.n != g.n || rd->graph.offsets != g.offsets || rd->graph.ids != g.ids)
    fail("the written instance reads back with other rows");
  double scale = 1.0;
  for (double J : g.couplings) scale = std::fmax(scale, std::fabs(J));
  for (double h : g.h) scale = std::fmax(scale, std::fabs(h));
  if (scale > 1e200) return 0;  // rounding of sums near the range limit is not compared
  for (std::size_t k = 0; k < g.couplings.size(); ++k)
    if (!agree(rd->graph.couplings[k] / scale, g.couplings[k] / scale)) fail("a coupling changed through write and read");
  for (std::uint64_t i = 0; i < g.n; ++i)
    if (!agree(rd->graph.h[i] / scale, g.h[i] / scale)) fail("a field changed through write and read");
  return 0;
}
