#include "cluster/pca.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <lapacke.h>
#include <tbb/parallel_for.h>

namespace {

// BLAS and LAPACK take 32-bit dimensions.
void check_blas_dimensions(std::size_t n, std::size_t m) {
    const std::size_t limit = static_cast<std::size_t>(INT_MAX);
    if (n > limit || m > limit) {
        throw std::invalid_argument("PCA: X has too many rows or columns for 32-bit dimensions");
    }
}

// (1/n) times the sum of the feature's n values, summed in sample order.
double feature_mean(const double* column, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += column[i];
    return (1.0 / static_cast<double>(n)) * sum;
}

void centre_column(const double* column, std::size_t n, double mean, double* centred) {
    for (std::size_t i = 0; i < n; ++i) centred[i] = column[i] - mean;
}

}  // namespace

PCA::PCA(int n_components) : n_components(n_components) {}

void PCA::fit(const std::vector<double>& X, std::size_t n, std::size_t m) {
    if (X.size() != n * m) throw std::invalid_argument("PCA: X size does not match n * m");
    if (n_components < 0 || static_cast<std::size_t>(n_components) > m) {
        throw std::invalid_argument("PCA: n_components (" + std::to_string(n_components) +
                                    ") must lie between 0 and the number of features (" +
                                    std::to_string(m) + ")");
    }
    // The covariance divides by n - 1.
    if (n < 2) throw std::invalid_argument("PCA: at least 2 samples are needed");
    check_blas_dimensions(n, m);
    const std::size_t d = static_cast<std::size_t>(n_components);
    mean.resize(m, 0.0);
    components.resize(d * m, 0.0);
    initialized = true;

    // With no component kept the eigenvectors would be discarded unread, and
    // only the means are needed.
    if (d == 0) {
        tbb::parallel_for(std::size_t(0), m,
                          [&](std::size_t j) { mean[j] = feature_mean(X.data() + j * n, n); });
        return;
    }
    // Each task averages one feature and writes its centred column while the
    // column is still in cache.
    std::unique_ptr<double[]> centred(new double[n * m]);
    tbb::parallel_for(std::size_t(0), m, [&](std::size_t j) {
        mean[j] = feature_mean(X.data() + j * n, n);
        centre_column(X.data() + j * n, n, mean[j], centred.get() + j * n);
    });

    const int order = static_cast<int>(m);
    std::vector<double> covariance(m * m, 0.0);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, order, order, static_cast<int>(n),
                1.0 / static_cast<double>(n - 1), centred.get(), static_cast<int>(n), centred.get(),
                static_cast<int>(n), 0.0, covariance.data(), order);
    centred.reset();

    // The solver overwrites its matrix with the eigenvectors (as columns, in
    // ascending eigenvalue order), so it works in place on the covariance.
    std::vector<double> eigenvalues(m, 0.0);
    const int info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'U', order, covariance.data(), order,
                                    eigenvalues.data());
    if (info != 0) throw std::runtime_error("Eigen decomposition failed");

    const std::vector<double>& eigenvectors = covariance;
    tbb::parallel_for(std::size_t(0), d, [&](std::size_t c) {
        const double* column = eigenvectors.data() + (m - d + c) * m;
        std::copy(column, column + m, components.begin() + static_cast<std::ptrdiff_t>(c * m));
    });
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
