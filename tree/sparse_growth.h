#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compressed_matrix.h"
#include "tree/histogram_growth.h"

// The growth of histogram_growth.h on sparse X, never densified: each tree
// is the one grow_trees grows on X densified (same bins and thresholds, same
// draws of features and thresholds, same ties), node for node.
//
// A node reads a feature through the column's non-zeros that fall in the
// node (found by walking the column or by searching the node's rows in it,
// whichever reads less); its zeros form one more group whose statistics are
// the node's minus those of the non-zeros. That difference is exact when
// every weight is a whole number (plain fits, bootstraps, integer weights);
// with other weights the zeros are summed sample by sample in the node's
// order, as the dense growth sums them, so the trees stay the same. Deep
// nodes, where most features hold only zeros, first list the columns their
// rows touch: a feature none of them touches is constant there without a
// look at its column.
//
// X is CSR or CSC (rows_major says which), checked, with int32 or int64
// indices and float32 or float64 values; with single_precision the values
// are compared as float32 (as scikit-learn's trees compare them), otherwise
// in their own type. Throws std::invalid_argument as grow_trees does, and
// for NaN or infinite values.
struct SparseGrowthData {
    CompressedMatrix X;
    bool rows_major = true;
    bool single_precision = true;
    const std::int64_t* y = nullptr;  // n_samples x n_outputs, row-major
    std::vector<std::int64_t> n_classes;
};

std::vector<GrownTree> grow_sparse_trees(const SparseGrowthData& data, const double* weights,
                                         std::size_t weight_rows,
                                         const std::vector<std::uint64_t>& seeds,
                                         const GrowthSettings& settings,
                                         const BootstrapDraws& bootstrap = {});
