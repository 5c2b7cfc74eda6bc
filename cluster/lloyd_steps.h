#pragma once

#include <cstddef>
#include <vector>

#include "cluster/dense_rows.h"

// The passes over the samples that scikit-learn's Lloyd k-means makes, read
// in place from C-ordered X: the assignment of every sample to its nearest
// centre with the weighted sums of the update fused into the same pass, and
// the per-label quantities its relocation of empty clusters and its final
// inertia need. Centres are k point-major rows of m doubles; sample weights
// are n doubles, or null for unit weights. Ties go to the lowest centre
// index. Every sum over samples is taken by fixed row chunks, added in chunk
// order, so results do not depend on the number of threads.

struct LloydTotals {
    std::vector<double> sums;     // k x m weighted sums of the samples, point-major
    std::vector<double> weights;  // k summed weights
    double inertia = 0.0;         // sum of weight x squared distance to the nearest centre
    bool finite = true;           // no NaN or infinite value in X (when checked)
};

// labels[i] = the nearest centre of sample i; with_sums adds the per-centre
// weighted sums and weights (otherwise those stay empty), with_inertia the
// inertia (otherwise 0); with check_finite, `finite` says whether every
// value of X is finite, found from the row norms while the rows are in
// cache.
template <class T>
LloydTotals assign_to_centres(const DenseRows<T>& X, const double* sample_weight,
                              const std::vector<double>& centres, std::size_t k, int* labels,
                              bool with_sums, bool with_inertia, bool check_finite = false);

// Bounds that let an assignment keep a sample's previous label without
// measuring it (Hamerly's bound): gaps[i] is a lower bound on how much
// farther than its nearest centre the sample's second nearest lies
// (Euclidean distances), set by every assignment given gaps. Given the
// previous labels and centres too, each centre's movement since lowers the
// gaps; a sample whose gap stays above the rounding margin keeps its label,
// which is then provably the exact form's nearest centre, and the others
// are assigned afresh. Labels, sums and inertia are those of the unbounded
// assignment.
//
// reaches (optional) adds Elkan's test on the centres' separations:
// reaches[i] is an upper bound on the sample's distance to its nearest
// centre, raised by that centre's movement; a sample within half the
// distance from its centre to the next one, by more than the margin, keeps
// its label too, however far the other centres moved.
struct AssignmentBounds {
    float* gaps = nullptr;                     // n, rounded down
    float* reaches = nullptr;                  // n, rounded up, or null
    const int* previous_labels = nullptr;      // n, or null: gaps are only set
    const double* previous_centres = nullptr;  // k x m point-major, with previous_labels
};

template <class T>
LloydTotals assign_with_bounds(const DenseRows<T>& X, const double* sample_weight,
                               const std::vector<double>& centres, std::size_t k, int* labels,
                               bool with_inertia, const AssignmentBounds& bounds);

// Sum over samples of weight x squared distance to the centre of its label;
// labels must lie in [0, k).
template <class T>
double labelled_inertia(const DenseRows<T>& X, const double* sample_weight,
                        const std::vector<double>& centres, std::size_t k, const int* labels);

// out[i] = squared distance of sample i to the centre of its label.
template <class T>
void labelled_distances(const DenseRows<T>& X, const std::vector<double>& centres, std::size_t k,
                        const int* labels, double* out);

// Row-major n x k Euclidean distances to the centres.
template <class T>
void centre_distances(const DenseRows<T>& X, const std::vector<double>& centres, std::size_t k,
                      double* out);

// Mean over the features of their variances (divided by n), each taken
// about the feature's mean: the scale of scikit-learn's tolerance, without
// a centred copy of X.
template <class T>
double mean_feature_variance(const DenseRows<T>& X);
