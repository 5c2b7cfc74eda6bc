#pragma once

#include <cstddef>
#include <vector>

#include "cluster/scatter_statistics.h"
#include "core/compressed_matrix.h"

// Products and statistics of a compressed sparse matrix read in place, never
// densified.
//
// Work is split into blocks of major slots fixed by the shape alone; a block
// writes only its own slots of an answer, or sums into its own partial answer,
// and partials are added in a tree fixed by the block count, so every value is
// the same at any number of threads.

// A V, A's major slots as rows: V is minor x r row-major, the answer major x r
// row-major (X V for CSR, Xᵀ V for CSC).
std::vector<double> major_product(const CompressedMatrix& A, const double* V, std::size_t r);

// Aᵀ U, the transposed product: U is major x r row-major, the answer minor x r
// row-major (Xᵀ U for CSR, X U for CSC).
std::vector<double> minor_product(const CompressedMatrix& A, const double* U, std::size_t r);

// The Gram product of the implicitly centred X on either side of A. On its
// minor side, in one pass over A: XcᵀXc v for CSR (mean_per_slot false: mean
// holds the minor means, the columns'), or XcXcᵀ v for CSC (mean_per_slot
// true: mean holds the slots' means, the columns'); v and out have A.minor
// values, and the partial sums are held once for every product of an
// iteration. On its major side (on_major), in two passes: XcXcᵀ u for CSR, or
// XcᵀXc v for CSC, with A.major values. A and mean must outlive the product.
class CentredGramProduct {
public:
    // mean holds mean_size values, checked against A's shape.
    CentredGramProduct(const CompressedMatrix& A, const double* mean, std::size_t mean_size,
                       bool mean_per_slot, bool on_major = false);
    void operator()(const double* v, double* out);
    std::size_t size() const { return on_major ? A.major : A.minor; }

private:
    void major_side(const double* x, double* out) const;

    const CompressedMatrix& A;
    const double* mean;
    bool mean_per_slot;
    bool on_major;
    std::size_t blocks = 1;
    std::vector<double> partials;
};

// Per feature of X (the minor index of CSR, the major of CSC): its mean over
// the samples (absent entries are zeros) and the sum of squared deviations
// from it, Σ_entries (x - mean)² + (samples - entries) mean², which never forms
// the cancellation-prone Σx² - samples·mean². Each index appears at most once
// per slot (scipy's canonical format, duplicates summed).
struct FeatureMoments {
    std::vector<double> mean;
    std::vector<double> centred_squares;
};
FeatureMoments feature_moments(const CompressedMatrix& A, bool rows_major);

// Σ over major slots of the outer products of their entries: the minor x
// minor matrix AᵀA (XᵀX for CSR), column-major, upper triangle only. Bands of
// columns run in parallel, each over every slot in slot order.
std::vector<double> minor_gram(const CompressedMatrix& A);

// The count, feature means and centred scatter matrix Σ (x - mean)(x - mean)ᵀ
// (minor x minor, both triangles) of the rows of CSR A, X never centred: XᵀX
// less n·mean·meanᵀ off the diagonal, the exactly centred sums of squares on
// it. Each index appears at most once per slot, as for feature_moments.
ScatterStatistics sparse_scatter(const CompressedMatrix& A);

// Whether every value is finite.
bool compressed_values_finite(const CompressedMatrix& A);
