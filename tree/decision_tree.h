#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimator_base.h"
#include "core/random_draws.h"
#include "tree/impurity.h"
#include "tree/tree_node.h"

// Rejects with std::invalid_argument what a tree cannot be fitted on: more
// than INT32_MAX samples or features, X shorter than n * m or y shorter than
// n, max_bins < 1, and NaN or infinite values in X (they have no bin).
void check_tree_fit_input(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
                          std::size_t m, int max_bins);

// Rules of growth beyond the core's own, off by default (the core's trees
// split pure nodes and bound the unweighted impurity decrease). The package
// turns them on to grow scikit-learn's trees.
struct TreeGrowthRules {
    // A node whose samples all belong to one class becomes a leaf.
    bool pure_nodes_are_leaves = false;
    // min_impurity_decrease bounds (N_t / N) * (I - I_split), N_t being the
    // node's samples and N the tree's, with entropy in bits; a decrease short
    // of the bound by less than the machine epsilon still passes.
    bool weighted_impurity_decrease = false;
};

// A classification tree over dense numeric features, grown depth-first with
// an equal-width histogram split search. Labels are class indices (see
// class_labels.h); the tree is fitted on feature-major X (sample i, feature j
// at j * n + i).
class DecisionTreeClassification : public ClassificationBase {
public:
    DecisionTreeClassification(int max_depth, int min_samples_split, int max_bins,
                               Criterion criterion = Gini,
                               SplitAlgorithm split_algorithm = Standard, int min_samples_leaf = 1,
                               int max_leaf_nodes = 10, double min_impurity_decrease = 0.0,
                               int max_features = 5);
    ~DecisionTreeClassification() override = default;

    // Rejects X with NaN or infinite values and max_bins < 1 before touching
    // the current tree; otherwise replaces it completely.
    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
             std::size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                std::size_t m) override;
    // Row-major n x K class fractions of the leaves the samples reach.
    std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n,
                                      std::size_t m) override;

    // Grows the tree on a multiset of rows of X (repeats allowed) whose class
    // indices are classes[row]. The tree depends only on which rows appear how
    // often, not on their order, so a bootstrap sample can be passed as row
    // indices instead of a copied matrix. Inputs are trusted: finite X of n
    // rows and m columns, max_bins >= 1, rows < n <= INT32_MAX.
    void fit_samples(const std::vector<double>& X, std::size_t n, std::size_t m,
                     const std::vector<int>& classes, std::vector<int> samples);

    // Impurity decrease per feature, summed over the internal nodes and
    // normalised to sum 1 (all zeros for a tree without a useful split).
    std::vector<double> feature_importances() const;

    // The best threshold of feature f for the listed samples, and the samples
    // on each side of it; K is the class count.
    void find_best_threshold(const std::vector<double>& X, std::size_t n, std::size_t m,
                             const std::vector<double>& y, const std::vector<int>& indices, int f,
                             int K, double& threshold, double& impurity, std::vector<int>& left,
                             std::vector<int>& right) const;

    // The impurity of the listed samples under the tree's criterion.
    double calculate_impurity(const std::vector<double>& y, const std::vector<int>& indices) const;

    // The leaf that sample i of the feature-major X (n rows) reaches.
    const TreeNode& descend(const double* X, std::size_t n, std::size_t i) const {
        const TreeNode* node = &nodes[0];
        while (!node->is_leaf) {
            const double value = X[static_cast<std::size_t>(node->feature_index) * n + i];
            node = &nodes[child(*node, value)];
        }
        return *node;
    }

    // The leaf that a sample given as one contiguous row of features reaches.
    const TreeNode& descend_row(const double* row) const {
        const TreeNode* node = &nodes[0];
        while (!node->is_leaf) {
            node = &nodes[child(*node, row[node->feature_index])];
        }
        return *node;
    }

    // The leaves reached by `count` samples given as consecutive rows of m
    // features. Samples descend in small groups, level by level, so the
    // memory reads of several descents overlap instead of queueing.
    void descend_rows(const double* rows, std::size_t m, std::size_t count,
                      const TreeNode** leaves) const;

    // Left when threshold >= value, otherwise (NaN included) right. Indexing
    // the two child fields by the comparison keeps the descent free of a
    // branch the processor would mispredict half of the time.
    static std::size_t child(const TreeNode& node, double value) {
        const std::int32_t children[2] = {node.left, node.right};
        return static_cast<std::size_t>(children[!(node.threshold >= value)]);
    }

    TreeGrowthRules& growth_rules() { return rules; }

    // The source of the feature subsets drawn when 0 < max_features < m.
    // Seeded, every fit on the same data grows the same tree.
    RandomSource& random_draws() { return random_source; }

    bool is_fitted() const { return fitted; }
    // Throws std::runtime_error unless the tree is fitted and std::invalid_argument
    // unless X holds n * m values with at least the fitted feature count.
    void check_predict_input(const std::vector<double>& X, std::size_t n, std::size_t m,
                             const char* operation) const;
    const std::vector<TreeNode>& get_nodes() const { return nodes; }
    int get_leaf_count() const { return leaf_count; }
    int get_n_features() const { return n_features; }
    int get_class_count() const { return class_count; }

private:
    friend std::string save_state(const DecisionTreeClassification& estimator);
    friend void load_state(DecisionTreeClassification& estimator, std::string_view state);

    struct GrowthState;
    struct NodeTask;

    void build_node(const std::vector<double>& X, std::size_t n, std::size_t m,
                    const NodeTask& task, GrowthState& state, std::vector<NodeTask>& pending);
    void candidate_features(std::size_t m, GrowthState& state) const;
    bool decrease_accepted(double node_impurity, double split_impurity, int count,
                           std::size_t total) const;

    std::int32_t max_depth;
    std::int32_t min_samples_split;
    std::int32_t max_bins;
    Criterion criterion;
    SplitAlgorithm split_algorithm;
    std::int32_t min_samples_leaf;
    std::int32_t max_leaf_nodes;
    double min_impurity_decrease;
    std::int32_t leaf_count = 0;
    std::int32_t max_features;
    std::int32_t n_features = 0;
    std::vector<TreeNode> nodes;
    // K of the last fit: the length of every leaf's class_distribution.
    std::int32_t class_count = 0;
    // False until a fit completes; a failed fit leaves a partial tree behind.
    bool fitted = false;
    RandomSource random_source;
    TreeGrowthRules rules;
};

// The configuration and fitted model as a saved state (layout in
// core/state_io.h), and back. load_state checks the whole state before it
// replaces the estimator's configuration and model in one step; on any defect
// it throws std::invalid_argument and leaves the estimator as it was.
std::string save_state(const DecisionTreeClassification& estimator);
void load_state(DecisionTreeClassification& estimator, std::string_view state);
