#pragma once

#include <cstddef>
#include <vector>

#include "core/transpose.h"

// Products of the centred data Xc = X - 1 meanᵀ with thin matrices, read from
// an outside X where it lies: no centred copy of X is ever made. X is taken in
// fixed blocks of rows (their size depends on the number of features alone),
// each gathered into a small column-major scratch, centred there and handed to
// one single-threaded BLAS call; blocks run in parallel, and sums over blocks
// are added in a tree fixed by the block count. Every value is therefore the
// same at any number of threads.
//
// Matrices are column-major. The products throw std::invalid_argument when a
// dimension disagrees with X, or exceeds BLAS's 32-bit counts.

// Rows per block of these products for m features: a multiple of 64 with a
// scratch of at most 1 MiB where that allows 64 rows.
std::size_t centred_block_rows(std::size_t m);

// Xc Y: Y is m x r, the answer n x r.
std::vector<double> centred_product(const StridedMatrix& X, const std::vector<double>& mean,
                                    const std::vector<double>& Y, std::size_t r);

// Xcᵀ Z: Z is n x r, the answer m x r.
std::vector<double> centred_transposed_product(const StridedMatrix& X,
                                               const std::vector<double>& mean,
                                               const std::vector<double>& Z, std::size_t r);

// The sum of the squares of all entries of Xc.
double centred_sum_of_squares(const StridedMatrix& X, const std::vector<double>& mean);

// The feature means of X and its scatter matrix S = Σ (x - mean)(x - mean)ᵀ
// (m x m column-major, upper triangle only), in one pass over X: each block
// is centred on its own means, so S never comes from the cancellation-prone
// XᵀX - n meanᵀmean, and blocks are merged by the pairwise update of Chan,
// Golub and LeVeque in a tree fixed by the block count.
struct CentredScatter {
    double count = 0.0;
    std::vector<double> mean;
    std::vector<double> scatter;
};
CentredScatter centred_scatter(const StridedMatrix& X);
