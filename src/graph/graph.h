// The coupling graph in compressed-row form, its builder, and the spin-affine
// forms that the model compiler accumulates into a builder.
//
// Energy convention: E(s) = -sum_i h_i s_i - sum_{i<j} J_ij s_i s_j.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/alloc.h"

namespace quorvel::graph {

// constant + sum coefficient * s_index.
struct LinearForm {
  std::vector<std::pair<std::uint64_t, double>> terms;
  double constant = 0.0;
};

struct Coupling {
  std::uint32_t i;
  std::uint32_t j;
  double J;
};

struct GraphBuilder {
  std::vector<Coupling> couplings;  // in append order, not normalised
  std::vector<double> h;            // fields, length n
  std::uint64_t n = 0;

  GraphBuilder() = default;
  explicit GraphBuilder(std::uint64_t spins) : h(spins, 0.0), n(spins) {}

  // Appends (i, j, J); i = j or an index >= n is an internal fault.
  void couple(std::uint64_t i, std::uint64_t j, double J);
  // h_i <- value + h_i; i >= n is an internal fault.
  void add_field(std::uint64_t i, double value);

  // Adds x * A(s) * B(s) to the energy, constants dropped.
  void add_product(const LinearForm& A, const LinearForm& B, double x);
  // Adds a * (sum_k c_k L_k(s) - x)^2 to the energy, constants dropped; every
  // L_k must take only the values 0 and 1.
  void add_squared_penalty(const std::vector<std::pair<LinearForm, double>>& forms, double x,
                           double a);
};

// Bytes a Sim of n spins built from `couplings` builder couplings holds at
// the peak of Graph::from_builder, or nullopt when that passes alloc_limit().
// Per coupling: the builder's entry (twice, when the vector grew by doubling)
// beside its bucketed copy, later the summed key beside both row entries.
// Per spin: the fields, the bucket and row offsets, the colours and every
// per-vertex array of the DSatur colouring, with the Sim's spin byte.
inline constexpr std::uint64_t kBuildBytesPerCoupling = 48;
inline constexpr std::uint64_t kBuildBytesPerSpin = 160;
inline std::optional<std::uint64_t> build_bytes(std::uint64_t n, std::uint64_t couplings) noexcept {
  const auto spins = bytes_within_limit(n, kBuildBytesPerSpin, 4096);
  if (!spins) return std::nullopt;
  return bytes_within_limit(couplings, kBuildBytesPerCoupling, *spins);
}

struct Graph {
  std::vector<std::uint64_t> offsets;   // n + 1
  std::vector<std::uint32_t> ids;       // 2m, each row strictly ascending
  std::vector<double> couplings;        // 2m, same value in both rows
  std::vector<double> h;                // n
  std::vector<std::uint16_t> colour;    // n
  std::vector<std::vector<std::uint32_t>> classes;
  std::uint64_t n = 0;
  std::uint64_t m = 0;

  // Sums duplicate pairs in append order, fills the rows and colours the graph.
  static Graph from_builder(GraphBuilder&& builder);

  // Energy in the library's one fixed order of summation. spins.size() >= n.
  double energy(const std::int8_t* spins) const;
  double energy(const std::vector<std::int8_t>& spins) const;

  // Whether every field and coupling is an integer with sum |h_i| plus the
  // sum of |J| over both rows below 2^53. Then every partial sum that
  // energy() forms is an integer it holds exactly, so summing in any order
  // gives energy()'s result bit for bit (never -0: both start from +0).
  bool integral() const;

  // h_i first, then + s_j * J_ij over row i in stored order.
  inline double field(const std::int8_t* spins, std::uint64_t i) const {
    double g = h[i];
    const std::uint64_t end = offsets[i + 1];
    for (std::uint64_t p = offsets[i]; p < end; ++p)
      g = g + static_cast<double>(spins[ids[p]]) * couplings[p];
    return g;
  }
  double field(const std::vector<std::int8_t>& spins, std::uint64_t i) const {
    return field(spins.data(), i);
  }

  std::uint64_t degree(std::uint64_t v) const { return offsets[v + 1] - offsets[v]; }
};

// offsets[v+1] - offsets[v] for each v in [begin, end).
std::vector<std::uint64_t> degrees(const Graph& g, std::uint64_t begin, std::uint64_t end);

struct QueueEntry {
  std::uint64_t saturation;
  std::uint64_t degree;
  std::uint32_t vertex;
};
// The initial DSatur queue entries (0, degree, vertex) for v in [begin, end).
std::vector<QueueEntry> colour_queue_entries(const std::vector<std::uint64_t>& degrees,
                                             std::uint64_t begin, std::uint64_t end);

// DSatur colouring: largest saturation first, then largest degree, then
// smallest index.
std::vector<std::uint16_t> dsatur(const Graph& g);

}  // namespace quorvel::graph
