// Minimum-weight perfect matching on a complete graph given by a dense
// matrix of integer distances, by Edmonds' weighted blossom algorithm in its
// O(m^3) primal-dual form.
//
// Distances become positive weights W - D + 1 (W the largest finite
// distance), so a maximum-weight matching is perfect whenever the finite
// pairs admit one and then minimises the total distance. All arithmetic is
// on i64, so every tightness test (reduced cost 0) is exact.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::matching {

// Distances from this value on mean "no edge".
inline constexpr std::int64_t kNoEdge = std::int64_t{1} << 50;

struct Matching {
  std::vector<std::uint64_t> mates;  // mates[mates[i]] == i, mates[i] != i
  std::int64_t cost = 0;             // sum of D[i][mates[i]] over i < mates[i]
};

// Bytes of the working records for m vertices, or none when they exceed the
// allocation limit; min_weight_perfect_matching allocates nothing beyond this
// and its small per-node lists.
std::optional<std::uint64_t> working_bytes(std::uint64_t m);

// None when m is odd, D is not m x m, no pair i < j is closer than kNoEdge,
// or the best matching is not perfect. D is row-major; both D[i][j] and
// D[j][i] are read.
std::optional<Matching> min_weight_perfect_matching(std::uint64_t m,
                                                    const std::vector<std::int64_t>& D);

}  // namespace quorvel::matching
