/*
 * Builds device topology graphs (Zephyr, Pegasus and a Q7 grid) from mixed-radix qubit index
 * formulas, plus overflow-checked estimates of their qubit ranges and build bytes. Zephyr and
 * Pegasus collect qubit-index pairs, and from_edges turns them into a Graph whose node i is the
 * i-th smallest qubit used. node_of maps a qubit to its node by binary search. The *_addressable
 * checks require the whole index range below 2^32, so the uint32 casts of indices cannot wrap; the
 * builders assert them and the *_bytes estimates return nullopt without them.
 */
#include "device/device.h"

#include <algorithm>
#include <cmath>

#include "base/alloc.h"
#include "base/fault.h"

namespace quorvel::device {

namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// An empty input or an overflowing product yields nullopt, and add does the same, so one failure
// anywhere in a chain of mul and add empties the whole result.
std::optional<std::uint64_t> mul(std::optional<std::uint64_t> a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (!a || __builtin_mul_overflow(*a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::uint64_t> add(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  std::uint64_t r = 0;
  if (!a || !b || __builtin_add_overflow(*a, *b, &r)) return std::nullopt;
  return r;
}

// Qubit indices are stored as uint32, so every index range must stay below 2^32.
constexpr std::uint64_t kAddressLimit = std::uint64_t{1} << 32;

// Bytes per node and per coupler of a build: the pair list, the builder's
// couplings, both rows of the graph, and the per-node arrays with the colouring.
constexpr std::uint64_t kBytesPerCoupler = 8 + 16 + 2 * 12 + 16;
constexpr std::uint64_t kBytesPerNode = 64;

// Both constants are 64, so 12 nodes and 22 couplers give 34 * 64 = 2176 bytes; any overflow gives
// nullopt.
std::optional<std::uint64_t> build_bytes(std::optional<std::uint64_t> nodes,
                                         std::optional<std::uint64_t> couplers) {
  auto total = add(mul(nodes, kBytesPerNode), mul(couplers, kBytesPerCoupler));
  if (!total) return std::nullopt;
  return bytes_within_limit(*total, 1);
}

}  // namespace

// Each base offset is rotated through four quarter turns, (dx, dy) -> (-dy, dx), filling four
// consecutive slots. For example, (1, 2) gives (-2, 1), (-1, -2) and (2, -1).
std::array<GridOffset, 16> q7_offsets() {
  std::array<GridOffset, 16> out{};
  std::size_t k = 0;
  for (GridOffset g : Q7_GRID_OFFSETS) {
    for (int turn = 0; turn < 4; ++turn) {
      out[k++] = g;
      g = {-g.dy, g.dx};
    }
  }
  return out;
}

// Equals the product of the digit sizes of zephyr_index, 2 * (2m+1) * t * 2 * m. For m = 2 and t =
// 1 this is 4 * 1 * 2 * 5 = 40.
std::optional<std::uint64_t> zephyr_qubit_range(std::uint64_t m, std::uint64_t t) {
  auto width = add(mul(std::optional<std::uint64_t>(m), 2), std::optional<std::uint64_t>(1));
  if (!width) return std::nullopt;
  return mul(mul(mul(std::optional<std::uint64_t>(4), t), m), *width);
}

// The product of the digit sizes of pegasus_index, 2 * m * 12 * (m-1). The m = 0 case returns
// early so m - 1 cannot wrap.
std::optional<std::uint64_t> pegasus_qubit_range(std::uint64_t m) {
  if (m == 0) return 0;
  return mul(mul(std::optional<std::uint64_t>(24), m), m - 1);
}

bool zephyr_addressable(std::uint64_t m, std::uint64_t t) {
  auto r = zephyr_qubit_range(m, t);
  return r && *r < kAddressLimit;
}

bool pegasus_addressable(std::uint64_t m) {
  auto r = pegasus_qubit_range(m);
  return r && *r < kAddressLimit;
}

bool q7_addressable(std::uint64_t width, std::uint64_t height) {
  auto r = mul(std::optional<std::uint64_t>(width), height);
  return r && *r < kAddressLimit;
}

// For m = 1 and t = 1: a = 0, b = 6 and c = 16, so 22 couplers on 12 qubits, which matches what
// zephyr builds.
std::optional<std::uint64_t> zephyr_bytes(std::uint64_t m, std::uint64_t t) {
  if (!zephyr_addressable(m, t)) return std::nullopt;
  // 4t(2m+1)(m-1) + 2t(2m+1)(2m-1) + 16 m^2 t^2 couplers, each term below 2^64
  // once the node count is below 2^32.
  const std::uint64_t a = 4 * t * (2 * m + 1) * (m > 0 ? m - 1 : 0);
  const std::uint64_t b = 2 * t * (2 * m + 1) * (m > 0 ? 2 * m - 1 : 0);
  auto c = mul(mul(mul(mul(std::optional<std::uint64_t>(16), m), m), t), t);
  return build_bytes(zephyr_qubit_range(m, t), add(add(a, b), c));
}

// The full index range is used as the node count, so qubits dropped by pegasus_absent still count,
// and the result is an upper bound.
std::optional<std::uint64_t> pegasus_bytes(std::uint64_t m) {
  if (!pegasus_addressable(m)) return std::nullopt;
  // At most 15 couplers per qubit, so fewer than 8 per qubit index.
  auto range = pegasus_qubit_range(m);
  return build_bytes(range, mul(range, 8));
}

std::optional<std::uint64_t> q7_bytes(std::uint64_t width, std::uint64_t height) {
  if (!q7_addressable(width, height)) return std::nullopt;
  auto nodes = mul(std::optional<std::uint64_t>(width), height);
  return build_bytes(nodes, mul(nodes, 8));  // degree at most 16
}

// Mixed radix with z fastest, digits u (2), w (2m+1), k (t), j (2), z (m). With m = 1 and t = 1,
// (1, 2, 0, 1, 0) gives 11, the last of 12.
std::uint64_t zephyr_index(std::uint64_t m, std::uint64_t t, std::uint64_t u, std::uint64_t w,
                           std::uint64_t k, std::uint64_t j, std::uint64_t z) {
  return (((u * (2 * m + 1) + w) * t + k) * 2 + j) * m + z;
}

std::uint64_t pegasus_index(std::uint64_t m, std::uint64_t u, std::uint64_t w, std::uint64_t k,
                            std::uint64_t z) {
  return ((u * m + w) * 12 + k) * (m - 1) + z;
}

// Qubits with k 0 or 1 in the first w, and k 10 or 11 in the last w, are never built.
bool pegasus_absent(std::uint64_t m, std::uint64_t w, std::uint64_t k) {
  return (w == 0 && k < 2) || (w == m - 1 && k >= 10);
}

// Endpoints are sorted and deduplicated, so qubits is ascending and distinct, and every node_of
// lookup below finds its qubit. Qubits in no pair get no node.
DeviceGraph from_edges(const Pairs& pairs, double J) {
  DeviceGraph d;
  d.qubits.reserve(pairs.size() * 2);
  for (auto [a, b] : pairs) {
    d.qubits.push_back(a);
    d.qubits.push_back(b);
  }
  std::sort(d.qubits.begin(), d.qubits.end());
  d.qubits.erase(std::unique(d.qubits.begin(), d.qubits.end()), d.qubits.end());
  d.qubits.shrink_to_fit();
  graph::GraphBuilder b(d.qubits.size());
  b.couplings.reserve(pairs.size());
  for (auto [qa, qb] : pairs) b.couple(*node_of(d.qubits, qa), *node_of(d.qubits, qb), J);
  d.graph = graph::Graph::from_builder(std::move(b));
  return d;
}

// A zero m or t gives an empty DeviceGraph. The first loops add chains along z and couplers
// between the two j lines of each (u, w, k).
DeviceGraph zephyr(std::uint64_t m, std::uint64_t t, double J) {
  if (m == 0 || t == 0) return {};
  QV_ASSERT(zephyr_addressable(m, t), "Zephyr size past the u32 qubit range");
  auto q = [&](std::uint64_t u, std::uint64_t w, std::uint64_t k, std::uint64_t j,
               std::uint64_t z) { return static_cast<std::uint32_t>(zephyr_index(m, t, u, w, k, j, z)); };
  Pairs pairs;
  for (std::uint64_t u = 0; u < 2; ++u)
    for (std::uint64_t w = 0; w <= 2 * m; ++w)
      for (std::uint64_t k = 0; k < t; ++k) {
        for (std::uint64_t j = 0; j < 2; ++j)
          for (std::uint64_t z = 0; z + 1 < m; ++z) pairs.push_back({q(u, w, k, j, z), q(u, w, k, j, z + 1)});
        for (std::uint64_t z = 0; z < m; ++z) {
          pairs.push_back({q(u, w, k, 0, z), q(u, w, k, 1, z)});
          if (z >= 1) pairs.push_back({q(u, w, k, 0, z), q(u, w, k, 1, z - 1)});
        }
      }
  // Internal couplers: vertical (2p+1 +- i, k, b, r) meets horizontal
  // (2r+1 +- i', k', a, p); the sign of each offset is set by the other
  // qubit's j, so every (p, r, k, k', a, b, i, i') names a distinct pair.
  for (std::uint64_t p = 0; p < m; ++p)
    for (std::uint64_t r = 0; r < m; ++r)
      for (std::uint64_t k = 0; k < t; ++k)
        for (std::uint64_t k2 = 0; k2 < t; ++k2)
          for (std::uint64_t a = 0; a < 2; ++a)
            for (std::uint64_t b = 0; b < 2; ++b)
              for (std::uint64_t i = 0; i < 2; ++i)
                for (std::uint64_t i2 = 0; i2 < 2; ++i2) {
                  // 2p+1 is added before i is subtracted, so the unsigned value never wraps. With
                  // p = 0 it is 1 for i = 0, 0 for i = 1 and a = 0, and 2 for a = 1.
                  const std::uint64_t wv = 2 * p + 1 + i * (2 * a) - i;  // 2p+1+i(2a-1)
                  const std::uint64_t wh = 2 * r + 1 + i2 * (2 * b) - i2;
                  pairs.push_back({q(0, wv, k, b, r), q(1, wh, k2, a, p)});
                }
  return from_edges(pairs, J);
}

// Fewer than 2 gives an empty graph, so the z range m - 1 is at least 1.
DeviceGraph pegasus(std::uint64_t m, double J) {
  if (m < 2) return {};
  QV_ASSERT(pegasus_addressable(m), "Pegasus size past the u32 qubit range");
  const auto& V = PEGASUS_VERTICAL_OFFSETS;
  const auto& H = PEGASUS_HORIZONTAL_OFFSETS;
  auto q = [&](std::uint64_t u, std::uint64_t w, std::uint64_t k, std::uint64_t z) {
    return static_cast<std::uint32_t>(pegasus_index(m, u, w, k, z));
  };
  Pairs pairs;
  for (std::uint64_t u = 0; u < 2; ++u)
    for (std::uint64_t w = 0; w < m; ++w)
      for (std::uint64_t k = 0; k < 12; ++k) {
        if (pegasus_absent(m, w, k)) continue;
        for (std::uint64_t z = 0; z + 2 < m; ++z) pairs.push_back({q(u, w, k, z), q(u, w, k, z + 1)});
        // Absent ranges cover whole pairs (k, k+1), so both ends are present.
        if (k % 2 == 0)
          for (std::uint64_t z = 0; z + 1 < m; ++z) pairs.push_back({q(u, w, k, z), q(u, w, k + 1, z)});
      }
  // Couples vertical (0, w, c, s) to horizontal (1, hw, k, hz). At w = 0, c starts at H[k], so c <
  // H[k] is false and hz cannot wrap. hw is at most (m-2) + 1.
  for (std::uint64_t w = 0; w < m; ++w)
    for (std::uint64_t k = 0; k < 12; ++k) {
      const std::uint64_t c_begin = w == 0 ? H[k] : 0;
      const std::uint64_t c_end = w == m - 1 ? H[k] : 12;
      for (std::uint64_t c = c_begin; c < c_end; ++c)
        for (std::uint64_t s = 0; s + 1 < m; ++s) {
          const std::uint64_t hw = s + (k < V[c] ? 1 : 0);
          const std::uint64_t hz = w - (c < H[k] ? 1 : 0);
          // A coupler with either end removed by pegasus_absent is skipped.
          if (pegasus_absent(m, w, c) || pegasus_absent(m, hw, k)) continue;
          pairs.push_back({q(0, w, c, s), q(1, hw, k, hz)});
        }
    }
  return from_edges(pairs, J);
}

// Node x + W*y for each cell. A zero field is not added. Signed coordinates let negative offsets
// be tested against the edges.
graph::Graph q7_grid(std::uint64_t width, std::uint64_t height, double J, double h) {
  QV_ASSERT(q7_addressable(width, height), "Q7 grid past the u32 node range");
  const std::uint64_t n = width * height;
  graph::GraphBuilder b(n);
  const auto offsets = q7_offsets();
  const auto W = static_cast<std::int64_t>(width), Hh = static_cast<std::int64_t>(height);
  for (std::int64_t y = 0; y < Hh; ++y)
    for (std::int64_t x = 0; x < W; ++x) {
      const std::int64_t site = x + W * y;
      if (h != 0.0 || std::isnan(h)) b.add_field(static_cast<std::uint64_t>(site), h);
      for (const GridOffset& d : offsets) {
        const std::int64_t tx = x + d.dx, ty = y + d.dy;
        // Targets off the grid are dropped; there is no wraparound.
        if (tx < 0 || tx >= W || ty < 0 || ty >= Hh) continue;
        const std::int64_t target = tx + W * ty;
        // Each unordered pair is added from its lower index only.
        if (target > site)
          b.couple(static_cast<std::uint64_t>(site), static_cast<std::uint64_t>(target), J);
      }
    }
  return graph::Graph::from_builder(std::move(b));
}

// Returns the position of q in the ascending qubits, or nullopt when absent. With {3, 7, 9}, 7
// gives 1 and 8 gives nullopt.
std::optional<std::uint64_t> node_of(const std::vector<std::uint32_t>& qubits, std::uint64_t q) {
  auto it = std::lower_bound(qubits.begin(), qubits.end(), q,
                             [](std::uint32_t a, std::uint64_t b) { return a < b; });
  if (it == qubits.end() || *it != q) return std::nullopt;
  return static_cast<std::uint64_t>(it - qubits.begin());
}

}  // namespace quorvel::device
