/*
 * Checks the input of a tree-growing run and holds the growth steps that do not depend on how
 * splits are searched. check_growth_input comes first: it throws std::invalid_argument on bad
 * input and otherwise returns the class layout that a TreeGrowthCore is built on. With bootstrap
 * draws, bootstrap_weights turns a seed into one tree's sample weights, which can then serve as
 * the core's weights. The core keeps the samples of non-zero weight and the per-class sums, and
 * its add_node and make_leaf write the tree as parallel arrays indexed by node id.
 */
#include "tree/growth_common.h"

#include <stdexcept>

#include "core/random_draws.h"

namespace tree_growth {

namespace {

void check_settings(const GrowthSettings& settings, std::size_t n_features) {
    if (settings.max_bins < 2 || settings.max_bins > 65535) {
        throw std::invalid_argument("grow_trees: max_bins must be in [2, 65535]");
    }
    // The sign is tested before the cast, since a negative value would turn into a huge unsigned
    // one.
    if (settings.max_features < 1 || static_cast<std::size_t>(settings.max_features) > n_features) {
        throw std::invalid_argument("grow_trees: max_features must be in [1, n_features]");
    }
    if (settings.min_samples_leaf < 1 || settings.min_samples_split < 2) {
        throw std::invalid_argument(
            "grow_trees: min_samples_leaf must be at least 1 and min_samples_split at least 2");
    }
    // -1 means no limit; any other limit must leave room for the two leaves of a first split.
    if (settings.max_leaf_nodes != -1 && settings.max_leaf_nodes < 2) {
        throw std::invalid_argument("grow_trees: max_leaf_nodes must be -1 or at least 2");
    }
    if (settings.max_depth < -1)
        throw std::invalid_argument("grow_trees: max_depth must be -1 or >= 0");
    // The range is written as a negated condition so that NaN, which fails every comparison, is
    // rejected too.
    if (!(settings.min_weight_fraction_leaf >= 0.0 && settings.min_weight_fraction_leaf <= 0.5)) {
        throw std::invalid_argument("grow_trees: min_weight_fraction_leaf must be in [0, 0.5]");
    }
    if (!(settings.min_impurity_decrease >= 0.0)) {
        throw std::invalid_argument("grow_trees: min_impurity_decrease must be non-negative");
    }
}

}  // namespace

ClassLayout check_growth_input(std::size_t n, std::size_t p, const std::int64_t* y,
                               const std::vector<std::int64_t>& n_classes, const double* weights,
                               std::size_t weight_rows, std::size_t n_trees,
                               const GrowthSettings& settings, const BootstrapDraws& bootstrap) {
    if (n == 0 || p == 0)
        throw std::invalid_argument("grow_trees: X must have samples and features");
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        p > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("grow_trees: too many samples or features");
    }
    check_settings(settings, p);
    // A single row is shared by all trees; otherwise row t belongs to tree t.
    if (weight_rows != 1 && weight_rows != n_trees) {
        throw std::invalid_argument("grow_trees: sample_weight must have one row or one per tree");
    }
    const bool drawn = bootstrap.seeds != nullptr;
    if (drawn && (weight_rows != 1 || bootstrap.n_draws == 0)) {
        throw std::invalid_argument(
            "grow_trees: bootstrap draws need one weight row and at least one draw");
    }
    const std::size_t n_outputs = n_classes.size();
    if (n_outputs == 0) throw std::invalid_argument("grow_trees: y must have at least one output");
    std::size_t max_classes = 0;
    for (std::int64_t classes : n_classes) {
        if (classes < 1 || classes > std::numeric_limits<std::int32_t>::max()) {
            throw std::invalid_argument("grow_trees: n_classes must be positive");
        }
        max_classes = std::max(max_classes, static_cast<std::size_t>(classes));
    }
    // Slot numbers are stored as 32-bit integers, so the whole range of n_outputs * max_classes
    // slots has to fit one.
    if (max_classes * n_outputs >
        static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("grow_trees: too many classes");
    }
    std::vector<std::int32_t> class_slots(n * n_outputs);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n_outputs; ++k) {
            const std::int64_t code = y[i * n_outputs + k];
            if (code < 0 || code >= n_classes[k]) {
                throw std::invalid_argument(
                    "grow_trees: y holds a class code outside [0, n_classes)");
            }
            // Each output owns a block of max_classes slots, so one flat array can hold the sums
            // of all outputs. With n_classes {2, 3}, max_classes is 3 and code 2 of output 1 gets
            // slot 1 * 3 + 2 = 5, while slot 2 stays unused because output 0 has only two classes.
            class_slots[i * n_outputs + k] = static_cast<std::int32_t>(k * max_classes + code);
        }
    }
    for (std::size_t row = 0; row < weight_rows; ++row) {
        bool any_positive = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = weights[row * n + i];
            // The negated comparison catches NaN and negative weights, isfinite catches infinity.
            if (!(w >= 0.0) || !std::isfinite(w)) {
                throw std::invalid_argument(
                    "grow_trees: sample weights must be finite and non-negative");
            }
            any_positive = any_positive || w > 0.0;
        }
        // With bootstrap draws the weights depend on which samples are drawn, so bootstrap_weights
        // makes this check for each tree instead.
        if (!any_positive && !drawn) {
            throw std::invalid_argument("grow_trees: every tree needs a sample of positive weight");
        }
    }
    return {n_outputs, n_classes, max_classes, std::move(class_slots)};
}

