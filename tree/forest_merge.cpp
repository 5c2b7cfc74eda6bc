/*
 * Builds one fitted forest out of several by deep-copying their trees, in the order given, into
 * the destination. Input checks and allocations come first, so a rejected input or failed copy
 * leaves the destination's old trees in place.
 */
#include "tree/forest_merge.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

void merge_forests(RandomForestClassification& merged,
                   const std::vector<const RandomForestClassification*>& forests) {
    if (forests.empty()) throw std::invalid_argument("merge_forests: no forest to merge");
    std::size_t total = 0;
    std::int32_t class_count = 1;
    const std::int32_t n_features = forests.front()->n_features;
    for (const RandomForestClassification* forest : forests) {
        if (forest == nullptr || !forest->fitted) {
            throw std::invalid_argument("merge_forests: every forest must be fitted");
        }
        if (forest->n_features != n_features) {
            throw std::invalid_argument(
                "merge_forests: the forests were fitted on different feature counts");
        }
        total += forest->trees.size();
        // Forests of 2 and 3 classes merge to 3, yet trees copied from the first keep leaf
        // distributions of length 2.
        class_count = std::max(class_count, forest->class_count);
    }
    // The sign test comes first because a negative n_trees would turn into a huge size_t.
    if (merged.n_trees < 0 || total != static_cast<std::size_t>(merged.n_trees)) {
        throw std::invalid_argument(
            "merge_forests: n_trees of the merged forest (" + std::to_string(merged.n_trees) +
            ") differs from the trees given (" + std::to_string(total) + ")");
    }

    // Copies first: only once all exist does merged change.
    std::vector<std::unique_ptr<DecisionTreeClassification>> copies;
    copies.reserve(total);
    for (const RandomForestClassification* forest : forests) {
        for (const DecisionTreeClassification* tree : forest->trees) {
            copies.push_back(std::make_unique<DecisionTreeClassification>(*tree));
        }
    }
    // Allocated before the old trees go, so the ownership transfer below only assigns pointers and
    // cannot throw midway.
    std::vector<DecisionTreeClassification*> trees(total, nullptr);
    merged.delete_trees();
    for (std::size_t t = 0; t < total; ++t) trees[t] = copies[t].release();
    merged.trees.swap(trees);
    merged.n_features = n_features;
    merged.class_count = class_count;
    merged.initialized = true;
    merged.fitted = true;
}
