/*
 * Approximates the leading singular triplets of a centred matrix by shrinking it to a small one
 * that LAPACK can decompose. randomized_factors pushes the test matrix through A and back n_iter
 * times, rescaling after each product, then orthonormalises one last image into Q, decomposes the
 * small matrix Qᵀ A and lifts its left vectors back through Q. The matrices are flat column-major
 * vectors whose column count travels separately as width. The factorizations may lower that count,
 * so their return value has to replace it before the next product.
 */
#include "cluster/randomized_range.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include <lapacke.h>

#include "cluster/centred_products.h"
#include "core/interruption.h"

namespace {

// A negative info means LAPACK rejected an argument and a positive one that the computation itself
// failed. Both throw here, so a caller that can live with a positive info must filter it out
// first, as permuted_lower_factor does.
void check_lapack(int info, const char* routine) {
    if (info != 0) {
        throw std::runtime_error(std::string("randomized SVD: LAPACK ") + routine +
                                 " failed (info " + std::to_string(info) + ")");
    }
}

// A times a column-major matrix of A's column count rows, and Aᵀ times one
// of A's row count rows.
std::vector<double> apply(const StridedMatrix& X, const std::vector<double>& mean,
                          bool transposed, const std::vector<double>& Y, std::size_t r) {
    return transposed ? centred_transposed_product(X, mean, Y, r) : centred_product(X, mean, Y, r);
}

// The mirror image of apply: when A is Xcᵀ, its transpose is Xc itself, so the two products trade
// places. Both helpers must read the flag in opposite senses or the power iteration would multiply
// matrices of mismatched shapes.
std::vector<double> apply_transposed(const StridedMatrix& X, const std::vector<double>& mean,
                                     bool transposed, const std::vector<double>& Y,
                                     std::size_t r) {
    return transposed ? centred_product(X, mean, Y, r) : centred_transposed_product(X, mean, Y, r);
}

// Replaces the matrix by a better scaled basis and returns its new column count. With lu or qr a 6
// x 10 matrix comes back as 6 x 6 and the result is 6; with none both matrix and count stay as
// they were.
std::size_t normalize(std::vector<double>& matrix, std::size_t rows, std::size_t columns,
                      PowerNormalizer normalizer) {
    switch (normalizer) {
        case PowerNormalizer::lu:
            return permuted_lower_factor(matrix, rows, columns);
        case PowerNormalizer::qr:
            return orthonormal_basis(matrix, rows, columns);
        case PowerNormalizer::none:
            break;
    }
    return columns;
}

}  // namespace

std::size_t orthonormal_basis(std::vector<double>& matrix, std::size_t rows, std::size_t columns) {
    const std::size_t k = std::min(rows, columns);
    if (k == 0) {
        matrix.clear();
        return 0;
    }
    const int m = static_cast<int>(rows);
    const int n = static_cast<int>(columns);
    std::vector<double> reflectors(k);
    // dgeqrf leaves R in the upper triangle and the reflectors below it, not Q. dorgqr then
    // expands the first k reflectors into explicit orthonormal columns over the same storage, so
    // the two calls must stay in this order.
    check_lapack(LAPACKE_dgeqrf(LAPACK_COL_MAJOR, m, n, matrix.data(), m, reflectors.data()),
                 "dgeqrf");
    check_lapack(LAPACKE_dorgqr(LAPACK_COL_MAJOR, m, static_cast<int>(k), static_cast<int>(k),
                                matrix.data(), m, reflectors.data()),
                 "dorgqr");
    // Column-major storage puts the surplus columns of a wide matrix at the end, so shrinking the
    // vector drops exactly those.
    matrix.resize(rows * k);
    return k;
}

std::size_t permuted_lower_factor(std::vector<double>& matrix, std::size_t rows,
                                  std::size_t columns) {
    const std::size_t k = std::min(rows, columns);
    if (k == 0) {
        matrix.clear();
        return 0;
    }
    const int m = static_cast<int>(rows);
    std::vector<lapack_int> pivots(k);
    const int info = LAPACKE_dgetrf(LAPACK_COL_MAJOR, m, static_cast<int>(columns), matrix.data(),
                                    m, pivots.data());
    // A zero pivot (info > 0) still leaves a valid L, which is all that is kept.
    if (info < 0) check_lapack(info, "dgetrf");
    matrix.resize(rows * k);
    for (std::size_t j = 0; j < k; ++j) {
        double* column = matrix.data() + j * rows;
        // dgetrf packs U on and above the diagonal and L below it, with L's unit diagonal implied.
        // Clearing the part above and writing the ones turns the packed column into a true column
        // of L.
        std::fill(column, column + j, 0.0);
        column[j] = 1.0;
    }
    // getrf factors A = P L U with P the row interchanges taken in order;
    // P L undoes them from the last to the first.
    for (std::size_t step = k; step-- > 0;) {
        // LAPACK pivots count from 1. With k = 2 and pivots {3, 2}, step 1 swaps nothing and step
        // 0 exchanges rows 0 and 2.
        const std::size_t other = static_cast<std::size_t>(pivots[step] - 1);
        if (other == step) continue;
        for (std::size_t j = 0; j < k; ++j) {
            std::swap(matrix[step + j * rows], matrix[other + j * rows]);
        }
    }
    return k;
}

