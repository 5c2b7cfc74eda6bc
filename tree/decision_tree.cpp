#include "tree/decision_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "tree/class_labels.h"
#include "tree/split_search.h"

namespace {

constexpr const char* unknown_criterion_message = "Unknown criterion";
// The draw site of a seeded tree's feature subsets (see RandomSource).
constexpr std::uint32_t feature_subset_draws = 0;
constexpr const char* not_fitted_message =
    "DecisionTreeClassification is not fitted: call fit first";

// Sample counts are compared on 64 bits with the parameter sign-extended and
// taken as unsigned, so a negative parameter exceeds every count.
bool below(std::int64_t count, std::int32_t parameter) {
    return static_cast<std::uint64_t>(count) <
           static_cast<std::uint64_t>(static_cast<std::int64_t>(parameter));
}

}  // namespace

void check_tree_fit_input(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
                          std::size_t m, int max_bins) {
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        m > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("fit: too many samples or features for 32-bit indices");
    }
    if (X.size() < n * m || y.size() < n) {
        throw std::invalid_argument("fit: X must hold n * m values and y n values");
    }
    if (max_bins < 1) throw std::invalid_argument("max_bins must be at least 1");
    // A non-finite value has no histogram bin.
    for (std::size_t k = 0; k < n * m; ++k) {
        if (!std::isfinite(X[k])) {
            throw std::invalid_argument("fit: X must not contain NaN or infinite values");
        }
    }
}

// One fit's working set. The node's samples are a range of `samples`, which
// is partitioned in place (stably) as the tree grows, with the class of each
// sample alongside so no node gathers labels again.
struct DecisionTreeClassification::GrowthState {
    int class_count = 1;
    std::vector<int> samples;
    std::vector<int> classes;
    std::vector<int> spare_samples;
    std::vector<int> spare_classes;
    std::vector<double> values;
    std::vector<double> best_values;
    std::vector<int> class_counts;
    std::vector<int> features;
    SplitSearchWorkspace workspace;
    // Opened at the first node that draws a feature subset. Every node still
    // seeds its own fresh engine with a fresh value from the device; opening
    // the device once per fit instead of once per node only saves its set-up
    // (which probes the processor), not any randomness.
    std::unique_ptr<std::random_device> device;
    // In place of the device when the tree is seeded: restarted at every fit,
    // it hands each node its engine's seed in the (fixed) order of growth.
    std::unique_ptr<std::mt19937> seeded_node_seeds;

    std::uint32_t next_node_seed() {
        if (seeded_node_seeds) return static_cast<std::uint32_t>((*seeded_node_seeds)());
        if (!device) device = std::make_unique<std::random_device>("default");
        return (*device)();
    }
};

// A node still to be built: its range of samples, its depth and the parent
// link to fill in.
struct DecisionTreeClassification::NodeTask {
    int begin;
    int end;
    int depth;
    int parent;
    bool is_right;
};

DecisionTreeClassification::DecisionTreeClassification(int max_depth, int min_samples_split,
                                                       int max_bins, Criterion criterion,
                                                       SplitAlgorithm split_algorithm,
                                                       int min_samples_leaf, int max_leaf_nodes,
                                                       double min_impurity_decrease,
                                                       int max_features)
    : max_depth(max_depth),
      min_samples_split(min_samples_split),
      max_bins(max_bins),
      criterion(criterion),
      split_algorithm(split_algorithm),
      min_samples_leaf(min_samples_leaf),
      max_leaf_nodes(max_leaf_nodes),
      min_impurity_decrease(min_impurity_decrease),
      max_features(max_features) {}

void DecisionTreeClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                                     std::size_t n, std::size_t m) {
    check_tree_fit_input(X, y, n, m, max_bins);
    std::vector<int> samples(n);
    std::iota(samples.begin(), samples.end(), 0);
    fit_samples(X, n, m, class_indices(y, n), std::move(samples));
}

