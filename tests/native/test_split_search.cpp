/*
 * Checks the histogram threshold search on inputs small enough to work out by hand. All cases but
 * the last go through a helper that presents one feature to a tree's find_best_threshold and
 * collects the threshold, the impurity and both index lists. A winning candidate b is expected at
 * its bin centre, lo + (b + 0.5) * (hi - lo) / max_bins. The last case calls search_threshold
 * directly, preparing the class indices and the range itself, and requires its two bin scans to
 * agree exactly.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/native/check.h"
#include "tree/decision_tree.h"
#include "tree/split_search.h"

namespace {

struct Split {
    double threshold = 0.0;
    // An impurity is not negative, so a search that left this output unwritten would fail the
    // impurity checks.
    double impurity = -1.0;
    std::vector<int> left;
    std::vector<int> right;
};

// One feature, one node holding every sample.
Split split_one_feature(const std::vector<double>& values, const std::vector<double>& y,
                        int max_bins, Criterion criterion = Gini, int K = 2) {
    const DecisionTreeClassification tree(5, 2, max_bins, criterion);
    // Identity indices let the returned sides be read as positions in values.
    std::vector<int> indices(values.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<int>(i);
    Split split;
    tree.find_best_threshold(values, values.size(), 1, y, indices, 0, K, split.threshold,
                             split.impurity, split.left, split.right);
    return split;
}

}  // namespace

NATIVE_TEST(split_search_four_bins_splits_at_second_bin_centre) {
    const Split split = split_one_feature({1, 2, 3, 4}, {0, 0, 1, 1}, 4);
    // The width is 3 / 4 = 0.75 and each value has its own bin. Candidate 1 separates the classes,
    // so the threshold is 1 + 1.5 * 0.75 = 2.125.
    CHECK_NEAR(split.threshold, 2.125, 1e-15);
    CHECK_NEAR(split.impurity, 0.0, 1e-15);
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
    // two macro arguments.
    CHECK((split.left == std::vector<int>{0, 1}));
    CHECK((split.right == std::vector<int>{2, 3}));
}

NATIVE_TEST(split_search_sides_come_from_values_not_bins) {
    // Two bins: value 2 is counted left in bin 0 but lies above its centre.
    const Split split = split_one_feature({1, 2, 3, 4}, {0, 0, 1, 1}, 2);
    // The width is 1.5, so bin 0 runs from 1 to 2.5 and its centre is 1 + 0.5 * 1.5 = 1.75. The
    // impurity is scored from the bins and is therefore 0, although the sides returned below are
    // mixed.
    CHECK_NEAR(split.threshold, 1.75, 1e-15);
    CHECK_NEAR(split.impurity, 0.0, 1e-15);
    CHECK((split.left == std::vector<int>{0}));
    CHECK((split.right == std::vector<int>{1, 2, 3}));
}

NATIVE_TEST(split_search_fallbacks_keep_everything_left) {
    const Split one_bin = split_one_feature({1, 2, 3, 4}, {0, 0, 1, 1}, 1);
    // One bin offers no boundary to split at. The threshold is the midpoint (1 + 4) / 2, and the
    // impurity is reported as 0, not as the node's own Gini of 0.5.
    CHECK_NEAR(one_bin.threshold, 2.5, 1e-15);
    CHECK(one_bin.impurity == 0.0);
    CHECK((one_bin.left == std::vector<int>{0, 1, 2, 3}));
    CHECK(one_bin.right.empty());

    const Split constant = split_one_feature({7, 7, 7}, {0, 1, 0}, 8);
    // The range has zero width, so the constant itself becomes the threshold.
    CHECK(constant.threshold == 7.0);
    CHECK(constant.impurity == 0.0);
    CHECK((constant.left == std::vector<int>{0, 1, 2}));
    CHECK(constant.right.empty());

    // Every counted sample lies in the last bin, so no candidate has any on
    // the left.
    const Split one_occupied = split_one_feature({1, 3.9, 4, 2}, {-1, 0, 1, -1}, 2);
    // The midpoint of 1 and 4. Samples 1 and 2 lie above it yet must stay left, which
    // distinguishes the fallback from a real split at 2.5.
    CHECK_NEAR(one_occupied.threshold, 2.5, 1e-15);
    CHECK((one_occupied.left == std::vector<int>{0, 1, 2, 3}));
}

NATIVE_TEST(split_search_negative_labels_count_in_node_size) {
    // Candidate 1 has both counted samples on the left, yet n_right = 2 from
    // the uncounted samples: left Gini 0, right Gini 1 -> 0.5, better than
    // candidate 0 with 2/3.
    const Split split = split_one_feature({1, 2, 3, 4}, {0, 0, -1, -1}, 4);
    // Candidate 0 leaves one counted sample among three on the right: Gini 1 - 1/9 = 8/9, weighted
    // 3/4 * 8/9 = 2/3.
    CHECK_NEAR(split.threshold, 2.125, 1e-15);
    CHECK_NEAR(split.impurity, 0.5, 1e-15);
    CHECK((split.left == std::vector<int>{0, 1}));
}

NATIVE_TEST(split_search_equal_candidates_go_to_lowest_bin) {
    // Candidates 0 and 2 both give 1/3.
    const Split split = split_one_feature({1, 2, 3, 4}, {0, 1, 1, 0}, 4);
    // Candidate 0 puts {1, 1, 0} on the right, giving 3/4 * 4/9 = 1/3; candidate 1 is worse at
    // 1/2.
    CHECK_NEAR(split.threshold, 1.375, 1e-15);
    CHECK_NEAR(split.impurity, 1.0 / 3.0, 1e-15);
}

NATIVE_TEST(split_search_many_bins_tie_goes_to_lowest_bin_every_time) {
    // Every empty bin between the two occupied ones is an equal candidate;
    // enough bins for the candidates to be scanned in parallel.
    const int max_bins = 200000;
    const double width = 10.0 / max_bins;
    // Repeated because a tie settled by thread timing could pass a single run.
    for (int run = 0; run < 5; ++run) {
        const Split split = split_one_feature({0, 10, 0, 10}, {0, 1, 0, 1}, max_bins);
        CHECK(split.threshold == std::fma(0.5, width, 0.0));
        CHECK((split.left == std::vector<int>{0, 2}));
    }
}

NATIVE_TEST(split_search_criteria_weigh_children) {
    // Candidate 0: left {0}, right {0, 1, 1}; candidate 1: {0, 0} | {1, 1}.
    const Split entropy = split_one_feature({1, 2, 3, 4}, {0, 0, 1, 1}, 4, Entropy);
    // Candidate 0 has a mixed right side and so a positive entropy, while candidate 1 is pure on
    // both sides.
    CHECK_NEAR(entropy.threshold, 2.125, 1e-15);
    const Split logloss = split_one_feature({1, 2, 3, 5}, {0, 1, 1, 1}, 4, Logloss);
    // Bins of width 1: 1 -> 0, 2 -> 1, 3 -> 2, 5 -> 3; candidate 0 is pure on
    // both sides.
    CHECK_NEAR(logloss.threshold, 1.5, 1e-15);
    CHECK_NEAR(logloss.impurity, 0.0, 1e-15);
}

NATIVE_TEST(split_search_rejects_bad_arguments) {
    CHECK_THROWS(split_one_feature({1, 2}, {0, 1}, 0), std::invalid_argument);
    CHECK_THROWS(split_one_feature({1, 2}, {0, 1}, 4, static_cast<Criterion>(7)),
                 std::runtime_error);
    // The exact text matters: growing a node reports a plain "Unknown criterion" instead.
    try {
        split_one_feature({1, 2}, {0, 1}, 4, static_cast<Criterion>(7));
    } catch (const std::runtime_error& error) {
        CHECK(std::string(error.what()) == "Unknown criterion in impurity calculation");
    }
}

NATIVE_TEST(split_search_dense_and_occupied_bin_scans_agree) {
    std::mt19937 engine(3);
    std::uniform_int_distribution<int> label(-1, 4);
    std::uniform_int_distribution<int> coarse(0, 12);
    std::normal_distribution<double> normal;
    // Shared by all trials, so anything left over from a search of another size would show up as a
    // disagreement.
    SplitSearchWorkspace workspace;
    for (int trial = 0; trial < 400; ++trial) {
        const int count = 1 + trial % 60;
        std::vector<double> values(static_cast<std::size_t>(count));
        std::vector<int> classes(static_cast<std::size_t>(count));
        for (int k = 0; k < count; ++k) {
            // Coarse values make equal values and empty bins common.
            values[k] = trial % 2 ? coarse(engine) : normal(engine);
            classes[k] = label(engine);
        }
        // count is at least 1, so values[0] exists.
        FeatureRange range{values[0], values[0]};
        for (const double x : values) {
            range.lo = std::min(range.lo, x);
            range.hi = std::max(range.hi, x);
        }
        // Counts repeat every 60 trials and bin numbers every 37, so no pair of the two recurs
        // within 400 trials.
        const int max_bins = 1 + trial % 37;
        const Criterion criterion = static_cast<Criterion>(trial % 3);
        const ThresholdChoice dense =
            search_threshold(values.data(), classes.data(), count, range, 5, max_bins, criterion,
                             workspace, BinScan::dense);
        const ThresholdChoice occupied =
            search_threshold(values.data(), classes.data(), count, range, 5, max_bins, criterion,
                             workspace, BinScan::occupied);
        // Exact equality, doubles included: the choice of scan must not alter even the last bit of
        // a result.
        CHECK(dense.bin == occupied.bin);
        CHECK(dense.threshold == occupied.threshold);
        CHECK(dense.impurity == occupied.impurity);
    }
}
