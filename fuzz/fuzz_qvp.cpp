// Fuzz target for the qvp reader and the Hubo handle.
//
// An input whose first byte is 0 drives a Hubo handle instead: the remaining
// bytes are a sequence of calls with arbitrary arguments (spin counts, array
// lengths, arities, indices, weights and ladders), checked against a mirror
// of the pending list and terms kept here. Weights are small integers, so
// every energy and flip delta the handle reports must equal the mirror's
// exactly.
//
// Every other input is qvp text. Every input must be read without crashing,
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

#include <vector>

#include "quorvel.h"
#include "qvp/qvp.h"
#include "reduce/reduce.h"

namespace {

namespace qvp = quorvel::qvp;
namespace reduce = quorvel::reduce;

// Prints the check that failed with its detail, program text or handle message, and traps, so the
// run stops at the first broken property.
[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_qvp: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// Compares bit patterns, so 0.0 and -0.0 differ, while any two NaNs count as equal whatever their
// payload.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Every list is compared position by position, so a reordering counts as a change; reals go
// through same.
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
  // Every bias spin, factor variable and colour-class member must lie below spins, and the class
  // count may exceed neither spins nor 1048576.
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

// A last line without a newline counts too: a\nb gives 2, a\n gives 1 and the empty text 0.
std::uint64_t line_count(std::string_view text) {
  std::uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines + (!text.empty() && text.back() != '\n');
}

// Above 4096 spins nothing is converted. to_graph must succeed exactly when every factor has at
// most two variables, and must keep the spin count.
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

  // The reduction runs only on small programs; a refusal is not checked, but a result must hold
  // the input spins plus its ancillas and convert to a graph.
  if (p.spins > 64 || p.factors.size() > 64 || max_degree > 8) return;
  auto r = reduce::to_pairwise(p);
  if (auto* red = std::get_if<reduce::Reduced>(&r)) {
    if (red->program.spins != p.spins + red->ancillas)
      fail("reduced spin count is not input plus ancillas", p.write());
    if (!std::holds_alternative<quorvel::graph::Graph>(red->program.to_graph()))
      fail("a reduced program does not convert to a graph", red->program.write());
  }
}


// Reads the call sequence; past the end every byte reads as 0.
struct Bytes {
  // Past the end next gives 0 rather than failing, so a truncated input still decodes every
  // argument; done ends the call loop.
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

// Small integers, with NaN and the infinities among them.
double weight_of(std::uint8_t b) {
  // Bytes 0x80 to 0x82 give NaN and the two infinities; any other byte is read as signed and taken
  // mod 9, giving -8..8 (0xFF gives -1, 0x7F gives 127 % 9 = 1), so sums of these weights stay
  // exact.
  if (b == 0x80) return std::nan("");
  if (b == 0x81) return HUGE_VAL;
  if (b == 0x82) return -HUGE_VAL;
  return static_cast<double>(static_cast<std::int8_t>(b) % 9);
}

// Shadow of the handle: its spin count, each accepted term with its weight, and the pending
// variables in order.
struct Mirror {
  std::uint32_t n;
  std::vector<std::vector<std::uint32_t>> terms;
  std::vector<double> weights;
  std::vector<std::uint32_t> pending;

