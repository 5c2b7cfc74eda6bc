/*
 * Builds the normal equations of a bias-extended least-squares problem block by block, adds them
 * up and solves the sum. block_normal_equations lets BLAS form the products with X and then
 * completes the row, column and moment of the ones column itself. add_normal_equations accumulates
 * blocks of equal order, and solve_normal_equations applies the penalty and runs a Cholesky solve
 * on its own copy, so the accumulated total can be solved again with another penalty.
 */
#include "core/gram_statistics.h"

#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>

namespace {

// The limit is one below INT_MAX because the order p = m + 1 must fit an int as well.
void check_blas_counts(const MatrixView& X) {
    const std::size_t limit = static_cast<std::size_t>(INT_MAX) - 1;
    if (X.rows > limit || X.columns > limit) {
        throw std::invalid_argument("X has too many rows or columns for 32-bit BLAS counts");
    }
}

std::vector<double> column_major_copy(const MatrixView& X) {
    std::vector<double> copy(X.rows * X.columns);
    for (std::size_t j = 0; j < X.columns; ++j) {
        for (std::size_t i = 0; i < X.rows; ++i) copy[j * X.rows + i] = X.at(i, j);
    }
    return copy;
}

// XᵀX into the lower triangle of the leading m x m block of gram (leading
// dimension p), and the column sums and Xᵀy into products (m sums, then m
// moments). X is contiguous: row-major (leading dimension m) or column-major
// (leading dimension n).
void contiguous_products(const double* X, bool row_major, int n, int m, const double* y,
                         double* gram, int p, double* products) {
    // A row-major n x m matrix is the column-major m x n matrix Xᵀ, so the
    // same two BLAS calls serve both orders with the transposition swapped.
    const CBLAS_TRANSPOSE to_columns = row_major ? CblasNoTrans : CblasTrans;
    // The leading dimension is the length of a contiguous run: a row of m values in row-major
    // order, a column of n values otherwise.
    const int leading = row_major ? m : n;
    cblas_dsyrk(CblasColMajor, CblasLower, to_columns, m, n, 1.0, X, leading, 0.0, gram, p);
    // Column 0 stays all ones and column 1 receives the targets, so a single matrix product yields
    // both the feature sums and Xᵀy.
    std::vector<double> ones_and_targets(2 * static_cast<std::size_t>(n), 1.0);
    for (int i = 0; i < n; ++i) ones_and_targets[static_cast<std::size_t>(n + i)] = y[i];
    cblas_dgemm(CblasColMajor, to_columns, CblasNoTrans, m, 2, n, 1.0, X, leading,
                ones_and_targets.data(), n, 0.0, products, m);
}

}  // namespace

// For one feature {1, 2} and targets {3, 5}, the gram is [5 3; 3 2] and the moments are {13, 8}:
// the last row, column and moment belong to the bias.
NormalEquations block_normal_equations(const MatrixView& X, const double* y) {
    check_blas_counts(X);
    check_all_finite(X);
    const int n = static_cast<int>(X.rows);
    const int m = static_cast<int>(X.columns);
    const int p = m + 1;
    const std::size_t stride = static_cast<std::size_t>(p);
    NormalEquations equations;
    equations.p = p;
    equations.gram.assign(stride * stride, 0.0);
    equations.moments.assign(stride, 0.0);
    // An empty block returns all zeros of the right order, so adding it to a total changes
    // nothing, and y is not read.
    if (n == 0) return equations;

    double* gram = equations.gram.data();
    std::vector<double> products(2 * static_cast<std::size_t>(m), 0.0);
    if (m > 0) {
        if (X.row_major() || X.column_major()) {
            contiguous_products(X.data, X.row_major(), n, m, y, gram, p, products.data());
        } else {
            const std::vector<double> copy = column_major_copy(X);
            contiguous_products(copy.data(), false, n, m, y, gram, p, products.data());
        }
    }
    for (int j = 0; j < m; ++j) {
        // The product of the ones column with feature j is that feature's sum. It goes into row m,
        // the last row of the lower triangle, which the mirroring loop below copies across.
        gram[m + j * stride] = products[static_cast<std::size_t>(j)];
        equations.moments[static_cast<std::size_t>(j)] = products[static_cast<std::size_t>(m + j)];
    }
    // The ones column times itself counts the samples.
    gram[m + m * stride] = static_cast<double>(n);
    double target_sum = 0.0;
    for (int i = 0; i < n; ++i) target_sum += y[i];
    equations.moments[static_cast<std::size_t>(m)] = target_sum;
    for (std::size_t j = 0; j < stride; ++j) {
        for (std::size_t i = j + 1; i < stride; ++i) gram[j + i * stride] = gram[i + j * stride];
    }
    return equations;
}

// The order check comes before any addition, so a mismatch leaves the total untouched.
void add_normal_equations(NormalEquations& total, const NormalEquations& addend) {
    if (total.p != addend.p) throw std::invalid_argument("normal equations of different orders");
    for (std::size_t i = 0; i < total.gram.size(); ++i) total.gram[i] += addend.gram[i];
    for (std::size_t i = 0; i < total.moments.size(); ++i) total.moments[i] += addend.moments[i];
}

std::vector<double> solve_normal_equations(NormalEquations equations, double penalty,
                                           int penalized) {
    const int p = equations.p;
    // Diagonal elements lie p + 1 apart: for p = 3 they are 0, 4 and 8. Passing penalized = 2
    // there shifts the two weights and leaves the bias unpenalised.
    for (int k = 0; k < penalized; ++k)
        equations.gram[static_cast<std::size_t>(k) * static_cast<std::size_t>(p + 1)] += penalty;
    // The factor overwrites the lower triangle of the gram. A positive info names the leading
    // minor that is not positive definite, as happens with linearly dependent columns and no
    // penalty.
    int info = LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, equations.gram.data(), p);
    if (info != 0) {
        throw std::runtime_error(
            "Cholesky factorization of the normal equations failed (LAPACKE_dpotrf returned " +
            std::to_string(info) + "); the design is rank deficient");
    }
    // dpotrs reuses that factor and replaces the moments with the solution, which is why they are
    // returned as the coefficients.
    info = LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', p, 1, equations.gram.data(), p,
                          equations.moments.data(), p);
    if (info != 0) {
        throw std::runtime_error("Solving the normal equations failed (LAPACKE_dpotrs returned " +
                                 std::to_string(info) + ")");
    }
    return equations.moments;
}
