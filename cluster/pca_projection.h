#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/sparse_products.h"
#include "core/typed_matrix.h"

// scikit-learn's PCA projection of X onto d row-major components W (d x m):
// X Wᵀ - (mean Wᵀ), each column then divided by its scale (none when scale is
// empty). The mean is taken off after the product, as scikit-learn does, so X
// is never centred into a copy and the product reads X where it lies.
//
// Rows are taken in fixed blocks (their size depends on the number of
// features alone), each multiplied by one single-threaded BLAS call straight
// from X when its strides allow, else from a float64 copy of the block; the
// blocks run in parallel and write their own rows of the answer, so it is the
// same at every thread count. Each block is checked for values that are not
// finite while it is still in cache.
struct Projection {
    // Row-major rows x d, allocated without being filled: each block writes
    // its own rows first, so its pages are touched by the thread that fills
    // them instead of by one zeroing pass. Null when empty.
    std::unique_ptr<double[]> scores;
    bool finite = true;  // whether every value of X is finite
};

// Throws std::invalid_argument when mean, components or scale disagree with
// X or with each other, or a dimension exceeds BLAS's 32-bit counts.
Projection pca_projection(const TypedMatrix& X, const std::vector<double>& mean,
                          const std::vector<double>& components, std::size_t d,
                          const std::vector<double>& scale);

// The same projection of a sparse X given as its compressed arrays (CSR when
// rows_major, else CSC), never densified, the d x m components read in place
// (components_size values): the row-major rows x d scores.
// Throws std::invalid_argument as pca_projection does.
std::vector<double> sparse_pca_projection(const CompressedMatrix& A, bool rows_major,
                                          const std::vector<double>& mean, const double* components,
                                          std::size_t components_size, std::size_t d,
                                          const std::vector<double>& scale);
