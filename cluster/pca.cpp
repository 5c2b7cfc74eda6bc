#include "cluster/pca.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/feature_sums.h"
#include "core/interruption.h"

namespace {

// BLAS and LAPACK take 32-bit dimensions.
void check_blas_dimensions(std::size_t n, std::size_t m) {
    const std::size_t limit = static_cast<std::size_t>(INT_MAX);
    if (n > limit || m > limit) {
        throw std::invalid_argument("PCA: X has too many rows or columns for 32-bit dimensions");
    }
}

// Rows per block of the covariance pass: the centred block (at most 4 MiB)
// stays in cache while the rank update reads it.
std::size_t covariance_block_rows(std::size_t m) {
    const std::size_t rows = (std::size_t{1} << 19) / std::max<std::size_t>(m, 1);
    return std::max<std::size_t>(64, rows / 64 * 64);
}

StridedMatrix column_major_view(const std::vector<double>& X, std::size_t n, std::size_t m) {
    StridedMatrix view;
    view.data = reinterpret_cast<const char*>(X.data());
    view.row_stride = static_cast<std::ptrdiff_t>(sizeof(double));
    view.column_stride = static_cast<std::ptrdiff_t>(n * sizeof(double));
    view.n = n;
    view.m = m;
    return view;
}

void centre_column(const double* column, std::size_t n, double mean, double* centred) {
    for (std::size_t i = 0; i < n; ++i) centred[i] = column[i] - mean;
}

// Samples [begin, end) of X less the means, sample-major: sample begin + r,
// feature j at out[r * m + j]. Rows whose features are contiguous are centred
// as they are read; any other layout one value at a time.
void centre_samples(const StridedMatrix& X, std::size_t begin, std::size_t end,
                    const std::vector<double>& mean, double* out) {
    const std::size_t m = mean.size();
    const bool contiguous_rows = rows_are_contiguous(X);
    for (std::size_t i = begin; i < end; ++i) {
        double* sample = out + (i - begin) * m;
        if (contiguous_rows) {
            const double* row = reinterpret_cast<const double*>(
                X.data + static_cast<std::ptrdiff_t>(i) * X.row_stride);
            for (std::size_t j = 0; j < m; ++j) sample[j] = row[j] - mean[j];
        } else {
            const char* row = X.data + static_cast<std::ptrdiff_t>(i) * X.row_stride;
            for (std::size_t j = 0; j < m; ++j) {
                double value;
                std::memcpy(&value, row + static_cast<std::ptrdiff_t>(j) * X.column_stride,
                            sizeof(double));
                sample[j] = value - mean[j];
            }
        }
    }
}

}  // namespace

PCA::PCA(int n_components) : n_components(n_components) {}

void PCA::fit(const std::vector<double>& X, std::size_t n, std::size_t m) {
    if (X.size() != n * m) throw std::invalid_argument("PCA: X size does not match n * m");
    fit_checked(column_major_view(X, n, m), nullptr);
}

void PCA::fit(const StridedMatrix& X) {
    fit_checked(X, nullptr);
}

void PCA::fit(const StridedMatrix& X, PCASpectrum& spectrum) {
    fit_checked(X, &spectrum);
}

