#include "tree/split_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "tree/class_labels.h"
#include "tree/decision_tree.h"

namespace {

constexpr double largest_double = std::numeric_limits<double>::max();
constexpr const char* unknown_criterion_message = "Unknown criterion in impurity calculation";

// Below this many histogram cells to scan the task scheduler costs more than
// it saves; the serial pass is one schedule of the same reduction.
constexpr long parallel_scan_cells = 1L << 15;

bool is_constant(FeatureRange range) {
    return !(range.lo != range.hi);
}

// Equal-width bins over the node's range, as the truncated position of the
// value; the maximum (and anything rounding past it) falls in the last bin.
struct BinMap {
    double lo;
    double inverse_width;
    double bins;
    int max_bins;

    BinMap(FeatureRange range, int max_bins)
        : lo(range.lo),
          inverse_width(1.0 / ((range.hi - range.lo) / static_cast<double>(max_bins))),
          bins(static_cast<double>(max_bins)),
          max_bins(max_bins) {}

    int operator()(double x) const {
        const double position = (x - lo) * inverse_width;
        if (position < bins) return static_cast<int>(position);
        // A range too wide or too narrow for doubles gives 0 * inf or inf * 0:
        // the range minimum belongs to the first bin, anything that
        // overflowed to the last.
        if (position != position && x == lo) return 0;
        return max_bins - 1;
    }
};

void build_histogram(const double* values, const int* classes, int count, FeatureRange range,
                     int class_count, int max_bins, SplitSearchWorkspace& workspace) {
    const std::size_t cells = static_cast<std::size_t>(max_bins) * class_count;
    workspace.histogram.assign(cells, 0);
    int* histogram = workspace.histogram.data();
    const BinMap bin_of(range, max_bins);
    for (int k = 0; k < count; ++k) {
        const int c = classes[k];
        if (c < 0 || c >= class_count) continue;
        ++histogram[static_cast<std::size_t>(bin_of(values[k])) * class_count + c];
    }
}

void build_prefix_sums(int class_count, int max_bins, SplitSearchWorkspace& workspace) {
    const std::size_t cells = static_cast<std::size_t>(max_bins) * class_count;
    workspace.prefix_sums.resize(cells);
    workspace.left_sizes.resize(static_cast<std::size_t>(max_bins));
    workspace.totals.assign(static_cast<std::size_t>(class_count), 0);
    const int* histogram = workspace.histogram.data();
    int* prefix = workspace.prefix_sums.data();
    int* totals = workspace.totals.data();
    int left_size = 0;
    for (int b = 0; b < max_bins; ++b) {
        const std::size_t row = static_cast<std::size_t>(b) * class_count;
        for (int c = 0; c < class_count; ++c) {
            totals[c] += histogram[row + c];
            prefix[row + c] = totals[c];
            left_size += histogram[row + c];
        }
        workspace.left_sizes[static_cast<std::size_t>(b)] = left_size;
    }
}

// (n_left·I_L + n_right·I_R) / N, the first product fused onto the second,
// for the children that the left class counts and the node totals describe.
double weighted_child_impurity(const int* left_counts, const int* totals, int n_left, int count,
                               int class_count, Criterion criterion) {
    const int n_right = count - n_left;
    const double left_impurity =
        impurity_of([left_counts](int c) { return left_counts[c]; }, class_count, n_left, criterion,
                    unknown_criterion_message);
    const double right_impurity =
        impurity_of([left_counts, totals](int c) { return totals[c] - left_counts[c]; },
                    class_count, n_right, criterion, unknown_criterion_message);
    return std::fma(static_cast<double>(n_left), left_impurity,
                    static_cast<double>(n_right) * right_impurity) /
           static_cast<double>(count);
}

// Candidate j sends bins 0 .. j left. Visits j in increasing order and keeps
// a candidate only when strictly better, so the lowest bin wins a tie. An
// empty bin repeats the counts of the bin before it, hence its impurity: it
// can never be strictly better and is skipped unless it opens the subrange.
CandidateImpurity scan_candidates(int begin, int end, CandidateImpurity best, int count,
                                  int class_count, Criterion criterion,
                                  const SplitSearchWorkspace& workspace) {
    const int* prefix = workspace.prefix_sums.data();
    const int* totals = workspace.totals.data();
    const int* left_sizes = workspace.left_sizes.data();
    for (int j = begin; j < end; ++j) {
        const int n_left = left_sizes[j];
        if (j > begin && n_left == left_sizes[j - 1]) continue;
        if (n_left == 0 || n_left == count) continue;
        const int* left_counts = prefix + static_cast<std::size_t>(j) * class_count;
        const double weighted =
            weighted_child_impurity(left_counts, totals, n_left, count, class_count, criterion);
        if (weighted < best.impurity) best = {weighted, j};
    }
    return best;
}

// The same scan for a node with fewer samples than bins, over the occupied
// bins only: the counted samples sorted by bin stand in for the histogram,
// and only occupied bins can hold a strictly better candidate. Counts, and
// so every impurity, are those of the dense scan.
CandidateImpurity scan_occupied_bins(const double* values, const int* classes, int count,
                                     FeatureRange range, int class_count, int max_bins,
                                     Criterion criterion, SplitSearchWorkspace& workspace) {
    CandidateImpurity best{largest_double, -1};
    std::vector<std::uint64_t>& keys = workspace.sorted_samples;
    keys.clear();
    workspace.totals.assign(static_cast<std::size_t>(class_count), 0);
    workspace.prefix_sums.assign(static_cast<std::size_t>(class_count), 0);
    int* totals = workspace.totals.data();
    int* left_counts = workspace.prefix_sums.data();
    const BinMap bin_of(range, max_bins);
    for (int k = 0; k < count; ++k) {
        const int c = classes[k];
        if (c < 0 || c >= class_count) continue;
        ++totals[c];
        keys.push_back(static_cast<std::uint64_t>(bin_of(values[k])) << 32 |
                       static_cast<std::uint32_t>(c));
    }
    std::sort(keys.begin(), keys.end());
    int n_left = 0;
    std::size_t k = 0;
    while (k < keys.size()) {
        const int bin = static_cast<int>(keys[k] >> 32);
        for (; k < keys.size() && static_cast<int>(keys[k] >> 32) == bin; ++k) {
            ++left_counts[keys[k] & 0xffffffffu];
            ++n_left;
        }
        if (bin >= max_bins - 1) break;  // the last bin is never a candidate
        if (n_left == 0 || n_left == count) continue;
        const double weighted =
            weighted_child_impurity(left_counts, totals, n_left, count, class_count, criterion);
        if (weighted < best.impurity) best = {weighted, bin};
    }
    return best;
}

CandidateImpurity best_candidate(int count, int class_count, int max_bins, Criterion criterion,
                                 const SplitSearchWorkspace& workspace) {
    const CandidateImpurity identity{largest_double, -1};
    const int candidates = max_bins - 1;
    if (candidates <= 0) return identity;
    if (static_cast<long>(candidates) * class_count < parallel_scan_cells) {
        return scan_candidates(0, candidates, identity, count, class_count, criterion, workspace);
    }
    return tbb::parallel_reduce(
        tbb::blocked_range<int>(0, candidates, 1), identity,
        [&](const tbb::blocked_range<int>& range, CandidateImpurity best) {
            return scan_candidates(range.begin(), range.end(), best, count, class_count, criterion,
                                   workspace);
        },
        // The lower subrange keeps a tie, as a serial pass would.
        [](CandidateImpurity lower, CandidateImpurity higher) {
            return lower.impurity <= higher.impurity ? lower : higher;
        },
        tbb::auto_partitioner());
}

}  // namespace

