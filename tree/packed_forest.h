#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compressed_matrix.h"

// A fitted forest laid out for prediction.
//
// Trees arrive as scikit-learn's node arrays (any node numbering, children
// given by index) and are repacked once into one array of 16-byte nodes,
// each tree in pre-order: a split's left child follows it, so a path reads
// neighbouring nodes the processor has already fetched, and a tree of a few
// thousand nodes stays in the second-level cache while a block of samples
// walks it (breadth-first layouts measured slower on deep forests: a path
// then touches a new cache line at every level). Leaves point to rows of one
// table of the class fractions the trees predict, shared by the leaves that
// predict the same fractions.
//
// Samples are answered in blocks of rows, gathered once per block: a block
// walks the first tree, then the next, adding each tree's fractions to its
// own accumulator in tree order, so every sample's sum is the one of a
// sequential loop over the trees and the answer depends neither on the
// blocks nor on how many threads take them. Within a tree, several samples
// walk side by side without branches, so the processor overlaps their steps.
//
// Comparisons are scikit-learn's: a feature value is first rounded to float32
// (scikit-learn predicts on X cast to float32) and goes left when it is <= the
// split's double threshold; the packed threshold is the largest float32 not
// above it, which makes the float32 comparison the same test, made on
// integer keys that order as the floats do. NaN follows the split's learned
// missing-value direction.

// A node array read in place: element i at data[i * stride] (stride in
// elements), as scikit-learn's trees hand out views into their node records.
template <class Value>
struct NodeField {
    const Value* data = nullptr;
    std::ptrdiff_t stride = 1;
    Value operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// One tree in scikit-learn's node arrays; a leaf has children -1. value holds
// node_count x n_outputs x max_classes (row-major): at the leaves, the class
// fractions the tree predicts (the first n_classes of each output are read).
struct TreeNodeArrays {
    NodeField<std::int64_t> children_left;
    NodeField<std::int64_t> children_right;
    NodeField<std::int64_t> feature;
    NodeField<double> threshold;
    NodeField<std::uint8_t> missing_go_to_left;
    const double* value = nullptr;
    std::size_t node_count = 0;
    std::size_t max_classes = 0;
};

// A sample matrix read in place: element (i, j) at data[i * row_stride +
// j * column_stride] (strides in elements, either order).
template <class Value>
struct SampleRows {
    const Value* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t column_stride = 0;
};

// The rows of a CSR matrix (see core/compressed_matrix.h) read in place as
// samples: a row's entries are its non-zeros, every other feature is 0. The
// caller sums duplicate entries first; left in, the last one of a row counts.
struct CompressedRows {
    CompressedMatrix matrix;
    std::size_t rows = 0;
    std::size_t columns = 0;
};

class PackedForest {
public:
    // n_classes holds the class count of every output.
    PackedForest(std::size_t n_features, std::vector<std::size_t> n_classes);

    // Appends a tree; throws std::invalid_argument (the forest unchanged) when
    // its arrays do not describe a tree on n_features features: a child out
    // of range, a node reached twice, a split on a missing feature, fewer
    // classes in value than an output has.
    void add_tree(const TreeNodeArrays& tree);

    // Appends the trees in their order, packed in parallel: the forest is the
    // one add_tree would build tree by tree. Throws std::invalid_argument for
    // the first bad tree, the forest unchanged.
    void add_trees(const std::vector<TreeNodeArrays>& trees);

    std::size_t tree_count() const { return roots.size(); }
    std::size_t feature_count() const { return n_features; }
    // Probabilities per sample: the outputs' class fractions side by side.
    std::size_t width() const { return row_width; }
    const std::vector<std::size_t>& class_counts() const { return n_classes; }

    // Row-major rows x width mean class fractions of the trees. Throws
    // std::invalid_argument for a feature count other than the forest's or a
    // forest without trees.
    template <class Samples>
    void predict_proba(const Samples& X, double* out) const;

    // Row-major rows x tree_count: the leaf of every sample in every tree, as
    // the leaf's index in the arrays the tree was given.
    template <class Samples>
    void apply(const Samples& X, std::int64_t* out) const;

    // Every sample's path through every tree, root to leaf, tree after tree:
    // node indices in the arrays each tree was given, plus that tree's
    // entry of node_offsets (tree_count of them), as one CSR structure
    // (paths_offsets: rows + 1 entries) of scikit-learn's decision_path.
    template <class Samples>
    void decision_paths(const Samples& X, const std::int64_t* node_offsets,
                        std::vector<std::int64_t>& paths_offsets,
                        std::vector<std::int64_t>& paths) const;

    // Out-of-bag sums: for every sample, the class fractions of the trees
    // whose in_bag row (tree_count x rows, row-major, nonzero = drawn) does
    // not hold it, added in tree order, and how many trees that was.
    template <class Samples>
    void out_of_bag_sums(const Samples& X, const std::uint8_t* in_bag, double* sums,
                         std::int64_t* counts) const;

private:
    struct Node {
        // The order key of the largest float32 <= the split's threshold; 0 at
        // a leaf.
        std::uint32_t threshold_key;
        // The split's feature; 0 at a leaf, so that a leaf's step reads a
        // column that exists.
        std::uint32_t feature;
        // The right child's position in the tree, as a byte offset (the left
        // one follows the split); a leaf's own position.
        std::uint32_t right;
        // Bit 0: a leaf; bit 1: missing values go left; at a leaf, bits
        // 2-31: its row of the fraction table.
        std::uint32_t info;
    };

    struct PackedTree;
    PackedTree pack(const TreeNodeArrays& tree) const;

    template <class Samples>
    void check_samples(const Samples& X) const;

    std::size_t n_features;
    std::vector<std::size_t> n_classes;
    std::size_t row_width = 0;
    std::vector<Node> nodes;
    // Every packed node's index in the arrays its tree was given.
    std::vector<std::uint32_t> origins;
    // Offset of every tree's root in nodes.
    std::vector<std::size_t> roots;
    std::vector<double> fractions;
    // An open-addressing index of the distinct rows of fractions by their
    // bytes: each slot holds a row's number plus one, or 0 when free.
    std::vector<std::uint32_t> fraction_slots;
};
