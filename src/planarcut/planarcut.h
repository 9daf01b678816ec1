// Exact maximum cut of field-free planar problems by a minimum-weight T-join
// in the dual graph, and the same computation on any embedding (a torus
// grid's gives an upper bound on the maximum cut).
//
// With weights w = -J * scale, E(s) = -sum J - 2 cut(s). On a surface the
// edges a cut leaves uncut meet every face with the parity of its degree;
// starting from all negative edges uncut, the cheapest correction is a
// T-join under |w| between the faces of odd parity: shortest dual paths
// between them, paired by a minimum-weight perfect matching. Weights must be
// whole after scaling, because the matching compares integer distances.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph/graph.h"
#include "planar/planar.h"

namespace quorvel::planarcut {

struct PlanarCut {
  std::optional<std::vector<std::int8_t>> spins;  // present exactly when attained
  double energy = 0.0;  // energy of spins; meaningless without them
  double cut = 0.0;     // the state's cut, or the T-join value (an upper bound)
  std::uint64_t genus = 0;
  std::uint64_t faces = 0;
  std::uint64_t odd_faces = 0;
  bool attained = false;
};

struct PlanarSolution {
  std::vector<std::int8_t> spins;
  double cut = 0.0;
  double energy = 0.0;
  std::uint64_t faces = 0;
  std::uint64_t odd_faces = 0;
};

struct Field {
  std::uint64_t node;
  double value;
};
struct NoEmbedding {
  planar::EmbedError reason;
};
struct NonInteger {
  std::uint64_t i, j;
  double weight;
};
struct NoMatching {};
struct NotACut {};
struct Mismatch {
  double tjoin, state;
};
// The scale is 0 (either sign): every weight would be 0 and the cut, divided
// by the scale, 0/0. NaN and infinite scales fail as NonInteger on the first
// edge; a negative scale negates every weight and gives the minimum cut.
struct ZeroScale {
  double scale;
};
// The absolute scaled weights add up to kMaxTotal or more.
struct TooHeavy {
  double total;
};
// The matching's working records for this many odd faces cannot be held.
struct TooManyOddFaces {
  std::uint64_t odd_faces;
};
using PlanarCutError = std::variant<Field, NoEmbedding, NonInteger, NoMatching, NotACut, Mismatch,
                                    ZeroScale, TooHeavy, TooManyOddFaces>;
std::string text(const PlanarCutError& e);

// The matching treats distances from 2^50 on as missing edges; a total below
// that keeps every dual path shorter.
inline constexpr std::int64_t kMaxTotal = std::int64_t{1} << 50;

template <class T>
using Result = std::variant<T, PlanarCutError>;

Result<PlanarCut> max_cut_on_embedding(const graph::Graph& g, const planar::RotationSystem& r,
                                       double scale);
Result<PlanarSolution> planar_max_cut(const graph::Graph& g, double scale);

// Spins with every flagged edge cut and every other edge uncut, each
// component's lowest vertex +1; none when the flags admit no such state.
std::optional<std::vector<std::int8_t>> two_colour(
    std::uint64_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges,
    const std::vector<bool>& flags);
std::vector<std::uint64_t> flagged_indices(const std::vector<bool>& flags);

// The Sim's record of the last planar cut: its failure text or its solution.
using PlanarOutcome = std::variant<std::string, PlanarSolution>;

}  // namespace quorvel::planarcut
