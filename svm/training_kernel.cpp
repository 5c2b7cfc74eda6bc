#include "svm/training_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <cblas.h>

#include "svm/kernels.h"

namespace {
constexpr double unit_roundoff = std::numeric_limits<double>::epsilon() / 2.0;
// Magnitudes below this leave room for every rounding bound kept on sums of
// kernel values without overflowing.
constexpr double safe_magnitude = 1e300;
}  // namespace

TrainingKernel TrainingKernel::from_columns(KernelColumns& columns) {
    TrainingKernel kernel;
    kernel.columns = &columns;
    kernel.n = columns.size();
    kernel.all_finite = columns.finite();
    kernel.magnitude_bound = columns.bound();
    return kernel;
}

TrainingKernel TrainingKernel::from_rows(const std::vector<double>& rows, std::size_t n,
                                         std::size_t dimension) {
    TrainingKernel kernel;
    kernel.rows = rows.data();
    kernel.n = n;
    kernel.dimension = dimension;
    bool finite = std::all_of(rows.begin(), rows.end(), [](double v) { return std::isfinite(v); });
    // |x_k . x_l| <= max_k |x_k|^2 (Cauchy-Schwarz), and every partial sum of a
    // dot product obeys the same bound; the factor covers its rounding.
    double largest_square = 0.0;
    for (std::size_t k = 0; k < n && finite; ++k) {
        const double* row = rows.data() + k * dimension;
        largest_square = std::max(largest_square, dot_product(row, row, dimension));
    }
    const double slack = 1.0 + 4.0 * static_cast<double>(dimension + 2) * unit_roundoff;
    kernel.magnitude_bound = largest_square * slack;
    kernel.all_finite = finite && kernel.magnitude_bound < safe_magnitude;
    // Two evaluation orders of the same dot product differ by at most twice
    // the rounding bound of one of them.
    kernel.approximate_column_error =
        2.0 * 2.0 * static_cast<double>(dimension + 2) * unit_roundoff * kernel.magnitude_bound;
    return kernel;
}

double TrainingKernel::operator()(std::size_t k, std::size_t l) const {
    if (columns != nullptr) return columns->value(k, l);
    return dot_product(rows + k * dimension, rows + l * dimension, dimension);
}

void TrainingKernel::column(std::size_t l, std::vector<double>& out) const {
    out.resize(n);
    if (columns != nullptr) {
        const double* values = columns->column(l);
        std::copy(values, values + n, out.begin());
        return;
    }
    if (n == 0) return;
    if (dimension == 0) {
        std::fill(out.begin(), out.end(), 0.0);
        return;
    }
    cblas_dgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(dimension), 1.0,
                rows, static_cast<int>(dimension), rows + l * dimension, 1, 0.0, out.data(), 1);
}