FeatureRange gather_feature(const std::vector<double>& X, std::size_t n, int f, const int* samples,
                            int count, double* values) {
    const double* column = X.data() + static_cast<std::size_t>(f) * n;
    double lo = largest_double;
    double hi = -largest_double;
    for (int k = 0; k < count; ++k) {
        const double x = column[samples[k]];
        values[k] = x;
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    return {lo, hi};
}

ThresholdChoice search_threshold(const double* values, const int* classes, int count,
                                 FeatureRange range, int class_count, int max_bins,
                                 Criterion criterion, SplitSearchWorkspace& workspace,
                                 BinScan scan) {
    if (max_bins < 1) throw std::invalid_argument("max_bins must be at least 1");
    if (is_constant(range)) return {range.lo, 0.0, -1};
    CandidateImpurity best;
    if (scan == BinScan::occupied || (scan == BinScan::automatic && count < max_bins)) {
        best = scan_occupied_bins(values, classes, count, range, class_count, max_bins, criterion,
                                  workspace);
    } else {
        build_histogram(values, classes, count, range, class_count, max_bins, workspace);
        build_prefix_sums(class_count, max_bins, workspace);
        best = best_candidate(count, class_count, max_bins, criterion, workspace);
    }
    if (best.bin < 0) return {range.lo + 0.5 * (range.hi - range.lo), 0.0, -1};
    const double width = (range.hi - range.lo) / static_cast<double>(max_bins);
    // The centre of the last left bin, not its upper edge.
    const double threshold = std::fma(best.bin + 0.5, width, range.lo);
    return {threshold, best.impurity, best.bin};
}

int count_left(const double* values, int count, double threshold) {
    int left = 0;
    for (int k = 0; k < count; ++k) left += threshold >= values[k];
    return left;
}

void DecisionTreeClassification::find_best_threshold(const std::vector<double>& X, std::size_t n,
                                                     std::size_t m, const std::vector<double>& y,
                                                     const std::vector<int>& indices, int f, int K,
                                                     double& threshold, double& impurity,
                                                     std::vector<int>& left,
                                                     std::vector<int>& right) const {
    if (f < 0 || static_cast<std::size_t>(f) >= m) {
        throw std::invalid_argument("find_best_threshold: feature index out of range");
    }
    const int count = static_cast<int>(indices.size());
    std::vector<double> values(indices.size());
    std::vector<int> classes(indices.size());
    const FeatureRange range = gather_feature(X, n, f, indices.data(), count, values.data());
    for (int k = 0; k < count; ++k) classes[k] = class_index(y[indices[k]]);
    SplitSearchWorkspace workspace;
    const ThresholdChoice choice = search_threshold(values.data(), classes.data(), count, range, K,
                                                    max_bins, criterion, workspace);
    threshold = choice.threshold;
    impurity = choice.impurity;
    left.clear();
    right.clear();
    if (choice.bin < 0) {
        left = indices;
        return;
    }
    // The sides come from the values, not the bins: samples in the upper half
    // of the chosen bin go right although the candidate counted them left.
    for (int k = 0; k < count; ++k) {
        (choice.threshold >= values[k] ? left : right).push_back(indices[k]);
    }
}
