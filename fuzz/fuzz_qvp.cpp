// Fuzz target for the qvp reader. Every input must be read without crashing,
// hanging or unbounded allocation; every accepted input must survive the
// writer: write(parse(write(P))) = write(P) whenever the written text reads
// back, and it must read back to P itself when P meets the writer's
// round-trip conditions. Small accepted programs also go through the graph
// conversion and the reduction to pairwise form.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "qvp/qvp.h"
#include "reduce/reduce.h"

namespace {

namespace qvp = quorvel::qvp;
namespace reduce = quorvel::reduce;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_qvp: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_program(const qvp::Program& a, const qvp::Program& b) {
  if (a.spins != b.spins || a.biases.size() != b.biases.size() ||
      a.factors.size() != b.factors.size() || a.stages.size() != b.stages.size())
    return false;
  for (std::size_t k = 0; k < a.biases.size(); ++k)
    if (a.biases[k].spin != b.biases[k].spin || !same(a.biases[k].value, b.biases[k].value))
      return false;
  for (std::size_t k = 0; k < a.factors.size(); ++k)
    if (a.factors[k].variables != b.factors[k].variables ||
        !same(a.factors[k].weight, b.factors[k].weight))
      return false;
  for (std::size_t k = 0; k < a.stages.size(); ++k) {
    const auto &s = a.stages[k], &t = b.stages[k];
    if (!same(s.beta, t.beta) || s.sweeps != t.sweeps ||
        !same(s.domain_wall_penalty, t.domain_wall_penalty) || !same(s.copy_penalty, t.copy_penalty))
      return false;
  }
  return a.colour_classes == b.colour_classes && a.encodes == b.encodes &&
         a.observes == b.observes && a.name == b.name && a.target == b.target &&
         a.price == b.price;
}

// The conditions under which parse(write(P)) gives P back. Labels read by the
// parser are single tokens without '#' already, and every encode has k >= 2.
bool indices_in_range(const qvp::Program& p) {
  for (const auto& b : p.biases)
    if (b.spin >= p.spins) return false;
  for (const auto& f : p.factors)
    for (std::uint32_t v : f.variables)
      if (v >= p.spins) return false;
  for (const auto& c : p.colour_classes)
    for (std::uint64_t v : c)
      if (v >= p.spins) return false;
  return p.colour_classes.size() <= p.spins && p.colour_classes.size() <= 1048576;
}

std::uint64_t line_count(std::string_view text) {
  std::uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines + (!text.empty() && text.back() != '\n');
}

void check_conversions(const qvp::Program& p) {
  if (p.spins > 4096) return;
  bool pairwise = true;
  std::size_t max_degree = 0;
  for (const auto& f : p.factors) {
    pairwise = pairwise && f.variables.size() <= 2;
    max_degree = std::max(max_degree, f.variables.size());
  }
  auto g = p.to_graph();
  if (pairwise != std::holds_alternative<quorvel::graph::Graph>(g))
    fail("to_graph accepted a higher-order factor or refused a pairwise program", p.write());
  if (auto* graph = std::get_if<quorvel::graph::Graph>(&g); graph && graph->n != p.spins)
    fail("to_graph changed the spin count", p.write());

  if (p.spins > 64 || p.factors.size() > 64 || max_degree > 8) return;
  auto r = reduce::to_pairwise(p);
  if (auto* red = std::get_if<reduce::Reduced>(&r)) {
    if (red->program.spins != p.spins + red->ancillas)
      fail("reduced spin count is not input plus ancillas", p.write());
    if (!std::holds_alternative<quorvel::graph::Graph>(red->program.to_graph()))
      fail("a reduced program does not convert to a graph", red->program.write());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = qvp::parse(text);
  if (auto* e = std::get_if<qvp::ParseError>(&first)) {
    if (e->message.empty()) fail("empty parse message", std::string(text));
    if (e->line > line_count(text)) fail("parse error beyond the last line", e->message);
    return 0;
  }
  const qvp::Program& p = std::get<qvp::Program>(first);
  const std::string written = p.write();
  auto second = qvp::parse(written);
  const bool conditions = indices_in_range(p);
  if (conditions) {
    auto* back = std::get_if<qvp::Program>(&second);
    if (back == nullptr)
      fail("written text does not read back", std::get<qvp::ParseError>(second).message + "\n" + written);
    if (!same_program(*back, p)) fail("program changed through write and parse", written);
  }
  if (auto* back = std::get_if<qvp::Program>(&second); back && back->write() != written)
    fail("write is not a fixed point of write and parse", written);
  if (conditions) check_conversions(p);
  return 0;
}
