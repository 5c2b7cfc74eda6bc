/*
 * Builds the Gram matrix and moment vector in pieces: BLAS computes the parts that involve X, and
 * plain code supplies the corner and the sum of the targets. Entries go into the lower triangle
 * first, and the last loop copies them to the upper one.
 */
#include "core/normal_equations.h"

#include <algorithm>
#include <cstddef>

#include <cblas.h>

NormalEquations form_normal_equations(const double* X, const double* y, int n, int m) {
    const int p = m + 1;
    const std::size_t rows = static_cast<std::size_t>(n);
    const std::size_t stride = static_cast<std::size_t>(p);
    NormalEquations equations;
    equations.p = p;
    equations.gram.assign(stride * stride, 0.0);
    equations.moments.assign(stride, 0.0);
    double* gram = equations.gram.data();

    // Lower triangle of XᵀX; the upper one is mirrored below.
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, m, n, 1.0, X, n, 0.0, gram, p);

    // One pass over X gives both the column sums and Xᵀy.
    std::vector<double> ones_and_targets(2 * rows, 1.0);
    // The second column becomes y, while the first stays all ones.
    std::copy(y, y + rows, ones_and_targets.begin() + static_cast<std::ptrdiff_t>(rows));
    std::vector<double> products(2 * static_cast<std::size_t>(m), 0.0);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, 2, n, 1.0, X, n,
                ones_and_targets.data(), n, 0.0, products.data(), m);

    // The first m products are column sums, the next m are Xᵀy. With m = 2, the sums land in
    // gram[2] and gram[5], the last row.
    for (int j = 0; j < m; ++j) {
        gram[m + j * stride] = products[j];
        equations.moments[j] = products[m + j];
    }
    gram[m + m * stride] = static_cast<double>(n);
    double target_sum = 0.0;
    for (std::size_t i = 0; i < rows; ++i) target_sum += y[i];
    equations.moments[m] = target_sum;

    for (std::size_t j = 0; j < stride; ++j) {
        for (std::size_t i = j + 1; i < stride; ++i) gram[j + i * stride] = gram[i + j * stride];
    }
    return equations;
}
