#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimator_base.h"
#include "core/random_draws.h"
#include "tree/decision_tree.h"
#include "tree/impurity.h"

// A bagged ensemble of classification trees: each tree is grown on its own
// bootstrap sample, drawn from the forest's engine; predict takes a majority
// vote and predict_proba averages the trees' class fractions.
class RandomForestClassification : public ClassificationBase {
public:
    RandomForestClassification(int n_trees, int max_depth, int min_samples_leaf,
                               int min_samples_split, double min_impurity_decrease,
                               int max_leaf_nodes, int max_bins, Criterion tree_mode,
                               SplitAlgorithm tree_split_mode, int max_features, int n_jobs = 1,
                               int random_seed = -1);
    ~RandomForestClassification() override;
    RandomForestClassification(const RandomForestClassification&) = delete;
    RandomForestClassification& operator=(const RandomForestClassification&) = delete;

    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
             std::size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                std::size_t m) override;
    // Row-major n x K averaged class fractions, K being the class count of the
    // training labels; X must hold exactly n * m values.
    std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n,
                                      std::size_t m) override;
    std::vector<double> feature_importances() const;

    int get_n_trees() const { return n_trees; }
    int get_max_depth() const { return max_depth; }
    int get_min_samples_leaf() const { return min_samples_leaf; }
    int get_min_samples_split() const { return min_samples_split; }
    double get_min_impurity_decrease() const { return min_impurity_decrease; }
    int get_max_bins() const { return max_bins; }
    int get_max_features() const { return max_features; }
    Criterion get_tree_mode() const { return tree_mode; }
    SplitAlgorithm get_tree_split_mode() const { return tree_split_mode; }
    int get_n_jobs() const { return n_jobs; }
    // 1 once fit has been called (even if it then failed), else 0.
    int check_initialize() const { return initialized ? 1 : 0; }

    const std::vector<DecisionTreeClassification*>& get_trees() const { return trees; }

    // Unseeded (the default), bootstrap samples come from the engine seeded
    // by random_seed and feature subsets from the entropy source. Seeded,
    // every fit restarts the bootstrap engine from this source and gives tree
    // t a source derived from t, so refits and thread counts change nothing.
    RandomSource& random_draws() { return random_source; }
    // Copied into every tree at fit.
    TreeGrowthRules& growth_rules() { return rules; }

private:
    friend std::string save_state(const RandomForestClassification& estimator);
    friend void load_state(RandomForestClassification& estimator, std::string_view state);
    friend void restore_after_failed_update(RandomForestClassification& estimator,
                                            std::string_view state);
    friend void merge_forests(RandomForestClassification& merged,
                              const std::vector<const RandomForestClassification*>& forests);

    void delete_trees();
    void check_predict_input(const std::vector<double>& X, std::size_t n, std::size_t m,
                             const char* operation) const;

    std::int32_t n_trees;
    std::int32_t max_depth;
    std::int32_t min_samples_leaf;
    std::int32_t min_samples_split;
    double min_impurity_decrease;
    std::int32_t max_leaf_nodes;
    std::int32_t max_bins;
    std::int32_t max_features;
    Criterion tree_mode;
    SplitAlgorithm tree_split_mode;
    std::int32_t n_jobs;
    std::int32_t n_features = 0;
    bool initialized = false;
    std::int32_t random_seed;
    // Owned; deleted on refit and destruction.
    std::vector<DecisionTreeClassification*> trees;
    std::mt19937 rng;
    // The class count of the last fit's labels (a tree whose bootstrap lacks
    // the largest label has fewer classes).
    std::int32_t class_count = 1;
    // True only once every tree of the last fit has been trained.
    bool fitted = false;
    RandomSource random_source;
    TreeGrowthRules rules;
};

// The configuration and fitted model as a saved state (layout in
// core/state_io.h), and back. load_state checks the whole state before it
// replaces the estimator's configuration and model in one step; on any defect
// it throws std::invalid_argument and leaves the estimator as it was.
std::string save_state(const RandomForestClassification& estimator);
void load_state(RandomForestClassification& estimator, std::string_view state);

// The state a failed fit started from, put back with the flag that fit sets
// before any tree is grown: a fit whose trees fail (an unknown criterion,
// say) leaves it set, as the class defines it.
void restore_after_failed_update(RandomForestClassification& estimator, std::string_view state);
