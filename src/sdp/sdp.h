// The max-cut semidefinite relaxation of a Graph's ground-state problem, its
// low-rank solver (the mixing method), a lower bound on the ground energy
// proven by a dual point that passes a rounding-safe Cholesky test, and
// random-hyperplane rounding of the factors.
//
// Cost matrix: sum_{r,c} C[r][c] x_r x_c = E(s) for every spin state, with x
// the spins preceded by an ancilla x_0 = +1 when the problem has fields. Any
// y with C - diag(y) positive semidefinite gives sum_r y_r <= <C, X> for
// every feasible X, hence sum_r y_r <= the ground energy.
//
// The rigour of the bound rests on IEEE double arithmetic exactly as written:
// no FMA contraction, no flush of subnormals, no reassociation. The build
// compiles with -ffp-contract=off and without fast-math for that reason.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "graph/graph.h"
#include "rng/rng.h"

namespace quorvel::sdp {

// C in sparse rows only: the dense dim x dim form is built by dense_matrix
// when a dense algorithm needs it, never kept. Row 0 is the ancilla when
// has_field; spin i owns row i + 1 then, row i otherwise.
struct SdpProblem {
  std::vector<std::uint64_t> row_offsets;  // dim + 1, first 0
  std::vector<std::uint32_t> cols;         // ascending within each row
  std::vector<double> vals;                // C[r][c] for each kept entry
  std::uint64_t dim = 0;
  bool has_field = false;  // some field is not equal to 0 (NaN counts)

  // Entries: C[0][r(i)] = C[r(i)][0] = h_i * -0.5 for every field not equal
  // to 0, C[r(i)][r(j)] = J_ij * -0.5 for every stored coupling, zero
  // elsewhere (the diagonal included). The sparse rows hold exactly the
  // entries not equal to 0; NaN entries are kept.
  static SdpProblem from_graph(const graph::Graph& graph);

