/*
 * Centres a column-major copy of the data and factors that one buffer in place with LAPACK. The
 * inputs are checked first, then the copy is filled, the column means are subtracted in parallel,
 * and dgesdd runs on the result. The shape then decides which buffer becomes U and which becomes
 * Vt.
 */
#include "cluster/centred_svd.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include <lapacke.h>
#include <tbb/parallel_for.h>

#include "core/huge_pages.h"
#include "core/interruption.h"

CentredSVD centred_svd(const StridedMatrix& X, const std::vector<double>& mean, bool with_u) {
    const std::size_t n = X.n;
    const std::size_t m = X.m;
    const std::size_t limit = static_cast<std::size_t>(INT_MAX);
    // The two single tests come first so that, with a 64-bit size_t, the product cannot wrap: it
    // stays below 2^62.
    if (n > limit || m > limit || n * m > limit) {
        throw std::invalid_argument("X has too many values for 32-bit LAPACK counts");
    }
    if (mean.size() != m) throw std::invalid_argument("the mean must hold one value per feature");
    CentredSVD svd;
    svd.k = std::min(n, m);
    const std::size_t k = svd.k;
    // With no samples or no features the result keeps empty vectors and k = 0, and LAPACK is not
    // called.
    if (k == 0) return svd;

    std::vector<double> centred;
    reserve_huge_pages(centred, n * m);
    centred.resize(n * m);
    gather_column_major(X, centred.data());
    // Each task touches only column j, so the subtraction needs no locking.
    tbb::parallel_for(std::size_t(0), m, [&](std::size_t j) {
        double* column = centred.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) column[i] -= mean[j];
    });
    check_interruption();

    // jobz 'O' overwrites the centred copy with the larger factor (U when
    // n >= m, Vt otherwise), so the SVD adds only the smaller one to it.
    svd.singular_values.resize(k);
    const int rows = static_cast<int>(n);
    const int columns = static_cast<int>(m);
    std::vector<double> smaller(k * k);
    double* u_out = n >= m ? nullptr : smaller.data();
    double* vt_out = n >= m ? smaller.data() : nullptr;
    const int info = LAPACKE_dgesdd(LAPACK_COL_MAJOR, 'O', rows, columns, centred.data(), rows,
                                    svd.singular_values.data(), u_out, rows, vt_out,
                                    static_cast<int>(k));
    if (info != 0) {
        throw std::runtime_error("SVD did not converge (LAPACK dgesdd info " +
                                 std::to_string(info) + ")");
    }
    if (n >= m) {
        svd.Vt = std::move(smaller);
        if (with_u) {
            // Here k equals m, so the size does not change and U takes over the buffer without a
            // copy.
            centred.resize(n * k);
            svd.U = std::move(centred);
        }
    } else {
        // Vt is the first k rows of the copy, leading dimension n.
        svd.Vt.resize(k * m);
        // In this branch k equals n, so each column copied is n values long. For n = 2 and m = 3,
        // columns start at 0, 2 and 4.
        for (std::size_t j = 0; j < m; ++j) {
            std::copy(centred.data() + j * n, centred.data() + j * n + k, svd.Vt.data() + j * k);
        }
        if (with_u) svd.U = std::move(smaller);
    }
    return svd;
}
