// Hardware graphs as ordinary spin problems: the Zephyr graph Z(m, t), the
// Pegasus fabric P(m) and the Q7 grid. Zephyr and Pegasus graphs carry a qubit
// map (node index to hardware qubit index); the Q7 grid has none.
//
// Every coupler carries the caller's coupling J; fields are zero except on the
// Q7 grid, where every site may carry the same field h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "graph/graph.h"

namespace quorvel::device {

// A Graph and its qubit map: node i is qubit qubits[i]; strictly ascending.
struct DeviceGraph {
  graph::Graph graph;
  std::vector<std::uint32_t> qubits;
};

// Pegasus line offsets, indexed by the qubit's k.
inline constexpr std::array<std::uint64_t, 12> PEGASUS_VERTICAL_OFFSETS = {2, 2, 2, 2, 10, 10,
                                                                           10, 10, 6, 6, 6, 6};
inline constexpr std::array<std::uint64_t, 12> PEGASUS_HORIZONTAL_OFFSETS = {6, 6, 6, 6, 2, 2,
                                                                             2, 2, 10, 10, 10, 10};

struct GridOffset {
  std::int64_t dx;
  std::int64_t dy;
};
// The four generating offsets of the Q7 grid; each is also taken turned by 90,
// 180 and 270 degrees ((dx, dy) -> (-dy, dx)). Mirror images are not included.
inline constexpr std::array<GridOffset, 4> Q7_GRID_OFFSETS = {{{1, 0}, {2, 1}, {2, 3}, {4, 1}}};
// The 16 offsets in coupling order: each generator followed by its turns.
std::array<GridOffset, 16> q7_offsets();

// Node counts with overflow-checked arithmetic; nullopt when the count does not
// fit u64. A graph is addressable when every qubit index (and node index) fits
// u32 and the node count fits the u32 interface: count < 2^32.
std::optional<std::uint64_t> zephyr_qubit_range(std::uint64_t m, std::uint64_t t);  // 4tm(2m+1)
std::optional<std::uint64_t> pegasus_qubit_range(std::uint64_t m);  // 24m(m-1)
bool zephyr_addressable(std::uint64_t m, std::uint64_t t);
bool pegasus_addressable(std::uint64_t m);
bool q7_addressable(std::uint64_t width, std::uint64_t height);
// Upper estimates of the bytes a build needs; nullopt past the allocation limit.
std::optional<std::uint64_t> zephyr_bytes(std::uint64_t m, std::uint64_t t);
std::optional<std::uint64_t> pegasus_bytes(std::uint64_t m);
std::optional<std::uint64_t> q7_bytes(std::uint64_t width, std::uint64_t height);

// Linear qubit indices from coordinates.
std::uint64_t zephyr_index(std::uint64_t m, std::uint64_t t, std::uint64_t u, std::uint64_t w,
                           std::uint64_t k, std::uint64_t j, std::uint64_t z);
std::uint64_t pegasus_index(std::uint64_t m, std::uint64_t u, std::uint64_t w, std::uint64_t k,
                            std::uint64_t z);
// Pegasus qubits at the fabric edges that have no couplers.
bool pegasus_absent(std::uint64_t m, std::uint64_t w, std::uint64_t k);

// Graph over the distinct endpoints of the pairs (ascending), coupling J each.
DeviceGraph from_edges(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                       double J);
// Z(m, t); empty when m = 0 or t = 0. The caller checks zephyr_addressable.
DeviceGraph zephyr(std::uint64_t m, std::uint64_t t, double J);
// P(m); empty when m < 2. The caller checks pegasus_addressable.
DeviceGraph pegasus(std::uint64_t m, double J);
// The width x height Q7 grid, node x + width*y; open boundaries.
graph::Graph q7_grid(std::uint64_t width, std::uint64_t height, double J, double h);

// Node index of a qubit label in a qubit map, or nullopt when it is not a node.
std::optional<std::uint64_t> node_of(const std::vector<std::uint32_t>& qubits, std::uint64_t q);

}  // namespace quorvel::device
