// The OMMX instance writer. With x = (1 + s) / 2,
//   -J s_i s_j = -4J x_i x_j + 2J x_i + 2J x_j - J,   -h s = -2h x + h,
// so the objective written is the spin energy itself, constant included.
#include <bit>

#include "base/text.h"
#include "ommx/ommx.h"

namespace quorvel::ommx {

namespace {

// Same key layout that `read_field` splits: field number shifted up three bits, wire type in the
// low bits.
void put_key(std::vector<std::uint8_t>& out, std::uint32_t field, std::uint32_t wire) {
  write_varint(out, (static_cast<std::uint64_t>(field) << 3) | wire);
}

// Wire type 1, with the double's bit pattern emitted lowest byte first, matching `load_le` on the
// reading side.
void put_f64(std::vector<std::uint8_t>& out, std::uint32_t field, double v) {
  put_key(out, field, 1);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
}

void put_varint_field(std::vector<std::uint8_t>& out, std::uint32_t field, std::uint64_t v) {
  put_key(out, field, 0);
  write_varint(out, v);
}

// Byte count `write_varint` will produce; 127 takes 1 byte, 300 takes 2.
std::uint64_t varint_size(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Sized in a first pass so that the buffer is allocated once.
std::vector<std::uint8_t> packed_varints(const std::vector<std::uint64_t>& list) {
  std::vector<std::uint8_t> out;
  std::uint64_t size = 0;
  for (std::uint64_t v : list) size += varint_size(v);
  out.reserve(size);
  for (std::uint64_t v : list) write_varint(out, v);
  return out;
}

std::vector<std::uint8_t> packed_doubles(const std::vector<double>& list) {
  std::vector<std::uint8_t> out;
  out.reserve(list.size() * 8);
  for (double v : list) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  }
  return out;
}

// NaN compares unequal to 0 and so is written, like any other non-zero value.
bool written(double v) { return !(v == 0.0); }

}  // namespace

// Each undirected edge is taken once, from its lower endpoint (j > i), and self-loops are skipped.
// An edge (0, 1) with J = 1 adds -4 at (0, 1), +2 to both linear terms and -1 to the constant.
// rows, columns and values stay parallel, one entry per edge.
Objective objective_of(const graph::Graph& g) {
  Objective o;
  o.linear.assign(g.n, 0.0);
  o.rows.reserve(g.m);
  o.columns.reserve(g.m);
  o.values.reserve(g.m);
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
      const std::uint64_t j = g.ids[p];
      if (j <= i) continue;
      const double J = g.couplings[p];
      o.rows.push_back(i);
      o.columns.push_back(j);
      o.values.push_back(-4.0 * J);
      o.linear[i] += 2.0 * J;
      o.linear[j] += 2.0 * J;
      o.constant -= J;
    }
  // Field terms are added for every vertex, independent of its edges.
  for (std::uint64_t j = 0; j < g.n; ++j) {
    o.linear[j] -= 2.0 * g.h[j];
    o.constant += g.h[j];
  }
  return o;
}

// Builds the nested message inside out. Each inner message is assembled in its own buffer and then
// wrapped as a length-delimited field of the next: linear terms and constant, then the quadratic
// part, then the function, then the decision variables.
OmmxBytes write(const graph::Graph& g) {
  const Objective o = objective_of(g);

  std::vector<std::uint8_t> linear, term;
  for (std::uint64_t j = 0; j < g.n; ++j) {
    // Zero coefficients are left out, so a vertex missing from the linear list has coefficient
    // zero.
    if (!written(o.linear[j])) continue;
    term.clear();
    put_varint_field(term, 1, j);
    put_f64(term, 2, o.linear[j]);
    write_len_field(linear, 1, term);
  }
  if (written(o.constant)) put_f64(linear, 2, o.constant);

  std::vector<std::uint8_t> quadratic;
  // The three parallel quadratic arrays are written only when there is an edge, but the linear
  // part is always written as field 4, even when empty.
  if (!o.rows.empty()) {
    write_len_field(quadratic, 1, packed_varints(o.rows));
    write_len_field(quadratic, 2, packed_varints(o.columns));
    write_len_field(quadratic, 3, packed_doubles(o.values));
  }
  write_len_field(quadratic, 4, linear);
  // Assigning an empty vector releases the buffer once it has been copied into its parent.
  linear = {};

  std::vector<std::uint8_t> function;
  write_len_field(function, 3, quadratic);
  quadratic = {};

  OmmxBytes out;
  // The constant is also returned next to the bytes, so a caller can use it without decoding them.
  out.constant = o.constant;
  std::vector<std::uint8_t>& msg = out.bytes;
  std::vector<std::uint8_t> variable, bound, name;
  // Every variable shares this one bound message, lower 0 and upper 1.
  put_f64(bound, 1, 0.0);
  put_f64(bound, 2, 1.0);
  for (std::uint64_t j = 0; j < g.n; ++j) {
    variable.clear();
    put_varint_field(variable, 1, j);
    put_varint_field(variable, 2, 1);
    write_len_field(variable, 3, bound);
    // Each variable is named "s" followed by its index, e.g. s0, s1.
    const std::string label = text::fill("s{}", {j});
    write_len_field(variable, 4,
                    Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
    write_len_field(msg, 2, variable);
  }
  write_len_field(msg, 3, function);
  put_varint_field(msg, 5, 1);
  return out;
}

}  // namespace quorvel::ommx