// A sample's weight is its base weight times the number of times it was drawn. With n = 3, draws
// 0, 2, 2 and base weights 1, 1, 0.5 the result is 1, 0, 1. The same seed, n and n_draws give the
// same counts.
std::vector<double> bootstrap_weights(const double* base, std::size_t n, std::uint32_t seed,
                                      std::size_t n_draws) {
    std::vector<std::uint32_t> draws(n_draws);
    legacy_randint(seed, static_cast<std::uint32_t>(n), n_draws, draws.data());
    std::vector<double> counts(n, 0.0);
    for (std::uint32_t i : draws) counts[i] += 1.0;
    bool any_positive = false;
    for (std::size_t i = 0; i < n; ++i) {
        counts[i] *= base[i];
        any_positive = any_positive || counts[i] > 0.0;
    }
    // The draws may have hit only samples whose base weight is zero, even if others have a
    // positive one.
    if (!any_positive) {
        throw std::invalid_argument("grow_trees: every tree needs a sample of positive weight");
    }
    return counts;
}

// Sets up the state for one tree from its n weights. Only the low 32 bits of seed reach the random
// source.
TreeGrowthCore::TreeGrowthCore(const ClassLayout& layout, const GrowthSettings& settings,
                               const double* weights, std::size_t n, std::size_t p,
                               std::uint64_t seed)
    : layout(layout),
      settings(settings),
      slots(layout.n_outputs * layout.max_classes),
      random{static_cast<std::uint32_t>(seed)} {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // scikit-learn grows on the samples of non-zero weight only.
        if (weights[i] != 0.0) {
            // The stored slot is that of the first output; a sample's slots for further outputs
            // have to be looked up in layout.class_slots by its index.
            samples.push_back({static_cast<std::int32_t>(i),
                               layout.class_slots[i * layout.n_outputs], weights[i]});
        }
        total += weights[i];
    }
    weighted_n_samples = total;
    // The fraction becomes an absolute weight: 0.1 of a total of 50 requires 5 in each leaf.
    min_weight_leaf = settings.min_weight_fraction_leaf * total;
    features.resize(p);
    for (std::size_t f = 0; f < p; ++f) features[f] = static_cast<std::int32_t>(f);
    constant_features.assign(p, 0);
    // An unlimited depth becomes the largest 32-bit value, so leaf_by_size needs no special case
    // for it.
    max_depth =
        settings.max_depth < 0 ? std::numeric_limits<std::int32_t>::max() : settings.max_depth;
    node_sums.resize(slots);
    left_sums.resize(slots);
    right_sums.resize(slots);
    child_left_sums.resize(slots);
    child_right_sums.resize(slots);
    // Sized by the samples kept above, not by n, so this has to follow the loop that fills them.
    partition_buffer.resize(samples.size());
}

// Appends a node and returns its id. node_sums must already hold this node's class sums and
// node_weight must be non-zero, because the class fractions are computed from them here. A parent
// must be added before its children; a negative parent marks the root.
std::int64_t TreeGrowthCore::add_node(std::int64_t parent, bool is_left, bool is_leaf,
                                      const SplitOutcome& split, double impurity,
                                      std::size_t n_node, double node_weight) {
    const std::int64_t id = static_cast<std::int64_t>(tree.feature.size());
    if (parent >= 0) {
        (is_left ? tree.children_left : tree.children_right)[static_cast<std::size_t>(parent)] = id;
    }
    // Both links start as tree_leaf, even for a split node; each child fills in its parent's link
    // when it is added.
    tree.children_left.push_back(tree_leaf);
    tree.children_right.push_back(tree_leaf);
    tree.feature.push_back(is_leaf ? tree_undefined : split.feature);
    tree.threshold.push_back(is_leaf ? static_cast<double>(tree_undefined) : split.threshold);
    tree.missing_go_to_left.push_back(!is_leaf && split.missing_go_to_left ? 1 : 0);
    tree.impurity.push_back(impurity);
    tree.n_node_samples.push_back(static_cast<std::int64_t>(n_node));
    tree.weighted_n_node_samples.push_back(node_weight);
    for (std::size_t k = 0; k < layout.n_outputs; ++k) {
        const double* output = node_sums.data() + k * layout.max_classes;
        for (std::size_t c = 0; c < layout.max_classes; ++c) {
            const bool present = static_cast<std::int64_t>(c) < layout.n_classes[k];
            // Every node stores the same number of values, so classes an output lacks are padded
            // with zero. Sums of 3 and 1 in a node of weight 4 give 0.75 and 0.25.
            tree.value.push_back(present ? output[c] / node_weight : 0.0);
        }
    }
    return id;
}

bool TreeGrowthCore::leaf_by_size(long depth, std::size_t n_node, double node_weight) const {
    const long long count = static_cast<long long>(n_node);
    // A node that cannot give both children the minimum count or weight need not be searched: with
    // min_samples_leaf 5, 9 samples make a leaf while 10 may still be split.
    return depth >= max_depth || count < settings.min_samples_split ||
           count < 2 * settings.min_samples_leaf || node_weight < 2 * min_weight_leaf;
}

// Turns a node that was added as a split into a leaf. Its impurity, counts and class fractions
// stay valid, as they describe the node's own samples and not the split.
void TreeGrowthCore::make_leaf(std::int64_t id, bool keep_missing_side) {
    const std::size_t node = static_cast<std::size_t>(id);
    tree.children_left[node] = tree_leaf;
    tree.children_right[node] = tree_leaf;
    tree.feature[node] = tree_undefined;
    tree.threshold[node] = static_cast<double>(tree_undefined);
    if (!keep_missing_side) tree.missing_go_to_left[node] = 0;
}

}  // namespace tree_growth