void DecisionTreeClassification::fit_samples(const std::vector<double>& X, std::size_t n,
                                             std::size_t m, const std::vector<int>& classes,
                                             std::vector<int> samples) {
    fitted = false;
    n_features = static_cast<std::int32_t>(m);
    leaf_count = 0;
    nodes.clear();
    class_count = ::class_count(classes, samples);

    GrowthState state;
    if (random_source.seeded()) {
        state.seeded_node_seeds =
            std::make_unique<std::mt19937>(random_source.engine(feature_subset_draws));
    }
    state.class_count = class_count;
    const std::size_t count = samples.size();
    state.classes.resize(count);
    for (std::size_t k = 0; k < count; ++k) state.classes[k] = classes[samples[k]];
    state.samples = std::move(samples);
    state.spare_samples.resize(count);
    state.spare_classes.resize(count);
    state.values.resize(count);
    state.best_values.resize(count);
    state.class_counts.resize(static_cast<std::size_t>(class_count));

    // Depth-first with an explicit stack rather than recursion, so a deep tree
    // cannot overflow the call stack; the left child is taken first, which
    // numbers the nodes in pre-order as recursion would.
    std::vector<NodeTask> pending{{0, static_cast<int>(count), 0, -1, false}};
    while (!pending.empty()) {
        const NodeTask task = pending.back();
        pending.pop_back();
        build_node(X, n, m, task, state, pending);
    }
    nodes.shrink_to_fit();
    fitted = true;
}

void DecisionTreeClassification::candidate_features(std::size_t m, GrowthState& state) const {
    std::vector<int>& features = state.features;
    features.resize(m);
    std::iota(features.begin(), features.end(), 0);
    if (max_features > 0 && static_cast<std::size_t>(max_features) < m) {
        std::mt19937 engine(state.next_node_seed());
        std::shuffle(features.begin(), features.end(), engine);
        features.resize(static_cast<std::size_t>(max_features));
    }
}

bool DecisionTreeClassification::decrease_accepted(double node_impurity, double split_impurity,
                                                   int count, std::size_t total) const {
    if (!rules.weighted_impurity_decrease) {
        return node_impurity - split_impurity >= min_impurity_decrease;
    }
    // Entropy is measured in nats here and in bits where the weighted rule
    // comes from.
    const double unit = criterion == Entropy ? 1.0 / std::log(2.0) : 1.0;
    const double weighted = static_cast<double>(count) / static_cast<double>(total) *
                            (node_impurity - split_impurity) * unit;
    return !(weighted + std::numeric_limits<double>::epsilon() < min_impurity_decrease);
}

