#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/compressed_matrix.h"

// scikit-learn's Lloyd k-means run (_kmeans_single_lloyd) on CSR samples
// read in place: each iteration assigns every row to the first centre of
// lowest ||c||² - 2 x·c, sums the rows of each cluster, relocates empty
// clusters onto the rows farthest from their centres, averages, and stops on
// unchanged labels or a total squared centre shift within tol; the labels of
// the final centres are then taken afresh unless the labels had settled.
//
// Each cluster's sums are added over its rows in row order, whatever runs in
// parallel (bands of features of each cluster), so every sum is the one a
// serial pass would give and the run is the same at any thread count.

// What the caller may watch or decide; every member may be left empty.
struct SparseLloydHooks {
    // After the assignment of iteration i: the inertia of its labels with
    // the centres they were assigned to (computed only when this is set).
    std::function<void(std::size_t iteration, double inertia)> iteration;
    // The run stops at iteration i on unchanged labels.
    std::function<void(std::size_t iteration)> settled;
    // The run stops at iteration i on a shift within tol.
    std::function<void(std::size_t iteration, double shift, double tol)> within_tolerance;
    // The `count` rows of largest distance, farthest first; empty: the
    // largest first, ties to the lowest row.
    std::function<std::vector<std::size_t>(const std::vector<double>& distances, std::size_t count)>
        farthest;
};

struct SparseLloydRun {
    std::vector<int> labels;  // n
    double inertia = 0.0;
    std::size_t iterations = 0;
};

// centres: the k x m point-major initial centres, replaced by the run's
// (their memory holds the cluster sums meanwhile, so the run needs no
// second copy); sample_weight n doubles or null (unit weights);
// max_iter >= 1.
SparseLloydRun sparse_lloyd(const CompressedMatrix& X, const double* sample_weight, double* centres,
                            std::size_t k, std::size_t max_iter, double tol,
                            const SparseLloydHooks& hooks);

// The per-cluster weighted sums (k x m point-major) and weights of the rows
// with the given labels, each added in row order.
struct ClusterTotals {
    std::vector<double> sums;
    std::vector<double> weights;
};
ClusterTotals sparse_cluster_totals(const CompressedMatrix& X, const double* sample_weight,
                                    const int* labels, std::size_t k);
