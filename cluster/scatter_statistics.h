#pragma once

#include <cstddef>
#include <vector>

#include "core/matrix_view.h"

// The covariance sufficient statistics of a set of samples: their count, their
// mean and their scatter matrix S = Σ (x - mean)(x - mean)ᵀ (m x m, both
// triangles filled). Each block centres on its own mean, and blocks are merged
// by the pairwise update of Chan, Golub and LeVeque, so the covariance never
// comes from the cancellation-prone difference XᵀX - n·mean·meanᵀ.
struct ScatterStatistics {
    double count = 0.0;
    std::vector<double> mean;
    std::vector<double> scatter;
};

// Throws std::invalid_argument when X holds a non-finite value or has more
// rows or columns than BLAS's 32-bit counts.
ScatterStatistics block_scatter(const MatrixView& X);

// The statistics of the union of the two sample sets.
ScatterStatistics merge_scatter(const ScatterStatistics& first, const ScatterStatistics& second);

// The eigen-decomposition of the sample covariance S / (count - 1), in the
// layout of the core's PCA: all m eigenvalues ascending, and the eigenvectors
// of the d largest as d rows of m values, also in ascending eigenvalue order.
struct PrincipalAxes {
    std::vector<double> eigenvalues;
    std::vector<double> components;
};
PrincipalAxes principal_axes(const ScatterStatistics& statistics, int n_components);

// Row-major n x d scores of the samples of X centred on mean, projected on
// the d row-major components.
std::vector<double> project_samples(const MatrixView& X, const std::vector<double>& mean,
                                    const std::vector<double>& components, std::size_t d);
