/*
 * Checks how a random forest averages trees that know different numbers of classes, and which
 * calls it rejects before a fit, with misshapen input or with a negative tree count.
 */
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/native/check.h"
#include "tree/random_forest.h"

NATIVE_TEST(forest_trees_with_fewer_classes_add_zeros) {
    // Two samples of class 0 and one of class 2: some bootstrap samples lack
    // class 2, and their trees know fewer classes. The average still has the
    // training set's three classes per sample and every row sums to 1.
    const std::vector<double> X = {0, 1, 2};
    const std::vector<double> y = {0, 0, 2};
    RandomForestClassification forest(30, 3, 1, 2, 0.0, 100, 8, Gini, Standard, 0, 1, 5);
    forest.fit(X, y, 3, 1);
    int smaller = 0;
    for (const DecisionTreeClassification* tree : forest.get_trees()) {
        smaller += tree->get_class_count() < 3;
    }
    // Guards the premise: three draws with replacement miss the class 2 sample with probability
    // (2/3)^3 = 8/27, so some of the 30 trees should lack it. Without such a tree the checks below
    // would prove little.
    CHECK(smaller > 0);
    const std::vector<double> probabilities = forest.predict_proba(X, 3, 1);
    CHECK(probabilities.size() == 9);
    for (int i = 0; i < 3; ++i) {
        CHECK_NEAR(probabilities[3 * i] + probabilities[3 * i + 1] + probabilities[3 * i + 2], 1.0,
                   1e-12);
        // Label 1 never occurs, yet label 2 makes the classes run from 0 to 2, so the middle
        // column exists and stays exactly 0.
        CHECK(probabilities[3 * i + 1] == 0.0);
    }
}

NATIVE_TEST(forest_unfitted_and_misshapen_input_is_rejected) {
    RandomForestClassification forest(3, 3, 1, 2, 0.0, 100, 8, Gini, Standard, 0);
    CHECK_THROWS(forest.predict({1, 2}, 2, 1), std::runtime_error);
    CHECK_THROWS(forest.predict_proba({1, 2}, 2, 1), std::runtime_error);
    CHECK_THROWS(forest.feature_importances(), std::runtime_error);
    CHECK(forest.check_initialize() == 0);
    forest.fit({0, 1, 2, 3, 4, 5}, {0, 1, 0}, 3, 2);
    CHECK(forest.check_initialize() == 1);
    // Two samples of two features need 4 values; 3 is one short and 5 one too many.
    CHECK_THROWS(forest.predict_proba({1, 2, 3}, 2, 2), std::invalid_argument);
    CHECK_THROWS(forest.predict_proba({1, 2, 3, 4, 5}, 2, 2), std::invalid_argument);
    // The size agrees with 2 * 1, but the forest was fitted on two features.
    CHECK_THROWS(forest.predict({1, 2}, 2, 1), std::invalid_argument);
    CHECK(forest.predict_proba({1, 2, 3, 4}, 2, 2).size() == 4);
}

NATIVE_TEST(forest_negative_tree_count_fails_fit_with_length_error) {
    RandomForestClassification forest(-1, 3, 1, 2, 0.0, 100, 8, Gini, Standard, 0);
    CHECK_THROWS(forest.fit({0, 1}, {0, 1}, 2, 1), std::length_error);
    // After the failed fit, predict reports length_error and not the runtime_error of a forest
    // that was never fitted.
    CHECK_THROWS(forest.predict({0, 1}, 2, 1), std::length_error);
}
