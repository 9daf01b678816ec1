// Dense symmetric linear algebra for the verified bounds: the cyclic Jacobi
// eigensolver of small matrices and a Cholesky factorisation whose order of
// operations is fixed, so that a rounding-error bound written for that order
// holds for the code.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::linalg {

// Cyclic Jacobi rotations on the symmetric m x m matrix `a` (row-major,
// overwritten): on return its diagonal holds the eigenvalues. Returns the
// m x m rotation product V (row-major) whose row i is a unit eigenvector of
// the input for the eigenvalue a[i][i]. At most 100 sweeps; a sweep starts
// only while the squared off-diagonal mass is at least 1e-22 of the squared
// Frobenius norm, and rotates only pairs whose entry is at least
// 1e-16 of the Frobenius norm. a.size() must be m * m.
std::vector<double> jacobi_eigen(std::vector<double>& a, std::uint64_t m);

// Floating-point Cholesky factorisation of the symmetric m x m matrix `a`
// (row-major; read from its upper triangle, overwritten). Entry (k, i) of the
// factor is (A[k][i] - L[k][0]*L[i][0] - ... - L[k][i-1]*L[i][i-1]) / L[i][i],
// the products subtracted one by one in index order, and the pivot before
// its square root is A[i][i] - L[i][0]^2 - ... likewise. Returns true when
// every pivot lies in (0, +inf) and every entry of the factor is finite;
// stops at the first failure. An empty matrix succeeds.
bool cholesky_succeeds(std::vector<double>& a, std::uint64_t m);

}  // namespace quorvel::linalg
