#include "core/feature_sums.h"

#include <algorithm>
#include <cstring>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace {

// Features per group come in whole cache lines.
constexpr std::size_t kLine = 8;

// Features [first, first + count) of rows whose features are contiguous: the
// inner loop runs over the features, so it vectorises while each feature is
// still summed one sample at a time.
void sum_contiguous_group(const StridedMatrix& X, std::size_t first, std::size_t count,
                          double* sums) {
    for (std::size_t i = 0; i < X.n; ++i) {
        const double* row = reinterpret_cast<const double*>(
                                X.data + static_cast<std::ptrdiff_t>(i) * X.row_stride) +
                            first;
        for (std::size_t t = 0; t < count; ++t) sums[t] += row[t];
    }
}

// Any layout: features [first, first + count) read kLine at a time down the
// samples, each run of kLine sums in registers.
void sum_strided_group(const StridedMatrix& X, std::size_t first, std::size_t count, double* sums) {
    for (std::size_t start = first; start < first + count; start += kLine) {
        const std::size_t width = std::min(kLine, first + count - start);
        double local[kLine] = {};
        for (std::size_t i = 0; i < X.n; ++i) {
            const char* row = X.data + static_cast<std::ptrdiff_t>(i) * X.row_stride;
            for (std::size_t t = 0; t < width; ++t) {
                double value;
                std::memcpy(&value, row + static_cast<std::ptrdiff_t>(start + t) * X.column_stride,
                            sizeof(double));
                local[t] += value;
            }
        }
        std::copy(local, local + width, sums + (start - first));
    }
}

}  // namespace

std::vector<double> feature_means(const StridedMatrix& X) {
    std::vector<double> sums(X.m, 0.0);
    const bool contiguous = rows_are_contiguous(X);
    // No more groups than threads, so each task streams long runs of a row.
    const std::size_t lines = (X.m + kLine - 1) / kLine;
    const std::size_t threads =
        static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t groups = std::max<std::size_t>(1, std::min(lines, threads));
    const std::size_t width = (lines + groups - 1) / groups * kLine;
    tbb::parallel_for(std::size_t(0), groups, [&](std::size_t g) {
        const std::size_t first = g * width;
        if (first >= X.m) return;
        const std::size_t count = std::min(width, X.m - first);
        if (contiguous) {
            sum_contiguous_group(X, first, count, sums.data() + first);
        } else {
            sum_strided_group(X, first, count, sums.data() + first);
        }
    });
    std::vector<double> means(X.m);
    for (std::size_t j = 0; j < X.m; ++j) means[j] = (1.0 / static_cast<double>(X.n)) * sums[j];
    return means;
}
