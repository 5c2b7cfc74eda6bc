#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/state_io.h"
#include "tree/random_forest.h"

namespace {
constexpr const char* class_name = "RandomForestClassification";
constexpr std::uint32_t format_version = 1;
}  // namespace

// Fields: n_trees, max_depth, min_samples_leaf, min_samples_split (i32),
// min_impurity_decrease (double), max_leaf_nodes, max_bins, max_features,
// tree_mode, tree_split_mode, n_jobs, random_seed (i32); initialized, fitted
// (bools), n_features, class_count (i32); the forest's engine (so a refit
// draws what the saved forest would have drawn); the tree count (u64) and
// each tree as a nested DecisionTreeClassification state. An unfitted forest
// saves no trees: what a failed fit leaves behind is never read.
std::string save_state(const RandomForestClassification& estimator) {
    StateWriter writer(class_name, format_version);
    writer.write_i32(estimator.n_trees);
    writer.write_i32(estimator.max_depth);
    writer.write_i32(estimator.min_samples_leaf);
    writer.write_i32(estimator.min_samples_split);
    writer.write_double(estimator.min_impurity_decrease);
    writer.write_i32(estimator.max_leaf_nodes);
    writer.write_i32(estimator.max_bins);
    writer.write_i32(estimator.max_features);
    writer.write_i32(estimator.tree_mode);
    writer.write_i32(estimator.tree_split_mode);
    writer.write_i32(estimator.n_jobs);
    writer.write_i32(estimator.random_seed);
    writer.write_bool(estimator.initialized);
    writer.write_bool(estimator.fitted);
    writer.write_i32(estimator.n_features);
    writer.write_i32(estimator.class_count);
    writer.write_engine(estimator.rng);
    if (estimator.fitted) {
        writer.write_u64(estimator.trees.size());
        for (const DecisionTreeClassification* tree : estimator.trees) {
            writer.write_string(save_state(*tree));
        }
    } else {
        writer.write_u64(0);
    }
    return writer.finish();
}

void load_state(RandomForestClassification& estimator, std::string_view state) {
    StateReader reader(state, class_name, format_version);
    // The constructor checks nothing; fit and predict check what they use.
    const std::int32_t n_trees = reader.read_i32();
    const std::int32_t max_depth = reader.read_i32();
    const std::int32_t min_samples_leaf = reader.read_i32();
    const std::int32_t min_samples_split = reader.read_i32();
    const double min_impurity_decrease = reader.read_double();
    const std::int32_t max_leaf_nodes = reader.read_i32();
    const std::int32_t max_bins = reader.read_i32();
    const std::int32_t max_features = reader.read_i32();
    const auto tree_mode = static_cast<Criterion>(reader.read_i32());
    const auto tree_split_mode = static_cast<SplitAlgorithm>(reader.read_i32());
    const std::int32_t n_jobs = reader.read_i32();
    const std::int32_t random_seed = reader.read_i32();
    const bool initialized = reader.read_bool();
    const bool fitted = reader.read_bool();
    const std::int32_t n_features = reader.read_i32();
    const std::int32_t class_count = reader.read_i32();
    const std::mt19937 rng = reader.read_engine();
    // Every nested state starts with its 8-byte length.
    const std::size_t tree_count = reader.read_count(8, "the trees");
    if (!fitted && tree_count != 0) reader.fail("an unfitted forest has trees");
    if (fitted) {
        // Predictions average over n_trees and read every tree with the
        // forest's feature count, into rows of the forest's class count.
        if (n_trees < 0 || tree_count != static_cast<std::size_t>(n_trees)) {
            reader.fail("the number of trees does not match n_trees");
        }
        if (n_features < 0) reader.fail("the feature count is negative");
        if (class_count < 1) reader.fail("a fitted forest needs at least one class");
    }
    std::vector<std::unique_ptr<DecisionTreeClassification>> loaded;
    loaded.reserve(tree_count);
    for (std::size_t t = 0; t < tree_count; ++t) {
        const std::string tree_state = reader.read_string();
        auto tree = std::make_unique<DecisionTreeClassification>(
            max_depth, min_samples_split, max_bins, tree_mode, tree_split_mode, min_samples_leaf,
            max_leaf_nodes, min_impurity_decrease, max_features);
        try {
            load_state(*tree, tree_state);
        } catch (const std::invalid_argument& error) {
            reader.fail("tree " + std::to_string(t) + ": " + error.what());
        }
        if (!tree->is_fitted() || tree->get_n_features() != n_features ||
            tree->get_class_count() > class_count) {
            reader.fail("tree " + std::to_string(t) + " does not fit the forest");
        }
        loaded.push_back(std::move(tree));
    }
    reader.finish();

    // The only allocation of the swap happens before anything changes.
    std::vector<DecisionTreeClassification*> trees(tree_count, nullptr);
    for (std::size_t t = 0; t < tree_count; ++t) trees[t] = loaded[t].release();
    estimator.n_trees = n_trees;
    estimator.max_depth = max_depth;
    estimator.min_samples_leaf = min_samples_leaf;
    estimator.min_samples_split = min_samples_split;
    estimator.min_impurity_decrease = min_impurity_decrease;
    estimator.max_leaf_nodes = max_leaf_nodes;
    estimator.max_bins = max_bins;
    estimator.max_features = max_features;
    estimator.tree_mode = tree_mode;
    estimator.tree_split_mode = tree_split_mode;
    estimator.n_jobs = n_jobs;
    estimator.random_seed = random_seed;
    estimator.initialized = initialized;
    estimator.fitted = fitted;
    estimator.n_features = n_features;
    estimator.class_count = class_count;
    estimator.rng = rng;
    estimator.trees.swap(trees);
    // The previous trees, now owned by nobody else.
    for (DecisionTreeClassification* tree : trees) delete tree;
}

void restore_after_failed_update(RandomForestClassification& estimator, std::string_view state) {
    const bool initialized = estimator.initialized;
    load_state(estimator, state);
    estimator.initialized = initialized;
}
