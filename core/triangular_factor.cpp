/*
 * Reduces blocks of a least-squares problem to small triangular factors and solves from those. A
 * block's design matrix and targets go through one QR step that keeps R and the leading projected
 * targets; a merge stacks two such results and sends them through the same step, so merged factors
 * can be merged again. Both solvers work on copies of the factor: back substitution needs a
 * nonzero diagonal, while the singular value route also handles rank-deficient designs.
 */
#include "core/triangular_factor.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>

namespace {

void check_lapack(int code, const char* routine) {
    if (code != 0) {
        throw std::runtime_error(std::string(routine) + " failed (returned " +
                                 std::to_string(code) + ")");
    }
}

// Factors the column-major rows x p matrix stacked (overwritten) and returns
// its p x p triangular factor with c = the first p entries of Qᵀ targets.
TriangularFactor factor_in_place(std::vector<double>& stacked, std::vector<double>& targets,
                                 int rows, int p) {
    TriangularFactor factor;
    factor.p = p;
    factor.upper.assign(static_cast<std::size_t>(p) * static_cast<std::size_t>(p), 0.0);
    factor.projected_targets.assign(static_cast<std::size_t>(p), 0.0);
    // A block without rows gives an all-zero factor, which adds nothing when merged.
    if (rows == 0 || p == 0) return factor;
    const int reflectors = std::min(rows, p);
    std::vector<double> tau(static_cast<std::size_t>(reflectors), 0.0);
    check_lapack(LAPACKE_dgeqrf(LAPACK_COL_MAJOR, rows, p, stacked.data(), rows, tau.data()),
                 "QR factorization (LAPACKE_dgeqrf)");
    // Applies Q from the reflectors that dgeqrf left in stacked and tau, so Q is never formed and
    // neither may change between the two calls.
    check_lapack(LAPACKE_dormqr(LAPACK_COL_MAJOR, 'L', 'T', rows, 1, reflectors, stacked.data(),
                                rows, tau.data(), targets.data(), rows),
                 "Applying Qᵀ (LAPACKE_dormqr)");
    // Only the upper part is R; the reflectors lie below the diagonal. With rows = 2 and p = 3,
    // column 2 copies rows 0 and 1, and row 2 stays zero.
    for (int j = 0; j < p; ++j) {
        for (int i = 0; i <= std::min(j, rows - 1); ++i) {
            factor.upper[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * p] =
                stacked[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * rows];
        }
    }
    std::copy(targets.begin(), targets.begin() + reflectors, factor.projected_targets.begin());
    return factor;
}

}  // namespace

TriangularFactor block_triangular_factor(const MatrixView& X, const double* y, bool with_bias) {
    const std::size_t n = X.rows;
    const std::size_t p = X.columns + (with_bias ? 1 : 0);
    // Dividing keeps the test itself from overflowing: for p = 30000 the limit is 71582 rows.
    if (n > static_cast<std::size_t>(INT_MAX) || p > static_cast<std::size_t>(INT_MAX) ||
        (p > 0 && n > static_cast<std::size_t>(INT_MAX) / p)) {
        throw std::invalid_argument("the design matrix does not fit 32-bit LAPACK counts");
    }
    check_all_finite(X);
    // LAPACK factors in place, so the block's design matrix is built as a
    // column-major copy; it is no larger than the block.
    std::vector<double> design(n * p, 1.0);
    // The bias column, if present, comes last and keeps the 1.0 fill.
    for (std::size_t j = 0; j < X.columns; ++j) {
        for (std::size_t i = 0; i < n; ++i) design[j * n + i] = X.at(i, j);
    }
    std::vector<double> targets(y, y + n);
    return factor_in_place(design, targets, static_cast<int>(n), static_cast<int>(p));
}

TriangularFactor merge_triangular_factors(const TriangularFactor& first,
                                          const TriangularFactor& second) {
    if (first.p != second.p) throw std::invalid_argument("triangular factors of different orders");
    const std::size_t p = static_cast<std::size_t>(first.p);
    const std::size_t rows = 2 * p;
    std::vector<double> stacked(rows * p);
    // In each column the first factor takes rows 0 to p - 1 and the second rows p to 2p - 1. The
    // targets are joined in the same order, so each row keeps its own target.
    for (std::size_t j = 0; j < p; ++j) {
        std::copy_n(first.upper.data() + j * p, p, stacked.data() + j * rows);
        std::copy_n(second.upper.data() + j * p, p, stacked.data() + j * rows + p);
    }
    std::vector<double> targets(first.projected_targets);
    targets.insert(targets.end(), second.projected_targets.begin(), second.projected_targets.end());
    return factor_in_place(stacked, targets, static_cast<int>(rows), first.p);
}

std::vector<double> solve_by_triangular_factor(const TriangularFactor& factor) {
    const int p = factor.p;
    std::vector<double> upper(factor.upper);
    std::vector<double> beta(factor.projected_targets);
    const int info =
        LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'U', 'N', 'N', p, 1, upper.data(), p, beta.data(), p);
    // A positive code is the 1-based position of a zero diagonal entry, so it gets its own message
    // before the general check.
    if (info > 0) {
        throw std::runtime_error("the triangular factor is singular (LAPACKE_dtrtrs returned " +
                                 std::to_string(info) + "); the design is rank deficient");
    }
    check_lapack(info, "Back substitution (LAPACKE_dtrtrs)");
    return beta;
}

std::vector<double> solve_by_singular_values(const TriangularFactor& factor) {
    // An absolute threshold, not one relative to the largest singular value.
    const double cutoff = 1e-12;
    const int p = factor.p;
    const std::size_t order = static_cast<std::size_t>(p);
    std::vector<double> upper(factor.upper);
    std::vector<double> singular(order), left(order * order), right_t(order * order),
        superdiagonal(order);
    check_lapack(LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'S', 'S', p, p, upper.data(), p, singular.data(),
                                left.data(), p, right_t.data(), p, superdiagonal.data()),
                 "SVD (LAPACKE_dgesvd)");
    std::vector<double> projected(order, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, p, p, 1.0, left.data(), p,
                factor.projected_targets.data(), 1, 0.0, projected.data(), 1);
    // Singular values 4 and 0 with projections 8 and 3 give 2 and 0: a dropped direction adds
    // nothing to beta, which keeps its norm minimal.
    for (std::size_t j = 0; j < order; ++j) {
        projected[j] = singular[j] > cutoff ? projected[j] * (1.0 / singular[j]) : 0.0;
    }
    std::vector<double> beta(order, 0.0);
    for (std::size_t i = 0; i < order; ++i) {
        double sum = 0.0;
        // right_t is column-major Vᵀ, so k + i * order is its entry (k, i) and the sum is row i of
        // V times projected.
        for (std::size_t k = 0; k < order; ++k) sum += right_t[k + i * order] * projected[k];
        beta[i] = sum;
    }
    return beta;
}
