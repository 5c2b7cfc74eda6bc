#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/state_io.h"
#include "tree/decision_tree.h"

namespace {

constexpr const char* class_name = "DecisionTreeClassification";
constexpr std::uint32_t format_version = 1;
// The fewest bytes a saved node takes (an empty class distribution).
constexpr std::size_t smallest_node_bytes = 4 + 8 + 4 + 4 + 1 + 4 + 8 + 4 + 8;

void write_node(StateWriter& writer, const TreeNode& node) {
    writer.write_i32(node.feature_index);
    writer.write_double(node.threshold);
    writer.write_i32(node.left);
    writer.write_i32(node.right);
    writer.write_bool(node.is_leaf);
    writer.write_i32(node.predicted_class);
    writer.write_doubles(node.class_distribution);
    writer.write_i32(node.n_samples);
    writer.write_double(node.impurity);
}

TreeNode read_node(StateReader& reader) {
    TreeNode node;
    node.feature_index = reader.read_i32();
    node.threshold = reader.read_double();
    node.left = reader.read_i32();
    node.right = reader.read_i32();
    node.is_leaf = reader.read_bool();
    node.predicted_class = reader.read_i32();
    node.class_distribution = reader.read_doubles();
    node.n_samples = reader.read_i32();
    node.impurity = reader.read_double();
    return node;
}

// Prediction descends by child index and reads the feature of every split
// and the class distribution of the leaf it reaches. A fitted tree is kept in
// pre-order (a node, its left subtree, then its right subtree); walking it in
// that order and finding every node exactly where the walk expects it proves
// the links form one tree over all the nodes, so every descent ends at a leaf.
void check_fitted_tree(const StateReader& reader, const std::vector<TreeNode>& nodes,
                       std::int32_t n_features, std::int32_t class_count, std::int32_t leaf_count) {
    if (nodes.empty()) reader.fail("a fitted tree has no nodes");
    if (n_features < 0) reader.fail("the feature count is negative");
    if (class_count < 1) reader.fail("a fitted tree needs at least one class");
    if (leaf_count < 0 || static_cast<std::size_t>(leaf_count) > nodes.size()) {
        reader.fail("the leaf count does not fit the nodes");
    }
    const std::size_t K = static_cast<std::size_t>(class_count);
    const std::int64_t count = static_cast<std::int64_t>(nodes.size());
    std::vector<std::int32_t> pending{0};
    std::int64_t expected = 0;
    while (!pending.empty()) {
        const std::int32_t t = pending.back();
        pending.pop_back();
        if (t != expected) reader.fail("the node links do not form a tree");
        ++expected;
        const TreeNode& node = nodes[static_cast<std::size_t>(t)];
        const std::string at = " (node " + std::to_string(t) + ")";
        if (node.n_samples < 0) reader.fail("a node has a negative sample count" + at);
        if (node.is_leaf) {
            if (node.class_distribution.size() != K) {
                reader.fail("a leaf's class distribution does not match the class count" + at);
            }
            if (node.predicted_class < 0 || node.predicted_class >= class_count) {
                reader.fail("a leaf predicts a class out of range" + at);
            }
            continue;
        }
        if (!node.class_distribution.empty()) reader.fail("a split node has a distribution" + at);
        if (node.feature_index < 0 || node.feature_index >= n_features) {
            reader.fail("a split reads a feature out of range" + at);
        }
        if (node.left <= t || node.left >= count || node.right <= t || node.right >= count) {
            reader.fail("a child index is out of range" + at);
        }
        pending.push_back(node.right);
        pending.push_back(node.left);
    }
    if (expected != count) reader.fail("some nodes are not part of the tree");
}

}  // namespace

// Fields: max_depth, min_samples_split, max_bins, criterion, split_algorithm,
// min_samples_leaf, max_leaf_nodes (i32), min_impurity_decrease (double),
// max_features (i32); fitted (bool), n_features, class_count, leaf_count
// (i32); the node count (u64) and the nodes in pre-order, each feature_index
// (i32), threshold (double), left, right (i32), is_leaf (bool),
// predicted_class (i32), class_distribution (doubles), n_samples (i32),
// impurity (double). An unfitted tree saves no nodes: what a failed fit
// leaves behind is never read.
std::string save_state(const DecisionTreeClassification& estimator) {
    StateWriter writer(class_name, format_version);
    writer.write_i32(estimator.max_depth);
    writer.write_i32(estimator.min_samples_split);
    writer.write_i32(estimator.max_bins);
    writer.write_i32(estimator.criterion);
    writer.write_i32(estimator.split_algorithm);
    writer.write_i32(estimator.min_samples_leaf);
    writer.write_i32(estimator.max_leaf_nodes);
    writer.write_double(estimator.min_impurity_decrease);
    writer.write_i32(estimator.max_features);
    writer.write_bool(estimator.fitted);
    writer.write_i32(estimator.n_features);
    writer.write_i32(estimator.class_count);
    writer.write_i32(estimator.leaf_count);
    if (estimator.fitted) {
        writer.write_u64(estimator.nodes.size());
        for (const TreeNode& node : estimator.nodes) write_node(writer, node);
    } else {
        writer.write_u64(0);
    }
    return writer.finish();
}

void load_state(DecisionTreeClassification& estimator, std::string_view state) {
    StateReader reader(state, class_name, format_version);
    // The constructor checks nothing; fit checks max_bins and the criterion.
    const std::int32_t max_depth = reader.read_i32();
    const std::int32_t min_samples_split = reader.read_i32();
    const std::int32_t max_bins = reader.read_i32();
    const auto criterion = static_cast<Criterion>(reader.read_i32());
    const auto split_algorithm = static_cast<SplitAlgorithm>(reader.read_i32());
    const std::int32_t min_samples_leaf = reader.read_i32();
    const std::int32_t max_leaf_nodes = reader.read_i32();
    const double min_impurity_decrease = reader.read_double();
    const std::int32_t max_features = reader.read_i32();
    const bool fitted = reader.read_bool();
    const std::int32_t n_features = reader.read_i32();
    const std::int32_t class_count = reader.read_i32();
    const std::int32_t leaf_count = reader.read_i32();
    const std::size_t node_count = reader.read_count(smallest_node_bytes, "the nodes");
    if (node_count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        reader.fail("too many nodes");
    }
    if (!fitted && node_count != 0) reader.fail("an unfitted tree has nodes");
    std::vector<TreeNode> nodes;
    nodes.reserve(node_count);
    for (std::size_t t = 0; t < node_count; ++t) nodes.push_back(read_node(reader));
    reader.finish();
    if (fitted) check_fitted_tree(reader, nodes, n_features, class_count, leaf_count);

    estimator.max_depth = max_depth;
    estimator.min_samples_split = min_samples_split;
    estimator.max_bins = max_bins;
    estimator.criterion = criterion;
    estimator.split_algorithm = split_algorithm;
    estimator.min_samples_leaf = min_samples_leaf;
    estimator.max_leaf_nodes = max_leaf_nodes;
    estimator.min_impurity_decrease = min_impurity_decrease;
    estimator.max_features = max_features;
    estimator.fitted = fitted;
    estimator.n_features = n_features;
    estimator.class_count = class_count;
    estimator.leaf_count = leaf_count;
    estimator.nodes = std::move(nodes);
}