void DecisionTreeClassification::build_node(const std::vector<double>& X, std::size_t n,
                                            std::size_t m, const NodeTask& task, GrowthState& state,
                                            std::vector<NodeTask>& pending) {
    if (nodes.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("tree has more nodes than 32-bit indices can address");
    }
    const int t = static_cast<int>(nodes.size());
    nodes.emplace_back();
    if (task.parent >= 0) {
        TreeNode& parent = nodes[static_cast<std::size_t>(task.parent)];
        (task.is_right ? parent.right : parent.left) = t;
    }
    TreeNode& node = nodes.back();
    const int count = task.end - task.begin;
    const int K = state.class_count;
    node.n_samples = count;

    int* class_counts = state.class_counts.data();
    std::fill(class_counts, class_counts + K, 0);
    for (int k = task.begin; k < task.end; ++k) {
        const int c = state.classes[static_cast<std::size_t>(k)];
        if (c >= 0 && c < K) ++class_counts[c];
    }
    node.impurity = impurity_of([class_counts](int c) { return class_counts[c]; }, K, count,
                                criterion, unknown_criterion_message);

    const auto make_leaf = [&]() {
        node.is_leaf = true;
        // Only a strictly larger count takes over, so ties go to the lowest class.
        int majority = 0;
        for (int c = 1; c < K; ++c) {
            if (class_counts[c] > class_counts[majority]) majority = c;
        }
        node.predicted_class = majority;
        // An empty leaf (possible with min_samples_leaf 0) predicts no class
        // at all rather than 0 * (1 / 0).
        node.class_distribution.assign(static_cast<std::size_t>(K), 0.0);
        if (count > 0) {
            const double inverse = 1.0 / static_cast<double>(count);
            for (int c = 0; c < K; ++c) node.class_distribution[c] = class_counts[c] * inverse;
        }
    };

    const bool pure = rules.pure_nodes_are_leaves &&
                      std::any_of(class_counts, class_counts + K,
                                  [count](int c_count) { return c_count == count; });
    if (task.depth >= max_depth || below(count, min_samples_split) ||
        below(count, min_samples_leaf) || pure) {
        make_leaf();
        ++leaf_count;
        return;
    }
    // Once the limit is reached every later node is a leaf, uncounted: the
    // limit acts depth-first, not best-first.
    if (leaf_count >= max_leaf_nodes) {
        make_leaf();
        return;
    }
    candidate_features(m, state);
    if (state.features.empty()) {
        make_leaf();
        ++leaf_count;
        return;
    }

    const int* samples = state.samples.data() + task.begin;
    const int* classes = state.classes.data() + task.begin;
    double best_impurity = std::numeric_limits<double>::max();
    int best_feature = -1;
    double best_threshold = 0.0;
    int best_left = 0;
    bool best_is_fallback = false;
    for (const int f : state.features) {
        double* values = state.values.data();
        const FeatureRange range = gather_feature(X, n, f, samples, count, values);
        const ThresholdChoice choice = search_threshold(values, classes, count, range, K, max_bins,
                                                        criterion, state.workspace);
        // Only a strictly smaller impurity replaces the best, so among equal
        // impurities the feature listed first wins.
        if (!(choice.impurity < best_impurity)) continue;
        if (!decrease_accepted(node.impurity, choice.impurity, count, state.samples.size())) {
            continue;
        }
        // The fallbacks keep every sample on the left; a real candidate's sides
        // come from the values.
        const bool fallback = choice.bin < 0;
        const int left = fallback ? count : count_left(values, count, choice.threshold);
        if (below(left, min_samples_leaf) || below(count - left, min_samples_leaf)) continue;
        best_impurity = choice.impurity;
        best_feature = f;
        best_threshold = choice.threshold;
        best_left = left;
        best_is_fallback = fallback;
        std::swap(state.values, state.best_values);
    }
    if (best_feature < 0) {
        make_leaf();
        ++leaf_count;
        return;
    }

    node.is_leaf = false;
    node.feature_index = best_feature;
    node.threshold = best_threshold;
    if (!best_is_fallback) {
        // Stable partition: the left side keeps its order in place, the right
        // side goes through the spare buffers.
        const double* values = state.best_values.data();
        int* range_samples = state.samples.data() + task.begin;
        int* range_classes = state.classes.data() + task.begin;
        int kept = 0;
        int moved = 0;
        int* spare_samples = state.spare_samples.data();
        int* spare_classes = state.spare_classes.data();
        // Both destinations are written and only one cursor advances: the
        // side is unpredictable, so a branch on it would cost more. Writing at
        // kept <= k never overwrites a sample not yet read.
        for (int k = 0; k < count; ++k) {
            const int sample = range_samples[k];
            const int sample_class = range_classes[k];
            const bool goes_left = best_threshold >= values[k];
            range_samples[kept] = sample;
            range_classes[kept] = sample_class;
            spare_samples[moved] = sample;
            spare_classes[moved] = sample_class;
            kept += goes_left;
            moved += !goes_left;
        }
        std::copy(state.spare_samples.begin(), state.spare_samples.begin() + moved,
                  range_samples + kept);
        std::copy(state.spare_classes.begin(), state.spare_classes.begin() + moved,
                  range_classes + kept);
        best_left = kept;
    }
    const int middle = task.begin + best_left;
    pending.push_back({middle, task.end, task.depth + 1, t, true});
    pending.push_back({task.begin, middle, task.depth + 1, t, false});
}

