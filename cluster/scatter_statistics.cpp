/*
 * Reduces blocks of samples to count, mean and scatter, combines such summaries, and derives
 * principal axes and projections from them. block_scatter summarises one block, merge_scatter
 * joins two summaries without returning to the samples, and principal_axes turns the final summary
 * into eigenvectors. Its components, together with the summary's mean, are what project_samples
 * needs to score samples. Matrices handed to BLAS are centred column-major copies, so the input's
 * own strides matter only while it is being read.
 */
#include "cluster/scatter_statistics.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>

namespace {

// Must run before the counts are cast to int, since a larger value would not survive the cast.
void check_blas_counts(std::size_t rows, std::size_t columns) {
    const std::size_t limit = static_cast<std::size_t>(INT_MAX);
    if (rows > limit || columns > limit) {
        throw std::invalid_argument("X has too many rows or columns for 32-bit BLAS counts");
    }
}

// Column-major copy of X with mean[j] subtracted from column j.
std::vector<double> centred_columns(const MatrixView& X, const std::vector<double>& mean) {
    std::vector<double> centred(X.rows * X.columns);
    for (std::size_t j = 0; j < X.columns; ++j) {
        double* column = centred.data() + j * X.rows;
        for (std::size_t i = 0; i < X.rows; ++i) column[i] = X.at(i, j) - mean[j];
    }
    return centred;
}

// dsyrk writes just the lower triangle, while merge_scatter and the eigen solver read the upper
// one too. For order 2, element 1 is copied to element 2.
void mirror_lower(std::vector<double>& square, std::size_t order) {
    for (std::size_t j = 0; j < order; ++j) {
        for (std::size_t i = j + 1; i < order; ++i) square[j + i * order] = square[i + j * order];
    }
}

}  // namespace

ScatterStatistics block_scatter(const MatrixView& X) {
    check_blas_counts(X.rows, X.columns);
    check_all_finite(X);
    const std::size_t n = X.rows;
    const std::size_t m = X.columns;
    ScatterStatistics statistics;
    statistics.count = static_cast<double>(n);
    statistics.mean.assign(m, 0.0);
    statistics.scatter.assign(m * m, 0.0);
    // An empty block keeps its zero mean and scatter, which avoids dividing by n = 0;
    // merge_scatter recognises it by its zero count.
    if (n == 0 || m == 0) return statistics;

    // The mean is (1/n) times the sum in sample order, as the core's PCA takes it.
    std::vector<double> sums(m, 0.0);
    // Both branches add a feature's values in the same sample order, so the rounded sums agree
    // between layouts; the row-major branch merely walks memory sequentially.
    if (X.row_major()) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = X.data + i * m;
            for (std::size_t j = 0; j < m; ++j) sums[j] += row[j];
        }
    } else {
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t i = 0; i < n; ++i) sums[j] += X.at(i, j);
        }
    }
    for (std::size_t j = 0; j < m; ++j)
        statistics.mean[j] = (1.0 / static_cast<double>(n)) * sums[j];

    const std::vector<double> centred = centred_columns(X, statistics.mean);
    const int rows = static_cast<int>(n);
    const int order = static_cast<int>(m);
    // Computes CᵀC for the centred columns C, one rank-k update for the whole block. The beta of 0
    // makes the result overwrite the scatter.
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, order, rows, 1.0, centred.data(), rows, 0.0,
                statistics.scatter.data(), order);
    mirror_lower(statistics.scatter, m);
    return statistics;
}