  // Row of spin i.
  std::uint64_t row_of(std::uint64_t i) const { return has_field ? i + 1 : i; }
};

// Writes the dense C (row-major, dim * dim) into `out`, resizing it.
void dense_matrix(const SdpProblem& problem, std::vector<double>& out);

struct MixingResult {
  std::vector<double> row_values;  // e_r = V_r . (sum_c C[r][c] V_c), dim entries
  std::vector<double> factors;     // V, dim x rank, row-major, unit rows
  std::uint64_t rank = 1;
};

// min(dim, ceil(sqrt(2 dim)) + 1), computed in doubles.
std::uint64_t default_rank(std::uint64_t dim);

// Rank actually used for `rank` on a problem of dimension dim: rank clamped
// to 1 ... max(dim, 1).
std::uint64_t clamp_rank(std::uint64_t rank, std::uint64_t dim);

// Exactly `sweeps` Gauss-Seidel sweeps of V_r <- -g/|g|, g = sum_c C[r][c] V_c,
// from normalised Gaussian rows of the stream (seed, 0x5D9A). Each update is
// the exact minimiser of <C, V V^T> over V_r with the other rows fixed, as
// the diagonal of C is zero. A row whose g is zero or not finite keeps its
// value. Cost per sweep: O(rank * (entries + dim)).
MixingResult mixing_method(const SdpProblem& problem, std::uint64_t rank, std::uint64_t sweeps,
                           std::uint64_t seed);

// Row helpers.
// sum_c |C[r][c]| over each row.
std::vector<double> row_l1_norms(const SdpProblem& problem);
// e_r = V_r . t, t = sum over the sparse entries (c, v) of row r of v V_c.
std::vector<double> row_energies(const SdpProblem& problem, const std::vector<double>& factors,
                                 std::uint64_t k);
// (C - diag(s)) y.
std::vector<double> row_residual(const SdpProblem& problem, const std::vector<double>& s,
                                 const std::vector<double>& y);
// count values 2u - 1, u = Pcg32::next_f64.
std::vector<double> uniform_pm1(Pcg32& stream, std::uint64_t count);
// Box-Muller cosine form with the floor 1e-12 on u1 (four stream outputs).
double gaussian(Pcg32& stream);

struct SdpOptions {
  std::optional<std::uint64_t> rank;  // unset: default_rank
  std::uint64_t sweeps = 0;           // mixing-method sweeps
  std::uint64_t lanczos_steps = 64;   // most steps of the eigenvalue estimate
};

// The certificate: C - diag(y) passed the Cholesky test with `shift`.
struct DualPoint {
  std::vector<double> y;  // dim entries, or empty when nothing was verified
  double value = 0.0;     // equal to SdpBound::bound
  double shift = 0.0;     // 0 when nothing was verified
  std::uint64_t mixing_sweeps = 0;  // sweeps when y came from the mixing stage
  std::uint64_t rank = 0;           // rank chosen for the mixing method
  bool has_field = false;
};

struct SdpBound {
  const char* message = "";
  double bound = 0.0;  // sum of point.y; -inf when nothing was verified
  bool verified = false;
  std::uint64_t sweeps = 0;
  DualPoint point;
};

inline constexpr const char* kEmptyGraph = "sdp: empty graph";
inline constexpr const char* kNoDualPoint = "sdp: no dual point verified";
inline constexpr const char* kVerified =
    "sdp: mixing-method primal, dual point verified positive definite (Rump)";

struct LengthMismatch {
  std::uint64_t got = 0;
  std::uint64_t expected = 0;
};
struct NotPositiveDefinite {};
struct NonFinite {};
// The dim x dim working matrix of the Cholesky test cannot be held.
struct TooLarge {
  std::uint64_t dim = 0;
};
using VerifyError = std::variant<LengthMismatch, NotPositiveDefinite, NonFinite, TooLarge>;
// The proven bound, or why there is none.
using Verified = std::variant<double, VerifyError>;

// The shift c for which a successful floating-point Cholesky factorisation
// of C - diag(y) - c I proves C - diag(y) positive definite: it bounds every
// rounding error of the factorisation (dim + 1 products per entry, and the
// subnormal range) by the trace and the largest diagonal entry.
double verification_shift(const std::vector<double>& y);

// Rounds every entry down to a multiple of one power of two g =
// 2^(ceil(log2(a * dim)) - 52), a the largest |z_r|
// (NaN skipped); z stays unchanged when a is 0 or not finite. A grid below
// the smallest subnormal (a * dim under 2^-1022) rounds to 0 and turns every
// entry into NaN, which no Cholesky test accepts.
void grid_round(std::vector<double>& z);

// True when C - diag(y) is proven positive definite: the Cholesky
// factorisation of C with diagonal nextDown(-y_r - shift) succeeds.
// y.size() must be dim. `work` holds the dim x dim copy of C.
bool cholesky_verifies(const SdpProblem& problem, const std::vector<double>& y, double shift,
                       std::vector<double>& work);
bool cholesky_verifies(const SdpProblem& problem, const std::vector<double>& y, double shift);

// Lanczos estimate of the smallest eigenvalue of C - diag(e): at most
// max(1, min(dim, steps)) steps from a uniform start of the stream
// (seed, 0x1A9C05), full reorthogonalisation done twice per step, the
// tridiagonal matrix solved by Jacobi. Never below the true value in exact
// arithmetic (a Ritz value), up to rounding.
double lanczos_min_eigenvalue(const SdpProblem& problem, const std::vector<double>& e,
                              std::uint64_t steps, std::uint64_t seed);

// Whether the working memory of bound / verify_dual on this dimension can be
// held (the dim x dim Cholesky copy, the factors and the Lanczos basis).
bool bound_fits(std::uint64_t dim, std::uint64_t rank, std::uint64_t lanczos_steps);

// The dual point: the Gershgorin point, improved by the mixing method's row
// values shifted by a Lanczos eigenvalue estimate and a doubling-bisection
// search for the smallest shift that verifies. Deterministic in its
// arguments. A dimension whose working memory cannot be held gives the
// unverified result with message kNoDualPoint.
SdpBound bound(const SdpProblem& problem, const SdpOptions& options, std::uint64_t seed);
SdpBound bound(const graph::Graph& graph, const SdpOptions& options, std::uint64_t seed);

// Re-proves the point from scratch on the given problem and returns a value
// at most sum_r y_r in exact arithmetic (the compensated sum rounded down by
// its error bound). Only y and value of the point are read.
Verified verify_dual(const DualPoint& point, const SdpProblem& problem);
Verified verify_dual(const DualPoint& point, const graph::Graph& graph);

struct GwResult {
  std::vector<std::int8_t> spins;  // best candidate, n entries
  double cut = 0.0;                // sum of -J_ij over edges i < j cut by spins
  double energy = 0.0;             // Graph::energy of spins
  std::uint64_t rounds = 0;
  bool guaranteed = false;  // every coupling <= 0 and every field exactly 0
};

// Mixing-method factors cut by max(rounds, 1) Gaussian hyperplanes of the
// stream (seed, 0x60E3A15); the candidate of lowest energy wins (first on
// ties, NaN never). nullopt when the dim x rank factors cannot be held.
std::optional<GwResult> gw_round(const graph::Graph& graph, const SdpOptions& options,
                                 std::uint64_t seed, std::uint64_t rounds);

}  // namespace quorvel::sdp