RandomizedFactors randomized_factors(const StridedMatrix& X, const std::vector<double>& mean,
                                     bool transposed, const std::vector<double>& omega,
                                     std::size_t r, std::size_t n_components, int n_iter,
                                     PowerNormalizer normalizer) {
    const std::size_t rows = transposed ? X.m : X.n;
    const std::size_t columns = transposed ? X.n : X.m;
    if (omega.size() != columns * r) {
        throw std::invalid_argument("randomized SVD: the test matrix must be " +
                                    std::to_string(columns) + " x " + std::to_string(r));
    }
    // Zero iterations are valid: the test matrix then goes straight to the final product with A.
    if (n_iter < 0) throw std::invalid_argument("randomized SVD: n_iter must be >= 0");
    if (rows == 0 || columns == 0 || r == 0) {
        throw std::invalid_argument("randomized SVD: A and the test matrix must not be empty");
    }

    std::vector<double> Q = omega;
    std::size_t width = r;
    for (int iteration = 0; iteration < n_iter; ++iteration) {
        // Polled once per power iteration, ahead of its two products with X, which are the
        // expensive part of the loop.
        check_interruption();
        std::vector<double> image = apply(X, mean, transposed, Q, width);
        // For A of 100 x 6 and r = 10, the image is 100 x 10 and keeps width 10; the product with
        // Aᵀ is then 6 x 10, and lu or qr cuts the width to 6 for the next round.
        width = normalize(image, rows, width, normalizer);
        Q = apply_transposed(X, mean, transposed, image, width);
        width = normalize(Q, columns, width, normalizer);
    }
    Q = apply(X, mean, transposed, Q, width);
    // QR is used here whatever the normalizer, because Q Qᵀ A is a projection of A, and Q U_hat
    // has orthonormal columns, only if Q's own columns are orthonormal.
    width = orthonormal_basis(Q, rows, width);

    // B = Qᵀ A is the transpose of Aᵀ Q, laid out column-major for the SVD.
    const std::vector<double> projected = apply_transposed(X, mean, transposed, Q, width);
    std::vector<double> B(width * columns);
    for (std::size_t j = 0; j < columns; ++j) {
        for (std::size_t i = 0; i < width; ++i) B[i + j * width] = projected[j + i * columns];
    }
    // Width can exceed A's column count when no iteration has reduced it: A of 100 x 6 with r = 10
    // and n_iter = 0 gives a 10 x 6 B and 6 singular values.
    const std::size_t inner = std::min(width, columns);
    std::vector<double> singular_values(inner);
    std::vector<double> U_hat(width * inner);
    std::vector<double> Vt(inner * columns);
    // Job 'S' asks for the thin factors, which fixes the sizes of U_hat and Vt above. The call
    // destroys B, which is not needed afterwards.
    check_lapack(LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'S', static_cast<int>(width),
                                static_cast<int>(columns), B.data(), static_cast<int>(width),
                                singular_values.data(), U_hat.data(), static_cast<int>(width),
                                Vt.data(), static_cast<int>(inner)),
                 "dgesdd");

    RandomizedFactors factors;
    factors.k = std::min(n_components, inner);
    const std::size_t k = factors.k;
    factors.singular_values.assign(singular_values.begin(),
                                   singular_values.begin() + static_cast<std::ptrdiff_t>(k));
    // U = Q U_hat, its first k columns: a rows x width times width x k product.
    factors.U.assign(rows * k, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
        double* out = factors.U.data() + c * rows;
        for (std::size_t l = 0; l < width; ++l) {
            const double weight = U_hat[l + c * width];
            const double* basis = Q.data() + l * rows;
            for (std::size_t i = 0; i < rows; ++i) out[i] += basis[i] * weight;
        }
    }
    // Keeping the first k rows changes the leading dimension from inner to k, so Vt is repacked
    // column by column; truncating the vector would keep whole columns instead.
    factors.Vt.resize(k * columns);
    for (std::size_t j = 0; j < columns; ++j) {
        for (std::size_t c = 0; c < k; ++c) factors.Vt[c + j * k] = Vt[c + j * inner];
    }
    return factors;
}
