#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/impurity.h"

// The value reduced over candidate bins: the weighted child impurity of the
// best candidate seen and the last bin it sends left (-1: none yet).
struct CandidateImpurity {
    double impurity;
    int bin;
};

// The outcome of one feature's search. bin is -1 for the two fallbacks (a
// constant feature, or no bin boundary with samples on both sides): they
// keep every sample on the left and report impurity 0.
struct ThresholdChoice {
    double threshold;
    double impurity;
    int bin;
};

// The value range of a node's samples on one feature.
struct FeatureRange {
    double lo;
    double hi;
};

// Scratch reused across the features and nodes of one fit, so the search
// allocates nothing per call once the buffers have grown.
struct SplitSearchWorkspace {
    std::vector<int> histogram;                 // max_bins rows of class_count cells
    std::vector<int> prefix_sums;               // row b: sum of histogram rows 0 .. b
    std::vector<int> left_sizes;                // counted samples in bins 0 .. b
    std::vector<int> totals;                    // counted samples per class
    std::vector<std::uint64_t> sorted_samples;  // (bin, class) keys of a small node
};

// Copies feature f of the listed samples (rows of the feature-major X with n
// rows) to values and returns their range; with no samples lo stays at the
// largest double and hi at its negative.
FeatureRange gather_feature(const std::vector<double>& X, std::size_t n, int f, const int* samples,
                            int count, double* values);

// How the candidate bins are scanned; both give the same result. A dense
// histogram costs O(max_bins * K) per call, the occupied bins of a small node
// O(N log N + N * K); automatic takes the second when N < max_bins.
enum class BinScan { automatic, dense, occupied };

// The best equal-width-histogram threshold for one feature of one node.
// values[k] and classes[k] are the value and class index of the node's k-th
// sample; classes outside 0 .. class_count - 1 stay out of the histogram but
// count in the node size. Ties between candidate bins go to the lowest bin,
// however the candidates are scheduled. Throws std::invalid_argument for
// max_bins < 1.
ThresholdChoice search_threshold(const double* values, const int* classes, int count,
                                 FeatureRange range, int class_count, int max_bins,
                                 Criterion criterion, SplitSearchWorkspace& workspace,
                                 BinScan scan = BinScan::automatic);

// How many of the values go left of the threshold (threshold >= value).
int count_left(const double* values, int count, double threshold);
