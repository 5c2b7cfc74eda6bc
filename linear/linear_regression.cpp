#include "linear/linear_regression.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>

#include "core/design_matrix.h"
#include "core/target_checks.h"

namespace {

const char* const kBadDimensions = "X の次元が不正です";
const char* const kSizeMismatch = "入力サイズが次元と一致しません";
const char* const kFeatureMismatch = "特徴量の次元が学習済みモデルと一致しません";
const char* const kNonFiniteTargets = "y に NaN または無限大の値が含まれています";

// LAPACK failures carry the routine's return code, e.g. "... returned 3)".
void check_lapack(int code, const char* prefix) {
    if (code != 0) throw std::runtime_error(prefix + std::to_string(code) + ")");
}

}  // namespace

LinearRegression::LinearRegression(LinearDecompositionMode mode) : mode(mode) {}

const std::vector<double>& LinearRegression::augmentWithBias(const double* X, int n, int m) {
    augment_with_bias(X, n, m, design, m >= 10);
    return design;
}

void LinearRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                           std::size_t n, std::size_t m) {
    if (n == 0 || m == 0) throw std::invalid_argument(kBadDimensions);
    if (X.size() != n * m || y.size() != n) throw std::invalid_argument(kSizeMismatch);
    check_design_matrix_size(n, m);
    check_finite_targets(y, n, kNonFiniteTargets);
    const int rows = static_cast<int>(n);
    const int p = static_cast<int>(m) + 1;
    augmentWithBias(X.data(), rows, static_cast<int>(m));

    std::vector<double> beta;
    switch (mode) {
        case LU: beta = solve_normal_equations(rows, p, y); break;
        case QR: beta = solve_qr(rows, p, y); break;
        case SVD: beta = solve_svd(rows, p, y); break;
        default: throw std::runtime_error("未対応の分解モード");
    }
    // The model changes only once a solver has succeeded.
    weights.assign(beta.begin(), beta.begin() + static_cast<std::ptrdiff_t>(m));
    bias = beta[m];
}

std::vector<double> LinearRegression::solve_normal_equations(int n, int p,
                                                             const std::vector<double>& y) const {
    std::vector<double> gram(static_cast<std::size_t>(p) * p, 0.0);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, p, p, n, 1.0, design.data(), n,
                design.data(), n, 0.0, gram.data(), p);
    std::vector<double> rhs(p, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, design.data(), n, y.data(), 1, 0.0,
                rhs.data(), 1);
    check_lapack(LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', p, gram.data(), p),
                 "Cholesky 分解に失敗しました (LAPACKE_dpotrf returned ");
    check_lapack(LAPACKE_dpotrs(LAPACK_COL_MAJOR, 'L', p, 1, gram.data(), p, rhs.data(), p),
                 "線形方程式の解法に失敗しました (LAPACKE_dpotrs returned ");
    return rhs;
}

std::vector<double> LinearRegression::solve_qr(int n, int p, const std::vector<double>& y) {
    // The design buffer is scratch between calls, so it is factored in place
    // rather than copied.
    std::vector<double>& factored = design;
    std::vector<double> tau(p, 0.0);
    check_lapack(LAPACKE_dgeqrf(LAPACK_COL_MAJOR, n, p, factored.data(), n, tau.data()),
                 "QR 分解に失敗しました (LAPACKE_dgeqrf returned ");
    std::vector<double> qty = y;
    // With fewer samples than coefficients LAPACK rejects k = p > n here, so
    // the triangle below is only ever read from an n >= p factorization.
    check_lapack(LAPACKE_dormqr(LAPACK_COL_MAJOR, 'L', 'T', n, 1, p, factored.data(), n, tau.data(),
                                qty.data(), n),
                 "Q^T * Y の計算に失敗しました (LAPACKE_dormqr returned ");
    std::vector<double> upper(static_cast<std::size_t>(p) * p, 0.0);
    for (int j = 0; j < p; ++j) {
        for (int i = 0; i <= j; ++i) {
            upper[i + static_cast<std::size_t>(j) * p] =
                factored[i + static_cast<std::size_t>(j) * n];
        }
    }
    check_lapack(
        LAPACKE_dtrtrs(LAPACK_COL_MAJOR, 'U', 'N', 'N', p, 1, upper.data(), p, qty.data(), p),
        "上三角系の解法に失敗しました (LAPACKE_dtrtrs returned ");
    qty.resize(p);
    return qty;
}

std::vector<double> LinearRegression::solve_svd(int n, int p, const std::vector<double>& y) {
    // Singular values at or below this absolute cut-off are dropped, which
    // gives the minimum-norm solution of a rank-deficient system.
    const double cutoff = 1e-12;
    std::vector<double> singular(p, 0.0);
    std::vector<double> left(static_cast<std::size_t>(n) * p, 0.0);
    std::vector<double> right_t(static_cast<std::size_t>(p) * p, 0.0);
    std::vector<double> superdiagonal(p, 0.0);
    // LAPACKE rejects a NaN in A as argument 6 but lets an infinity through,
    // and the bidiagonal QR iteration never converges on one: fail both the
    // same way instead of hanging.
    if (!std::all_of(design.begin(), design.end(), [](double v) { return std::isfinite(v); })) {
        check_lapack(-6, "SVD に失敗しました (LAPACKE_dgesvd returned ");
    }
    check_lapack(LAPACKE_dgesvd(LAPACK_COL_MAJOR, 'S', 'S', n, p, design.data(), n, singular.data(),
                                left.data(), n, right_t.data(), p, superdiagonal.data()),
                 "SVD に失敗しました (LAPACKE_dgesvd returned ");
    std::vector<double> projected(p, 0.0);
    cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, left.data(), n, y.data(), 1, 0.0,
                projected.data(), 1);
    for (int j = 0; j < p; ++j) {
        projected[j] =
            singular[j] > cutoff ? projected[j] * (1.0 / singular[j]) : 0.0 * projected[j];
    }
    std::vector<double> beta(p, 0.0);
    for (int i = 0; i < p; ++i) {
        double sum = 0.0;
        for (int k = 0; k < p; ++k)
            sum += right_t[k + static_cast<std::size_t>(i) * p] * projected[k];
        beta[i] = sum;
    }
    return beta;
}

std::vector<double> LinearRegression::predict(const std::vector<double>& X, std::size_t n,
                                              std::size_t m) {
    if (n == 0 || m == 0) throw std::invalid_argument(kBadDimensions);
    if (m != weights.size()) throw std::invalid_argument(kFeatureMismatch);
    if (X.size() != n * m) throw std::invalid_argument(kSizeMismatch);
    check_design_matrix_size(n, m);
    const int rows = static_cast<int>(n);
    const int p = static_cast<int>(m) + 1;
    // Predictions build their own design matrix rather than the member one,
    // so that row blocks of one query can be answered at the same time; the
    // blocks are the parallel loop, so the column copy is a plain one.
    std::vector<double> query_design;
    augment_with_bias(X.data(), rows, static_cast<int>(m), query_design, false);
    std::vector<double> coefficients = weights;
    coefficients.push_back(bias);
    std::vector<double> out(n, 0.0);
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows, p, 1.0, query_design.data(), rows,
                coefficients.data(), 1, 0.0, out.data(), 1);
    return out;
}
