#include "svm/kernel_columns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace {
constexpr double unit_roundoff = std::numeric_limits<double>::epsilon() / 2.0;
// Values bounded by this leave room for every rounding bound formed on sums
// of them.
constexpr double safe_magnitude = 1e300;
// Entries of one column per task: enough work to pay for the scheduling.
constexpr std::size_t column_grain = 1024;
}  // namespace

void KernelColumns::prepare(KernelKind kind_, const std::vector<double>& rows_,
                            const std::vector<double>& squared_norms, std::size_t n_,
                            std::size_t dimension_, double gamma_, double coef0_, int degree_) {
    clear();
    if (n_ != 0 && n_ > std::numeric_limits<std::size_t>::max() / sizeof(double) / n_) {
        throw std::bad_alloc();
    }
    values.reset(new double[n_ * n_]);
    ready.assign(n_, 0);
    kind = kind_;
    rows = rows_.data();
    norms = squared_norms.data();
    n = n_;
    dimension = dimension_;
    gamma = gamma_;
    coef0 = coef0_;
    degree = degree_;
    const bool rows_finite =
        std::all_of(rows_.begin(), rows_.end(), [](double v) { return std::isfinite(v); });
    all_finite = false;
    magnitude_bound = 0.0;
    if (rows_finite) settle_bound(squared_norms);
}

void KernelColumns::settle_bound(const std::vector<double>& squared_norms) {
    // Every |x_k . x_l| and every |x_k|^2 is at most the largest squared norm
    // (Cauchy-Schwarz), up to the rounding of a dot product of this length.
    double largest = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double* row = rows + k * dimension;
        const double square =
            kind == KernelKind::Rbf ? squared_norms[k] : dot_product(row, row, dimension);
        largest = std::max(largest, square);
    }
    const double rounding = 4.0 * static_cast<double>(dimension + 8) * unit_roundoff;
    largest *= 1.0 + rounding;
    if (!(largest < safe_magnitude)) return;
    double bound;
    if (kind == KernelKind::Rbf) {
        if (!std::isfinite(gamma)) return;
        // 2 x.y - |x|^2 - |y|^2 = -|x - y|^2 <= 0 up to rounding, so for
        // gamma >= 0 the exponent is at most gamma times that rounding; for a
        // negative gamma it is at most |gamma| 4 max |x|^2.
        const double exponent = gamma >= 0 ? gamma * 4.0 * rounding * largest
                                           : -gamma * 4.0 * largest * (1.0 + rounding);
        bound = std::exp(exponent) * (1.0 + rounding);
    } else {
        if (degree < 0 || !std::isfinite(coef0)) return;
        // |x.y + coef0|^degree, with the rounding of the sum raised to the
        // power as well.
        const double base = (largest + std::fabs(coef0)) * (1.0 + 2.0 * unit_roundoff);
        bound = std::pow(base, static_cast<double>(degree)) * (1.0 + rounding);
    }
    if (bound < safe_magnitude) {
        all_finite = true;
        magnitude_bound = bound;
    }
}

void KernelColumns::clear() {
    values.reset();
    ready.clear();
    rows = nullptr;
    norms = nullptr;
    n = 0;
    dimension = 0;
}

double KernelColumns::compute(std::size_t k, std::size_t l) const {
    // The smaller index first, so that (k, l) and (l, k) round alike.
    const std::size_t a = std::min(k, l);
    const std::size_t b = std::max(k, l);
    const double inner = dot_product(rows + a * dimension, rows + b * dimension, dimension);
    if (kind == KernelKind::Rbf) return std::exp(gamma * (2.0 * inner - norms[a] - norms[b]));
    return std::pow(inner + coef0, static_cast<double>(degree));
}

double KernelColumns::value(std::size_t k, std::size_t l) const {
    if (ready[l]) return values[l * n + k];
    if (ready[k]) return values[k * n + l];
    return compute(k, l);
}

const double* KernelColumns::column(std::size_t l) {
    double* out = values.get() + l * n;
    if (!ready[l]) {
        // Entries are independent, so any split of the work gives the same bits.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, column_grain),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t k = range.begin(); k != range.end(); ++k) {
                                  out[k] = compute(k, l);
                              }
                          });
        ready[l] = 1;
    }
    return out;
}
