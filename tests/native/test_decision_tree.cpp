/*
 * Pins down the decision tree on small inputs whose results can be worked out by hand: impurities,
 * the mapping from labels to classes, node layout, and empty, very deep and failing fits. Most
 * tests call fit with a column-major matrix, the labels and the two sizes, then inspect
 * get_nodes(), where the root is node 0 and children are referred to by index. One test compares
 * whole trees, grown from row indices and from copied rows.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/native/check.h"
#include "tree/class_labels.h"
#include "tree/decision_tree.h"

namespace {

// Compares exactly, child indices included, so both trees must have the same layout as well as the
// same splits. Two NaN impurities count as equal, which == alone would deny.
bool same_nodes(const std::vector<TreeNode>& a, const std::vector<TreeNode>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t t = 0; t < a.size(); ++t) {
        const TreeNode& p = a[t];
        const TreeNode& q = b[t];
        if (p.feature_index != q.feature_index || p.threshold != q.threshold || p.left != q.left ||
            p.right != q.right || p.is_leaf != q.is_leaf ||
            p.predicted_class != q.predicted_class ||
            p.class_distribution != q.class_distribution || p.n_samples != q.n_samples ||
            !(p.impurity == q.impurity || (std::isnan(p.impurity) && std::isnan(q.impurity)))) {
            return false;
        }
    }
    return true;
}

}  // namespace

NATIVE_TEST(tree_impurity_of_two_two_node) {
    const std::vector<double> y = {0, 0, 1, 1};
    const std::vector<int> all = {0, 1, 2, 3};
    // Both classes have share 0.5: natural-log entropy is ln 2, Gini is 1 - 0.25 - 0.25 = 0.5, and
    // Logloss comes to twice the entropy.
    CHECK_NEAR(DecisionTreeClassification(1, 2, 4, Entropy).calculate_impurity(y, all),
               std::log(2.0), 1e-15);
    CHECK_NEAR(DecisionTreeClassification(1, 2, 4, Gini).calculate_impurity(y, all), 0.5, 1e-15);
    CHECK_NEAR(DecisionTreeClassification(1, 2, 4, Logloss).calculate_impurity(y, all),
               2.0 * std::log(2.0), 1e-15);
    // Samples 0 and 1 are both of class 0, so the subset is pure although y is not.
    CHECK_NEAR(DecisionTreeClassification(1, 2, 4, Gini).calculate_impurity(y, {0, 1}), 0.0, 1e-15);
    CHECK_THROWS(
        DecisionTreeClassification(1, 2, 4, static_cast<Criterion>(9)).calculate_impurity(y, all),
        std::runtime_error);
}

NATIVE_TEST(tree_class_count_spans_largest_label) {
    // y = [0, 0, 1, 3]: four classes, class 2 present with no samples.
    DecisionTreeClassification tree(0, 2, 4);
    // Depth 0 keeps the root a leaf, and leaves are the nodes that carry a distribution.
    tree.fit({1, 2, 3, 4}, {0, 0, 1, 3}, 4, 1);
    CHECK(tree.get_class_count() == 4);
    const TreeNode& root = tree.get_nodes()[0];
    CHECK((root.class_distribution == std::vector<double>{0.5, 0.25, 0.0, 0.25}));
    CHECK(tree.predict_proba({9}, 1, 1).size() == 4);
}

NATIVE_TEST(tree_negative_and_out_of_range_labels_count_in_size_only) {
    // Labels are truncated towards zero, so -0.5 still belongs to class 0; NaN and values too
    // large for an index give -1.
    CHECK(class_index(1.9) == 1);
    CHECK(class_index(-0.5) == 0);
    CHECK(class_index(-1.5) == -1);
    CHECK(class_index(NAN) == -1);
    CHECK(class_index(1e10) == -1);

    DecisionTreeClassification tree(0, 2, 4);
    // The labels become 1, 0, -1 and 1. The shares are still divided by all four samples, giving
    // 1/4 and 2/4, which sum to 0.75.
    tree.fit({1, 2, 3, 4}, {1.9, -0.5, -1.5, 1.2}, 4, 1);
    const TreeNode& root = tree.get_nodes()[0];
    CHECK((root.class_distribution == std::vector<double>{0.25, 0.5}));
    CHECK(root.predicted_class == 1);
    CHECK(root.n_samples == 4);

    // All labels negative: one class, nobody counted.
    DecisionTreeClassification gini(3, 2, 4, Gini);
    gini.fit({1, 2, 3}, {-1, -2, -3}, 3, 1);
    CHECK(gini.get_class_count() == 1);
    // With no counted sample the only share is 0, so Gini is 1 - 0 = 1 while the entropy sum is 0.
    CHECK(gini.get_nodes()[0].impurity == 1.0);
    DecisionTreeClassification entropy(3, 2, 4, Entropy);
    entropy.fit({1, 2, 3}, {-1, -2, -3}, 3, 1);
    CHECK(entropy.get_nodes()[0].impurity == 0.0);
}

NATIVE_TEST(tree_class_count_beyond_32_bits_is_a_length_error) {
    DecisionTreeClassification tree(1, 2, 4);
    try {
        // The largest label would need 2147483647 + 1 classes, one more than a signed 32-bit count
        // can hold.
        tree.fit({1, 2}, {0, 2147483647.0}, 2, 1);
        CHECK(false);
    } catch (const std::length_error& error) {
        CHECK(std::string(error.what()) == "cannot create std::vector larger than max_size()");
    }
}

NATIVE_TEST(tree_nodes_are_in_preorder_with_leaf_counter) {
    // Two features; the first separates classes 0 | 1 2, the second 1 | 2.
    const std::vector<double> X = {1, 1, 3, 3, 5, 5, /* feature 1 */ 0, 0, 0, 0, 1, 1};
    // The root's Gini is 2/3. Cutting off either outer pair leaves a pure pair and an evenly mixed
    // four, weighted 4/6 * 0.5 = 1/3, so both features offer the same decrease.
    const std::vector<double> y = {0, 0, 1, 1, 2, 2};
    // Purity is no stop rule: a small positive decrease keeps pure nodes whole.
    DecisionTreeClassification tree(5, 2, 4, Gini, Standard, 1, 100, 1e-9, 0);
    tree.fit(X, y, 6, 2);
    const std::vector<TreeNode>& nodes = tree.get_nodes();
    CHECK(tree.get_leaf_count() == 3);
    CHECK(nodes.size() == 5);
    CHECK(!nodes[0].is_leaf);
    // Both features split the root equally well: the first listed wins.
    CHECK(nodes[0].feature_index == 0);
    CHECK(nodes[0].threshold == 1.5);
    CHECK(nodes[0].left == 1);
    for (std::size_t t = 0; t < nodes.size(); ++t) {
        if (nodes[t].is_leaf) {
            CHECK(nodes[t].class_distribution.size() == 3);
            continue;
        }
        // In preorder the left child directly follows its parent, and the right child comes after
        // the whole left subtree.
        CHECK(nodes[t].left == static_cast<int>(t) + 1);
        CHECK(nodes[t].right > nodes[t].left);
        CHECK(nodes[t].class_distribution.empty());
        CHECK(nodes[static_cast<std::size_t>(nodes[t].left)].n_samples +
                  nodes[static_cast<std::size_t>(nodes[t].right)].n_samples ==
              nodes[t].n_samples);
    }
    CHECK((tree.predict(X, 6, 2) == y));
}