void PCA::fit_checked(const StridedMatrix& X, PCASpectrum* spectrum) {
    const std::size_t n = X.n;
    const std::size_t m = X.m;
    if (n_components < 0 || static_cast<std::size_t>(n_components) > m) {
        throw std::invalid_argument("PCA: n_components (" + std::to_string(n_components) +
                                    ") must lie between 0 and the number of features (" +
                                    std::to_string(m) + ")");
    }
    // The covariance divides by n - 1.
    if (n < 2) throw std::invalid_argument("PCA: at least 2 samples are needed");
    check_blas_dimensions(n, m);
    const std::size_t d = static_cast<std::size_t>(n_components);
    // The covariance is allocated first: a query too wide for it fails at
    // once instead of after a pass over all of X.
    std::vector<double> covariance(d == 0 ? 0 : m * m, 0.0);
    if (spectrum != nullptr) *spectrum = PCASpectrum();
    mean = feature_means(X);
    components.resize(d * m, 0.0);
    initialized = true;

    // With no component kept the eigenvectors would be discarded unread, and
    // only the means are needed.
    if (d != 0) {
        // The covariance is summed block by block of samples: each block is
        // centred into a small scratch in the layout X already has (samples
        // contiguous for C order, features contiguous for Fortran order) and
        // added by a rank update, so no centred copy of X is ever held. The
        // two layouts give the same values: OpenBLAS packs either into the
        // same panels before one kernel multiplies them. Only the upper
        // triangle is formed, the one the eigensolver reads. Blocks run in
        // parallel, each run of blocks into its own sum, and the sums are
        // added in a tree fixed by the block count alone, so the covariance
        // is the same whatever the number of threads.
        const int order = static_cast<int>(m);
        const double scale = 1.0 / static_cast<double>(n - 1);
        const std::size_t rows_per_block = std::min(n, covariance_block_rows(m));
        const std::size_t blocks = (n + rows_per_block - 1) / rows_per_block;
        const bool features_contiguous =
            X.row_stride == static_cast<std::ptrdiff_t>(sizeof(double));
        tbb::enumerable_thread_specific<std::vector<double>> scratch(
            [&] { return std::vector<double>(rows_per_block * m); });
        auto add_blocks = [&](const tbb::blocked_range<std::size_t>& range,
                              std::vector<double> sum) {
            if (sum.empty()) sum.assign(m * m, 0.0);
            std::vector<double>& centred = scratch.local();
            for (std::size_t block = range.begin(); block != range.end(); ++block) {
                check_interruption();
                const std::size_t begin = block * rows_per_block;
                const std::size_t rows = std::min(rows_per_block, n - begin);
                if (features_contiguous) {
                    // The rows x m column-major block Xc: Xc^T Xc.
                    gather_rows(X, begin, begin + rows, centred.data(), rows_per_block);
                    for (std::size_t j = 0; j < m; ++j) {
                        double* column = centred.data() + j * rows_per_block;
                        centre_column(column, rows, mean[j], column);
                    }
                    cblas_dsyrk(CblasColMajor, CblasUpper, CblasTrans, order,
                                static_cast<int>(rows), scale, centred.data(),
                                static_cast<int>(rows_per_block), 1.0, sum.data(), order);
                } else {
                    // The same block sample-major is the m x rows matrix Xc^T
                    // (leading dimension m): Xc^T (Xc^T)^T.
                    centre_samples(X, begin, begin + rows, mean, centred.data());
                    cblas_dsyrk(CblasColMajor, CblasUpper, CblasNoTrans, order,
                                static_cast<int>(rows), scale, centred.data(), order, 1.0,
                                sum.data(), order);
                }
            }
            return sum;
        };
        auto add_sums = [&](std::vector<double> left, const std::vector<double>& right) {
            if (left.empty()) return right;
            if (right.empty()) return left;
            for (std::size_t k = 0; k < m * m; ++k) left[k] += right[k];
            return left;
        };
        covariance = tbb::parallel_deterministic_reduce(
            tbb::blocked_range<std::size_t>(0, blocks, 1), std::vector<double>(), add_blocks,
            add_sums, tbb::simple_partitioner());
        scratch.clear();
        if (spectrum != nullptr) {
            spectrum->total_variance = 0.0;
            for (std::size_t j = 0; j < m; ++j) spectrum->total_variance += covariance[j * m + j];
        }

        // The solver overwrites its matrix with the eigenvectors (as columns,
        // in ascending eigenvalue order), so it works in place on the
        // covariance.
        std::vector<double> eigenvalues(m, 0.0);
        const int info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', order, covariance.data(), order,
                                        eigenvalues.data());
        if (info != 0) throw std::runtime_error("Eigen decomposition failed");

        const std::vector<double>& eigenvectors = covariance;
        tbb::parallel_for(std::size_t(0), d, [&](std::size_t c) {
            const double* column = eigenvectors.data() + (m - d + c) * m;
            std::copy(column, column + m, components.begin() + static_cast<std::ptrdiff_t>(c * m));
        });
        if (spectrum != nullptr) {
            spectrum->variances.assign(eigenvalues.end() - static_cast<std::ptrdiff_t>(d),
                                       eigenvalues.end());
        }
    }
}

void PCA::check_fitted(const std::vector<double>& X, std::size_t n, std::size_t m) const {
    if (!initialized) throw std::runtime_error("PCA: the model is not fitted; call fit first");
    if (m != mean.size()) {
        throw std::invalid_argument("PCA: X has " + std::to_string(m) +
                                    " features but the model was fitted with " +
                                    std::to_string(mean.size()));
    }
    if (X.size() != n * m) throw std::invalid_argument("PCA: X size does not match n * m");
    check_blas_dimensions(n, m);
}

std::vector<double> PCA::transform(const std::vector<double>& X, std::size_t n, std::size_t m) {
    check_fitted(X, n, m);
    const std::size_t d = static_cast<std::size_t>(n_components);
    std::vector<double> scores(n * d, 0.0);
    // BLAS rejects zero leading dimensions; an empty product is all zeros.
    if (scores.empty() || m == 0) return scores;
    std::unique_ptr<double[]> centred(new double[n * m]);
    tbb::parallel_for(std::size_t(0), m, [&](std::size_t j) {
        centre_column(X.data() + j * n, n, mean[j], centred.get() + j * n);
    });
    // The components, read column-major with leading dimension m, are the
    // m x d matrix W^T, so one product Xc * W^T gives the column-major n x d
    // scores; they are then laid out row-major.
    std::vector<double> column_scores(n * d);
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(n), static_cast<int>(d),
                static_cast<int>(m), 1.0, centred.get(), static_cast<int>(n), components.data(),
                static_cast<int>(m), 0.0, column_scores.data(), static_cast<int>(n));
    centred.reset();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < d; ++c) scores[i * d + c] = column_scores[c * n + i];
    }
    return scores;
}

std::vector<double> PCA::predict(const std::vector<double>& X, std::size_t n, std::size_t m) {
    return transform(X, n, m);
}