void DecisionTreeClassification::check_predict_input(const std::vector<double>& X, std::size_t n,
                                                     std::size_t m, const char* operation) const {
    if (!fitted) throw std::runtime_error(not_fitted_message);
    if (X.size() < n * m) {
        throw std::invalid_argument(std::string(operation) + ": X must hold n * m values");
    }
    if (m < static_cast<std::size_t>(n_features)) {
        throw std::invalid_argument(std::string(operation) + ": X has " + std::to_string(m) +
                                    " features, but the model was fitted with " +
                                    std::to_string(n_features));
    }
}

void DecisionTreeClassification::descend_rows(const double* rows, std::size_t m, std::size_t count,
                                              const TreeNode** leaves) const {
    constexpr std::size_t group = 8;
    const TreeNode* root = &nodes[0];
    std::size_t first = 0;
    for (; first + group <= count; first += group) {
        const TreeNode* current[group];
        for (std::size_t g = 0; g < group; ++g) current[g] = root;
        bool descending = true;
        while (descending) {
            descending = false;
            for (std::size_t g = 0; g < group; ++g) {
                const TreeNode* node = current[g];
                if (node->is_leaf) continue;
                const double* row = rows + (first + g) * m;
                current[g] = &nodes[child(*node, row[node->feature_index])];
                descending = true;
            }
        }
        for (std::size_t g = 0; g < group; ++g) leaves[first + g] = current[g];
    }
    for (; first < count; ++first) leaves[first] = &descend_row(rows + first * m);
}

std::vector<double> DecisionTreeClassification::predict(const std::vector<double>& X, std::size_t n,
                                                        std::size_t m) {
    check_predict_input(X, n, m, "predict");
    std::vector<double> predictions(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        predictions[i] = static_cast<double>(descend(X.data(), n, i).predicted_class);
    }
    return predictions;
}

std::vector<double> DecisionTreeClassification::predict_proba(const std::vector<double>& X,
                                                              std::size_t n, std::size_t m) {
    check_predict_input(X, n, m, "predict_proba");
    const std::size_t K = static_cast<std::size_t>(class_count);
    std::vector<double> probabilities(n * K);
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<double>& distribution = descend(X.data(), n, i).class_distribution;
        std::copy(distribution.begin(), distribution.end(), probabilities.begin() + i * K);
    }
    return probabilities;
}

std::vector<double> DecisionTreeClassification::feature_importances() const {
    if (!fitted) throw std::runtime_error(not_fitted_message);
    std::vector<double> importances(static_cast<std::size_t>(n_features), 0.0);
    // The node vector is already in pre-order.
    for (const TreeNode& node : nodes) {
        if (node.is_leaf || node.n_samples == 0) continue;
        const TreeNode& left = nodes[static_cast<std::size_t>(node.left)];
        const TreeNode& right = nodes[static_cast<std::size_t>(node.right)];
        // An empty child holds nothing; its impurity may be 0 * (1 / 0).
        const double left_term = left.n_samples > 0 ? left.n_samples * left.impurity : 0.0;
        const double right_term = right.n_samples > 0 ? right.n_samples * right.impurity : 0.0;
        const double N = static_cast<double>(node.n_samples);
        double& importance = importances[static_cast<std::size_t>(node.feature_index)];
        importance = std::fma(node.impurity - (left_term + right_term) / N, N, importance);
    }
    double sum = 0.0;
    for (const double importance : importances) sum += importance;
    if (sum > 0.0) {
        const double inverse = 1.0 / sum;
        for (double& importance : importances) importance *= inverse;
    }
    return importances;
}

double DecisionTreeClassification::calculate_impurity(const std::vector<double>& y,
                                                      const std::vector<int>& indices) const {
    const std::vector<int> classes = class_indices(y, y.size());
    const int K = ::class_count(classes);
    std::vector<int> counts(static_cast<std::size_t>(K), 0);
    for (const int i : indices) {
        const int c = classes[static_cast<std::size_t>(i)];
        if (c >= 0 && c < K) ++counts[static_cast<std::size_t>(c)];
    }
    return impurity_of([&counts](int c) { return counts[static_cast<std::size_t>(c)]; }, K,
                       static_cast<int>(indices.size()), criterion, unknown_criterion_message);
}
