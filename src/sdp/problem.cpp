// The cost matrix in sparse rows, the row helpers and the mixing method.
#include <algorithm>
#include <cmath>

#include "base/fault.h"
#include "sdp/sdp.h"

namespace quorvel::sdp {

// The fields are counted before any row is written, so that dim and the reserved sizes are known
// first. Example: n = 3 with only h_1 = 2 gives dim 4, and row 0 holds (column 2, -1.0). Spin 1's
// row 2 starts with (column 0, -1.0) and then holds its couplings.
SdpProblem SdpProblem::from_graph(const graph::Graph& graph) {
  SdpProblem p;
  const std::uint64_t n = graph.n;
  std::uint64_t fields = 0;
  for (std::uint64_t i = 0; i < n; ++i)
    if (graph.h[i] != 0.0) ++fields;  // a NaN field is not equal to 0; -0.0 is
  p.has_field = fields > 0;
  p.dim = n + (p.has_field ? 1 : 0);
  // Columns are stored as u32, so the largest column dim - 1 must fit. The dim == 0 test keeps dim
  // - 1 from wrapping around.
  QV_ASSERT(p.dim == 0 || p.dim - 1 <= 0xFFFFFFFFull, "sdp problem rows beyond u32 columns");

  // The rows are written in row order with ascending columns straight from
  // the Graph's rows: the ancilla column 0 comes first, and r(j) ascends with
  // j. An entry whose value -0.5 * J equals 0 (J = 0, or an underflow) is the
  // one entry the dense matrix holds as zero and is left out.
  p.row_offsets.reserve(p.dim + 1);
  // The reservation is one entry per stored coupling plus two per field, one in row 0 and one in
  // the spin's row. Entries that keep drops only leave it larger than needed.
  p.cols.reserve(graph.ids.size() + 2 * fields);
  p.vals.reserve(graph.ids.size() + 2 * fields);
  p.row_offsets.push_back(0);
  // keep drops +0.0 and -0.0 alike, but it stores NaN, because NaN != 0.0 is true.
  auto keep = [&p](std::uint64_t c, double v) {
    if (v != 0.0) {
      p.cols.push_back(static_cast<std::uint32_t>(c));
      p.vals.push_back(v);
    }
  };
  if (p.has_field) {
    for (std::uint64_t i = 0; i < n; ++i)
      if (graph.h[i] != 0.0) keep(i + 1, graph.h[i] * -0.5);
    // Row 0 closes after all field entries. Their columns i + 1 ascend with i.
    p.row_offsets.push_back(p.cols.size());
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    // The ancilla entry goes in before the couplings, so column 0 stays first in the row.
    if (p.has_field && graph.h[i] != 0.0) keep(0, graph.h[i] * -0.5);
    for (std::uint64_t q = graph.offsets[i]; q < graph.offsets[i + 1]; ++q)
      keep(p.row_of(graph.ids[q]), graph.couplings[q] * -0.5);
    p.row_offsets.push_back(p.cols.size());
  }
  return p;
}

// The buffer is zeroed first, so every entry absent from the sparse rows reads as 0 in the dense
// matrix.
void dense_matrix(const SdpProblem& problem, std::vector<double>& out) {
  const std::uint64_t dim = problem.dim;
  out.assign(dim * dim, 0.0);
  for (std::uint64_t r = 0; r < dim; ++r)
    for (std::uint64_t q = problem.row_offsets[r]; q < problem.row_offsets[r + 1]; ++q)
      out[r * dim + problem.cols[q]] = problem.vals[q];
}

// Example: dim 8 gives ceil(sqrt(16)) + 1 = 5 < 8, so 5. dim 3 gives ceil(sqrt(6)) + 1 = 4 >= 3,
// so 3.
std::uint64_t default_rank(std::uint64_t dim) {
  const double k = std::ceil(std::sqrt(2.0 * static_cast<double>(dim))) + 1.0;
  const double d = static_cast<double>(dim);
  return k < d ? static_cast<std::uint64_t>(k) : dim;
}

// Rank 0 becomes 1, and dim 0 still allows rank 1, so every factor row has at least one column.
std::uint64_t clamp_rank(std::uint64_t rank, std::uint64_t dim) {
  return std::min(std::max<std::uint64_t>(rank, 1), std::max<std::uint64_t>(dim, 1));
}

std::vector<double> row_l1_norms(const SdpProblem& problem) {
  std::vector<double> out(problem.dim);
  for (std::uint64_t r = 0; r < problem.dim; ++r) {
    // The dense row, summed from -0.0, always meets its zero diagonal, and
    // adding |0| = +0 changes nothing but the sign of a zero sum: starting
    // the sparse sum from +0.0 gives exactly the dense result.
    double s = 0.0;
    for (std::uint64_t q = problem.row_offsets[r]; q < problem.row_offsets[r + 1]; ++q)
      s = s + std::fabs(problem.vals[q]);
    out[r] = s;
  }
  return out;
}

// factors must hold dim * k values. Each row's t is rebuilt from zero before its product is taken.
std::vector<double> row_energies(const SdpProblem& problem, const std::vector<double>& factors,
                                 std::uint64_t k) {
  std::vector<double> out(problem.dim);
  std::vector<double> t(k);
  for (std::uint64_t r = 0; r < problem.dim; ++r) {
    std::fill(t.begin(), t.end(), 0.0);
    for (std::uint64_t q = problem.row_offsets[r]; q < problem.row_offsets[r + 1]; ++q) {
      const double v = problem.vals[q];
      const double* vc = factors.data() + problem.cols[q] * k;
      for (std::uint64_t d = 0; d < k; ++d) t[d] = t[d] + v * vc[d];
    }
    const double* vr = factors.data() + r * k;
    // Starting from -0.0 leaves the first term unchanged whatever its sign, since -0.0 + x == x.
    double e = -0.0;
    for (std::uint64_t d = 0; d < k; ++d) e = e + vr[d] * t[d];
    out[r] = e;
  }
  return out;
}

std::vector<double> row_residual(const SdpProblem& problem, const std::vector<double>& s,
                                 const std::vector<double>& y) {
  std::vector<double> out(problem.dim);
  for (std::uint64_t r = 0; r < problem.dim; ++r) {
    // The diagonal of C is not stored, so the -s_r term of C - diag(s) starts the sum.
    double acc = -s[r] * y[r];
    for (std::uint64_t q = problem.row_offsets[r]; q < problem.row_offsets[r + 1]; ++q)
      acc = acc + problem.vals[q] * y[problem.cols[q]];
    out[r] = acc;
  }
  return out;
}

std::vector<double> uniform_pm1(Pcg32& stream, std::uint64_t count) {
  std::vector<double> out(count);
  for (auto& x : out) x = 2.0 * stream.next_f64() - 1.0;
  return out;
}

double gaussian(Pcg32& stream) {
  const double u1 = stream.next_f64();
  const double u2 = stream.next_f64();
  // The floor on u1 keeps the log finite when the draw is 0. The result's magnitude then stays
  // below sqrt(-2 ln 1e-12), about 7.43. The constant is 2π.
  return std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(6.283185307179586 * u2);
}

MixingResult mixing_method(const SdpProblem& problem, std::uint64_t rank, std::uint64_t sweeps,
                           std::uint64_t seed) {
  MixingResult res;
  const std::uint64_t dim = problem.dim;
  // k is at least 1, so every row can be made unit length.
  const std::uint64_t k = clamp_rank(rank, dim);
  res.rank = k;
  res.factors.assign(dim * k, 0.0);
  double* V = res.factors.data();
  Pcg32 stream(seed, 0x5D9A);
  std::vector<double> g(k);

  for (std::uint64_t r = 0; r < dim; ++r) {
    // Gaussian rows are redrawn until the squared norm is positive and finite, so each row starts
    // at unit length.
    for (;;) {
      double q = -0.0;
      for (std::uint64_t d = 0; d < k; ++d) {
        g[d] = gaussian(stream);
        q = q + g[d] * g[d];
      }
      const double norm = std::sqrt(q);
      if (q > 0.0 && std::isfinite(norm)) {
        for (std::uint64_t d = 0; d < k; ++d) V[r * k + d] = g[d] / norm;
        break;
      }
    }
  }

  const std::uint64_t* off = problem.row_offsets.data();
  const std::uint32_t* cols = problem.cols.data();
  const double* vals = problem.vals.data();
  // Rows are overwritten in place. A row updated earlier in a sweep already feeds the g of later
  // rows in the same sweep.
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep) {
    for (std::uint64_t r = 0; r < dim; ++r) {
      std::fill(g.begin(), g.end(), 0.0);
      for (std::uint64_t q = off[r]; q < off[r + 1]; ++q) {
        const double v = vals[q];
        const double* vc = V + cols[q] * k;
        for (std::uint64_t d = 0; d < k; ++d) g[d] = g[d] + v * vc[d];
      }
      double q = -0.0;
      for (std::uint64_t d = 0; d < k; ++d) q = q + g[d] * g[d];
      const double norm = std::sqrt(q);
      // A row with no entries, such as a spin without couplings or field, has g = 0. It keeps its
      // random unit vector.
      if (q > 0.0 && std::isfinite(norm))
        for (std::uint64_t d = 0; d < k; ++d) V[r * k + d] = -g[d] / norm;
    }
  }
  // These row values sum to <C, V V^T> for the final factors.
  res.row_values = row_energies(problem, res.factors, k);
  return res;
}

}  // namespace quorvel::sdp
