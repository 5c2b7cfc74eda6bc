#pragma once

#include <cstdint>
#include <vector>

// One node of a classification tree. Nodes live in one vector in pre-order
// (parent, its whole left subtree, then its right subtree) and refer to their
// children by index, so descent walks array elements. Fields a node kind does
// not use keep their zero values.
struct TreeNode {
    std::int32_t feature_index = 0;
    // A sample goes left when its value is <= threshold (NaN goes right).
    double threshold = 0.0;
    std::int32_t left = 0;
    std::int32_t right = 0;
    bool is_leaf = false;
    std::int32_t predicted_class = 0;
    // Leaves only: the fraction of the node's samples in each class.
    std::vector<double> class_distribution;
    std::int32_t n_samples = 0;
    double impurity = 0.0;
};