  double energy(const std::int8_t* s) const {
    double e = 0.0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      int p = 1;
      for (std::uint32_t v : terms[t]) p *= s[v];
      e -= weights[t] * p;
    }
    return e;
  }
  // The result qv_hubo_var must give, applied to the mirror.
  std::uint32_t var(std::uint32_t v) {
    // Refuses v >= n and a variable already pending, leaving the list unchanged.
    if (v >= n) return 0;
    for (std::uint32_t p : pending)
      if (p == v) return 0;
    pending.push_back(v);
    return 1;
  }
  // The pending list ends up empty whether or not the term is kept; the clear leaves the
  // moved-from vector empty for certain.
  std::uint32_t add(double w) {
    std::vector<std::uint32_t> vars = std::move(pending);
    pending.clear();
    if (vars.empty() || !std::isfinite(w)) return 0;
    terms.push_back(std::move(vars));
    weights.push_back(w);
    return 1;
  }
};

// The first call, with no destination, gives the length and the second copies the text; an empty
// string means no message.
std::string error_of(QvHubo* h) {
  std::string s(qv_hubo_error(h, nullptr, 0), '\0');
  qv_hubo_error(h, reinterpret_cast<std::uint8_t*>(s.data()), static_cast<std::uint32_t>(s.size()));
  return s;
}

void expect(bool ok, const char* what, QvHubo* h) {
  if (!ok) fail(what, error_of(h));
}

// The handle's energy and every flip delta must equal the mirror's exactly. Each delta comes from
// flipping spin i, recomputing and flipping back, and spin n must give NaN.
void check_energies(QvHubo* h, const Mirror& m) {
  std::vector<std::int8_t> s(m.n);
  expect(qv_hubo_read(h, s.data(), m.n) == 1, "read of n spins refused", h);
  const double e = m.energy(s.data());
  expect(qv_hubo_energy(h) == e, "energy differs from the mirror", h);
  for (std::uint32_t i = 0; i < m.n; ++i) {
    s[i] = static_cast<std::int8_t>(-s[i]);
    const double flipped = m.energy(s.data());
    s[i] = static_cast<std::int8_t>(-s[i]);
    expect(qv_hubo_delta(h, i) == flipped - e, "delta differs from the energy change", h);
  }
  expect(std::isnan(qv_hubo_delta(h, m.n)), "delta of spin n is not NaN", h);
}

void run_hubo(Bytes in) {
  // n is 0..23, and n = 0 must give a null handle.
  const std::uint32_t n = in.next() % 24;
  QvHubo* h = qv_hubo_new(n);
  if (n == 0) {
    if (h != nullptr) fail("a handle of zero spins", "");
    return;
  }
  Mirror m{n, {}, {}, {}};
  for (int calls = 0; !in.done() && calls < 256; ++calls) {
    const std::uint8_t op = in.next() % 8;
    switch (op) {
      case 0: {
        const std::uint32_t v = in.next() % (n + 2);
        expect(qv_hubo_var(h, v) == m.var(v), "var result differs", h);
        break;
      }
      case 1: {
        const double w = weight_of(in.next());
        expect(qv_hubo_add(h, w) == m.add(w), "add result differs", h);
        break;
      }
      case 2: {
        // Arity runs 0..5 and indices reach n. For arity 1..4 the mirror drops earlier pending
        // variables, adds the first arity ones until one is refused, adds the term, then empties
        // the list. Arity 0 or 5 expects 0 and leaves the mirror as it was.
        const std::uint32_t arity = in.next() % 6;
        const double w = weight_of(in.next());
        std::uint32_t v[4];
        for (auto& x : v) x = in.next() % (n + 1);
        std::uint32_t expected = 0;
        if (arity >= 1 && arity <= 4) {
          m.pending.clear();
          expected = 1;
          for (std::uint32_t k = 0; k < arity && expected; ++k) expected = m.var(v[k]);
          if (expected) expected = m.add(w);
          m.pending.clear();
        }
        expect(qv_hubo_term(h, arity, w, v[0], v[1], v[2], v[3]) == expected,
               "term result differs", h);
        break;
      }
      case 3: {
        // len is n - 1, n or n + 1, with one spare byte in the buffer. Bytes below 250 give +1 or
        // -1 by their low bit; 250..254 become -6..-2, which are invalid, and 255 becomes -1,
        // which is valid.
        const std::uint32_t len = n + in.next() % 3 - 1;
        std::vector<std::int8_t> s(len + 1);
        bool valid = len == n;
        for (std::uint32_t k = 0; k < len; ++k) {
          const std::uint8_t b = in.next();
          s[k] = b < 250 ? (b & 1 ? 1 : -1) : static_cast<std::int8_t>(b);
          valid = valid && (s[k] == 1 || s[k] == -1);
        }
        // Reading first shows that a refused call leaves the spins alone; an accepted call must
        // leave no message and a refused one must leave one.
        std::vector<std::int8_t> before(n);
        qv_hubo_read(h, before.data(), n);
        const std::uint32_t r = qv_hubo_set_spins(h, s.data(), len);
        expect(r == (valid ? 1u : 0u), "set_spins result differs", h);
        expect(valid == error_of(h).empty(), "set_spins message differs", h);
        if (!valid) {
          std::vector<std::int8_t> after(n);
          qv_hubo_read(h, after.data(), n);
          expect(after == before, "a refused set_spins changed the spins", h);
        }
        break;
      }
      case 4: {
        const std::uint32_t len = n + in.next() % 3 - 1;
        std::vector<std::int8_t> s(len + 1, 0);
        expect(qv_hubo_read(h, s.data(), len) == (len == n ? 1u : 0u), "read result differs", h);
        break;
      }
      case 5:
        check_energies(h, m);
        break;
      case 6: {
        static const double kBetas[8] = {0.0, -0.0, 0.5, 2.0, -1.0, 10.0, HUGE_VAL, std::nan("")};
        const double b0 = kBetas[in.next() % 8], b1 = kBetas[in.next() % 8];
        const std::uint32_t rungs = in.next() % 3, sweeps = 1 + in.next() % 2;
        const double e = qv_hubo_anneal(h, b0, b1, rungs, sweeps, in.next());
        if (std::isnan(e)) {
          expect(!error_of(h).empty(), "a refused anneal without a message", h);
          break;
        }
        expect(error_of(h).empty(), "an accepted anneal kept a message", h);
        // A rung count of 0 counts as 200: n = 5, rungs 0, sweeps 2 expects 5 x 200 x 2 = 2000
        // proposals.
        expect(qv_hubo_proposals(h) == std::uint64_t{n} * (rungs ? rungs : 200) * sweeps,
               "proposals differ from n x rungs x sweeps", h);
        expect(qv_hubo_accepted(h) <= qv_hubo_proposals(h), "more accepted than proposed", h);
        expect(qv_hubo_energy(h) == e, "anneal energy is not the energy of the spins", h);
        break;
      }
      default:
        expect(qv_hubo_vars_clear(h) == 1, "vars_clear refused", h);
        m.pending.clear();
        break;
    }
    // After every call both counts must match the mirror, which catches refusals that changed the
    // pending list.
    expect(qv_hubo_vars(h) == m.pending.size(), "pending count differs", h);
    expect(qv_hubo_terms(h) == m.terms.size(), "term count differs", h);
  }
  check_energies(h, m);
  qv_hubo_free(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A first byte of 0 selects the Hubo call sequence over the remaining bytes; any other input is
  // qvp text.
  if (size > 0 && data[0] == 0) {
    run_hubo(Bytes{data + 1, size - 1});
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = qvp::parse(text);
  // A refusal must carry a message and name a line no later than the text's last.
  if (auto* e = std::get_if<qvp::ParseError>(&first)) {
    if (e->message.empty()) fail("empty parse message", std::string(text));
    if (e->line > line_count(text)) fail("parse error beyond the last line", e->message);
    return 0;
  }
  const qvp::Program& p = std::get<qvp::Program>(first);
  const std::string written = p.write();
  auto second = qvp::parse(written);
  // Only under these conditions must the written text parse back to the same program; otherwise it
  // may even be refused.
  const bool conditions = indices_in_range(p);
  if (conditions) {
    auto* back = std::get_if<qvp::Program>(&second);
    if (back == nullptr)
      fail("written text does not read back", std::get<qvp::ParseError>(second).message + "\n" + written);
    if (!same_program(*back, p)) fail("program changed through write and parse", written);
  }
  // Wherever the written text parses, writing it again must give the same text, whether or not the
  // conditions hold.
  if (auto* back = std::get_if<qvp::Program>(&second); back && back->write() != written)
    fail("write is not a fixed point of write and parse", written);
  if (conditions) check_conversions(p);
  return 0;
}