ScatterStatistics merge_scatter(const ScatterStatistics& first, const ScatterStatistics& second) {
    if (first.mean.size() != second.mean.size()) {
        throw std::invalid_argument("scatter statistics of different feature counts");
    }
    // An empty side adds nothing, and returning here also keeps the weight below from becoming 0 /
    // 0 when both are empty.
    if (second.count == 0.0) return first;
    if (first.count == 0.0) return second;
    const std::size_t m = first.mean.size();
    ScatterStatistics merged;
    merged.count = first.count + second.count;
    const double weight = second.count / merged.count;
    // The scatter about the joint mean exceeds the sum of the two scatters by cross times delta
    // deltaᵀ. Two samples at 0 and six at 4 give weight 0.75, mean 3 and cross 1.5, so the extra
    // term is 1.5 * 16 = 24, which matches 2 * 9 + 6 * 1.
    const double cross = first.count * weight;  // n1 * n2 / n
    std::vector<double> delta(m);
    merged.mean.resize(m);
    for (std::size_t j = 0; j < m; ++j) {
        delta[j] = second.mean[j] - first.mean[j];
        merged.mean[j] = first.mean[j] + delta[j] * weight;
    }
    merged.scatter.resize(m * m);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t at = i + j * m;
            merged.scatter[at] =
                first.scatter[at] + second.scatter[at] + cross * delta[i] * delta[j];
        }
    }
    return merged;
}

PrincipalAxes principal_axes(const ScatterStatistics& statistics, int n_components) {
    const std::size_t m = statistics.mean.size();
    if (n_components < 0 || static_cast<std::size_t>(n_components) > m) {
        throw std::invalid_argument("n_components (" + std::to_string(n_components) +
                                    ") must lie between 0 and the number of features (" +
                                    std::to_string(m) + ")");
    }
    // The divisor below is count - 1, which would be zero for a single sample.
    if (statistics.count < 2.0) throw std::invalid_argument("at least 2 samples are needed");
    const double scale = 1.0 / (statistics.count - 1.0);
    std::vector<double> covariance(statistics.scatter);
    for (double& value : covariance) value *= scale;

    PrincipalAxes axes;
    axes.eigenvalues.assign(m, 0.0);
    const int order = static_cast<int>(m);
    // The call replaces covariance with the eigenvectors, one per column, and returns the
    // eigenvalues in ascending order. It works on a scaled copy, so the caller's statistics stay
    // usable for further merges.
    const int info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', order, covariance.data(), order,
                                    axes.eigenvalues.data());
    if (info != 0) throw std::runtime_error("Eigen decomposition failed");
    const std::size_t d = static_cast<std::size_t>(n_components);
    axes.components.assign(d * m, 0.0);
    for (std::size_t c = 0; c < d; ++c) {
        // The largest eigenvalues belong to the last columns: with m = 5 and d = 2, columns 3 and
        // 4 are taken. Each contiguous column becomes one row of the row-major components.
        const double* column = covariance.data() + (m - d + c) * m;
        std::copy(column, column + m, axes.components.begin() + static_cast<std::ptrdiff_t>(c * m));
    }
    return axes;
}

// The mean must be the one the components were fitted with, not that of X, or the scores would be
// shifted.
std::vector<double> project_samples(const MatrixView& X, const std::vector<double>& mean,
                                    const std::vector<double>& components, std::size_t d) {
    const std::size_t n = X.rows;
    const std::size_t m = X.columns;
    check_blas_counts(n, m);
    if (mean.size() != m || components.size() != d * m) {
        throw std::invalid_argument("X has " + std::to_string(m) +
                                    " features but the model was fitted with " +
                                    std::to_string(mean.size()));
    }
    std::vector<double> scores(n * d, 0.0);
    // With no samples or no components there is nothing to fill, and with no features every score
    // is 0. Leaving here also spares BLAS zero leading dimensions, which it rejects.
    if (scores.empty() || m == 0) return scores;
    const std::vector<double> centred = centred_columns(X, mean);
    // The row-major n x d scores are the column-major d x n product W Xcᵀ,
    // with W read from its row-major d x m layout as the transpose of a
    // column-major m x d matrix.
    cblas_dgemm(CblasColMajor, CblasTrans, CblasTrans, static_cast<int>(d), static_cast<int>(n),
                static_cast<int>(m), 1.0, components.data(), static_cast<int>(m), centred.data(),
                static_cast<int>(n), 0.0, scores.data(), static_cast<int>(d));
    return scores;
}