NATIVE_TEST(tree_empty_leaf_has_zero_distribution) {
    DecisionTreeClassification tree(3, 2, 4);
    // Without samples the root becomes a leaf of class 0, and its share must be 0 rather than the
    // NaN of 0 / 0.
    tree.fit({}, {}, 0, 2);
    CHECK(tree.get_nodes().size() == 1);
    CHECK(tree.get_nodes()[0].predicted_class == 0);
    CHECK((tree.get_nodes()[0].class_distribution == std::vector<double>{0.0}));
}

NATIVE_TEST(tree_deep_chain_with_min_samples_leaf_zero_does_not_overflow_stack) {
    // A constant feature offers the fallback split (everything left) at every
    // depth; with min_samples_leaf 0 it is accepted until max_depth, a chain
    // far deeper than a recursive build could survive.
    const int depth = 300000;
    DecisionTreeClassification tree(depth, 2, 4, Gini, Standard, 0, 1 << 30, 0.0, 0);
    tree.fit({5, 5}, {0, 1}, 2, 1);
    const std::vector<TreeNode>& nodes = tree.get_nodes();
    // Each of the 300000 splits adds two nodes to the root, 600001 in all. The left chain takes
    // indices 0 to depth and the empty right leaves follow, the root's own coming last.
    CHECK(nodes.size() == static_cast<std::size_t>(2 * depth + 1));
    CHECK(nodes[1].n_samples == 2);
    CHECK(nodes[2 * depth - 1].is_leaf);
    // The empty right leaves hold no class and add no importance.
    CHECK(nodes[static_cast<std::size_t>(nodes[0].right)].n_samples == 0);
    CHECK((nodes[static_cast<std::size_t>(nodes[0].right)].class_distribution ==
           std::vector<double>{0.0, 0.0}));
    // Sending everything left lowers no impurity, so the total importance is zero and must not
    // turn into NaN.
    CHECK((tree.feature_importances() == std::vector<double>{0.0}));
}

