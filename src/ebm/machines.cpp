// Machine construction, bars-and-stripes data and data sets from a flat buffer.
#include <algorithm>

#include "base/alloc.h"
#include "ebm/ebm.h"

namespace quorvel::ebm {

namespace {

// Memory per coupling while a machine is built: the builder's entry, the
// sorted and summed copies, and both CSR slots (id and weight) of the Graph;
// and per spin: offsets, field, colour and the colouring's work arrays.
constexpr std::uint64_t kBytesPerCoupling = 96;
constexpr std::uint64_t kBytesPerSpin = 64;

}  // namespace

// Example: visible 4 and hidden 3 give 7 spins and 12 couplings, since each visible unit couples
// to each hidden unit.
std::optional<MachineSize> rbm_size(std::uint64_t visible, std::uint64_t hidden) {
  MachineSize s;
  if (__builtin_add_overflow(visible, hidden, &s.spins) ||
      __builtin_mul_overflow(visible, hidden, &s.couplings))
    return std::nullopt;
  return s;
}

std::optional<MachineSize> dbm_size(std::uint64_t visible,
                                    const std::vector<std::uint64_t>& layers) {
  // Each layer adds L spins and previous*L couplings. previous then becomes L, so an empty layer
  // makes the next pair count 0, matching the cut in dbm. Example: visible 4, layers {3, 2} give 9
  // spins and 12 + 6 = 18 couplings.
  MachineSize s{visible, 0};
  std::uint64_t previous = visible;
  for (std::uint64_t L : layers) {
    std::uint64_t pairs = 0;
    if (__builtin_add_overflow(s.spins, L, &s.spins) ||
        __builtin_mul_overflow(previous, L, &pairs) ||
        __builtin_add_overflow(s.couplings, pairs, &s.couplings))
      return std::nullopt;
    previous = L;
  }
  return s;
}

bool buildable(const std::optional<MachineSize>& size) {
  // Spin indices are stored as u32 in the Graph's rows.
  if (!size || size->spins > 0xFFFFFFFFull) return false;
  std::uint64_t spin_bytes = 0;
  // The spin bytes are overflow-checked here before they are handed to bytes_within_limit as the
  // extra term beside couplings times the per-coupling cost.
  if (__builtin_mul_overflow(size->spins, kBytesPerSpin, &spin_bytes)) return false;
  return bytes_within_limit(size->couplings, kBytesPerCoupling, spin_bytes).has_value();
}

graph::Graph rbm(std::uint64_t visible, std::uint64_t hidden) {
  // Precondition: the sizes already passed rbm_size and buildable, because the sum and product
  // here are not checked.
  graph::GraphBuilder b(visible + hidden);
  b.couplings.reserve(visible * hidden);
  for (std::uint64_t i = 0; i < visible; ++i)
    for (std::uint64_t k = 0; k < hidden; ++k) b.couple(i, visible + k, 0.0);
  return graph::Graph::from_builder(std::move(b));
}

graph::Graph dbm(std::uint64_t visible, const std::vector<std::uint64_t>& layers) {
  // value() throws std::bad_optional_access when a count overflows, so an overflowing stack never
  // reaches the builder.
  const MachineSize size = dbm_size(visible, layers).value();
  graph::GraphBuilder b(size.spins);
  b.couplings.reserve(size.couplings);
  // [prev_begin, prev_end) is the block below, and offset is the first id of the current layer.
  // Example: visible 2, layers {0, 3}: the empty layer adds no edges and leaves the block [2, 2),
  // so ids 2..4 couple to nothing.
  std::uint64_t prev_begin = 0, prev_end = visible, offset = visible;
  for (std::uint64_t L : layers) {
    for (std::uint64_t p = prev_begin; p < prev_end; ++p)
      for (std::uint64_t q = offset; q < offset + L; ++q) b.couple(p, q, 0.0);
    prev_begin = offset;
    prev_end = offset + L;
    offset += L;
  }
  return graph::Graph::from_builder(std::move(b));
}

// Example: side 2 gives 8 - 2 = 6. Four masks make 8 pictures, and mask 0 and the full mask each
// produce the same picture twice.
std::uint64_t bars_and_stripes_rows(std::uint64_t side) { return (std::uint64_t{2} << side) - 2; }

std::vector<std::vector<std::int8_t>> bars_and_stripes(std::uint64_t side) {
  std::vector<std::vector<std::int8_t>> set;
  set.reserve(bars_and_stripes_rows(side));
  const std::uint64_t cells = side * side;
  // The linear search makes building quadratic in the picture count, which is at most 510 for side
  // 8.
  auto append_new = [&](std::vector<std::int8_t>&& row) {
    if (std::find(set.begin(), set.end(), row) == set.end()) set.push_back(std::move(row));
  };
  for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << side); ++mask) {
    std::vector<std::int8_t> columns(cells, -1), rows(cells, -1);
    for (std::uint64_t i = 0; i < side; ++i) {
      // Bit i of the mask lights column i in columns and row i in rows.
      if (((mask >> i) & 1) == 0) continue;
      for (std::uint64_t r = 0; r < side; ++r) columns[r * side + i] = 1;
      for (std::uint64_t c = 0; c < side; ++c) rows[i * side + c] = 1;
    }
    append_new(std::move(columns));
    append_new(std::move(rows));
  }
  return set;
}

std::optional<Dataset> dataset_from(const std::int8_t* data, std::uint64_t rows,
                                    std::uint64_t cols) {
  // Each row is its own vector: its bytes plus the vector record.
  std::uint64_t per_row = 0;
  if (__builtin_add_overflow(cols, sizeof(std::vector<std::int8_t>), &per_row) ||
      !bytes_within_limit(rows, per_row))
    return std::nullopt;
  Dataset d;
  d.visible = cols;
  // A false result from try_alloc returns nullopt instead of a partly filled data set.
  if (!try_alloc([&] {
        d.rows.reserve(rows);
        for (std::uint64_t r = 0; r < rows; ++r)
          d.rows.emplace_back(data + r * cols, data + (r + 1) * cols);
      }))
    return std::nullopt;
  return d;
}

}  // namespace quorvel::ebm