NATIVE_TEST(tree_fit_on_row_multiset_matches_fit_on_copied_rows) {
    // What the forest relies on: a tree grown from repeated row indices equals
    // the tree grown on the matrix of those rows, whatever their order.
    std::mt19937 engine(7);
    const std::size_t n = 300;
    const std::size_t m = 4;
    std::normal_distribution<double> normal;
    std::vector<double> X(n * m);
    for (double& x : X) x = normal(engine);
    std::vector<double> y(n);
    // The sum of two comparisons gives classes 0, 1 and 2.
    for (std::size_t i = 0; i < n; ++i) y[i] = (X[i] + X[n + i] > 0) + (X[2 * n + i] > 1);
    std::uniform_int_distribution<int> draw(0, static_cast<int>(n) - 1);
    std::vector<int> rows(n);
    for (int& row : rows) row = draw(engine);

    std::vector<double> copied(n * m);
    std::vector<double> copied_y(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Row j of the copy is row rows[j] of X, so a row drawn twice appears twice.
        for (std::size_t d = 0; d < m; ++d) copied[d * n + j] = X[d * n + rows[j]];
        copied_y[j] = y[rows[j]];
    }
    for (const Criterion criterion : {Entropy, Gini, Logloss}) {
        DecisionTreeClassification on_copy(8, 2, 16, criterion, Standard, 1, 1000, 0.0, 0);
        on_copy.fit(copied, copied_y, n, m);
        std::vector<int> shuffled = rows;
        std::shuffle(shuffled.begin(), shuffled.end(), engine);
        DecisionTreeClassification on_rows(8, 2, 16, criterion, Standard, 1, 1000, 0.0, 0);
        // The labels are indexed by the rows of X, not by position in the shuffled list.
        on_rows.fit_samples(X, n, m, class_indices(y, n), shuffled);
        // Guards against a trivial match between two trees that hardly split.
        CHECK(on_copy.get_nodes().size() > 9);
        CHECK(same_nodes(on_copy.get_nodes(), on_rows.get_nodes()));
        CHECK(on_copy.get_leaf_count() == on_rows.get_leaf_count());
    }
}

NATIVE_TEST(tree_unknown_criterion_fails_fit_and_leaves_it_unfitted) {
    DecisionTreeClassification tree(3, 2, 4, static_cast<Criterion>(5));
    try {
        tree.fit({1, 2}, {0, 1}, 2, 1);
        CHECK(false);
    } catch (const std::runtime_error& error) {
        CHECK(std::string(error.what()) == "Unknown criterion");
    }
    // A fit that throws must not leave a half-built tree that predict would accept.
    CHECK(!tree.is_fitted());
    CHECK_THROWS(tree.predict({1}, 1, 1), std::runtime_error);
}
