#include "tree/packed_forest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <tbb/parallel_for.h>

#include "core/interruption.h"

namespace {

// Rows per block: a block's samples and a tree's nodes stay in the
// second-level cache while the block walks the tree, so a deep tree is read
// from memory once per block rather than once per sample. Fixed, so that the
// blocks, and with them every answer, are the same at any thread count.
constexpr std::size_t block_rows = 2048;
// Samples that walk a tree side by side: their node loads are independent,
// so the processor overlaps their cache misses instead of waiting for each.
constexpr std::size_t lanes = 8;
constexpr std::uint32_t missing_left_bit = 1u << 31;
constexpr std::size_t max_origin = (std::size_t{1} << 31) - 1;

std::size_t block_count(std::size_t rows) {
    return (rows + block_rows - 1) / block_rows;
}

// The largest float32 that is <= threshold: then x <= it in float32 exactly
// when double(x) <= threshold.
float threshold_below(double threshold) {
    float rounded = static_cast<float>(threshold);
    if (static_cast<double>(rounded) > threshold) {
        rounded = std::nextafter(rounded, -std::numeric_limits<float>::infinity());
    }
    return rounded;
}

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

}  // namespace

PackedForest::PackedForest(std::size_t n_features_, std::vector<std::size_t> n_classes_)
    : n_features(n_features_), n_classes(std::move(n_classes_)) {
    require(!n_classes.empty(), "a forest needs at least one output");
    require(n_features <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
            "too many features");
    for (const std::size_t classes : n_classes) {
        require(classes >= 1, "every output needs at least one class");
        row_width += classes;
    }
}

void PackedForest::add_tree(const TreeNodeArrays& tree) {
    require(tree.node_count >= 1, "a tree needs at least one node");
    require(tree.node_count <= max_origin, "too many nodes in a tree");
    const std::size_t outputs = n_classes.size();
    require(tree.max_classes >= *std::max_element(n_classes.begin(), n_classes.end()),
            "value has fewer classes than an output of the forest");

    // Pre-order from the root: a split's left child follows it, and its
    // right child's place is patched in once the left subtree is laid out.
    struct Pending {
        std::size_t index;
        std::size_t parent;  // the packed split whose right child this is
    };
    constexpr std::size_t no_parent = static_cast<std::size_t>(-1);
    std::vector<Pending> stack{{0, no_parent}};
    std::vector<bool> reached(tree.node_count, false);
    reached[0] = true;
    std::vector<Node> packed;
    std::vector<double> leaf_rows;
    std::size_t leaves = fractions.size() / row_width;
    while (!stack.empty()) {
        const Pending next = stack.back();
        stack.pop_back();
        const std::size_t index = next.index;
        if (next.parent != no_parent) {
            packed[next.parent].target = static_cast<std::uint32_t>(packed.size());
        }
        const std::int64_t left = tree.children_left[index];
        const std::int64_t right = tree.children_right[index];
        Node node{};
        node.origin = static_cast<std::uint32_t>(index);
        if (left == -1 && right == -1) {
            node.feature = -1;
            node.threshold = 0.0f;
            require(leaves < std::numeric_limits<std::uint32_t>::max(), "too many leaves");
            node.target = static_cast<std::uint32_t>(leaves++);
            const double* values = tree.value + index * outputs * tree.max_classes;
            for (std::size_t k = 0; k < outputs; ++k) {
                const double* output_values = values + k * tree.max_classes;
                leaf_rows.insert(leaf_rows.end(), output_values, output_values + n_classes[k]);
            }
        } else {
            require(left >= 0 && right >= 0 && static_cast<std::uint64_t>(left) < tree.node_count &&
                        static_cast<std::uint64_t>(right) < tree.node_count,
                    "a child index is out of range");
            const std::int64_t feature = tree.feature[index];
            require(feature >= 0 && static_cast<std::uint64_t>(feature) < n_features,
                    "a split's feature is out of range");
            require(!reached[static_cast<std::size_t>(left)] &&
                        !reached[static_cast<std::size_t>(right)] && left != right,
                    "the node arrays are not a tree (a node is reached twice)");
            reached[static_cast<std::size_t>(left)] = true;
            reached[static_cast<std::size_t>(right)] = true;
            node.feature = static_cast<std::int32_t>(feature);
            node.threshold = threshold_below(tree.threshold[index]);
            if (tree.missing_go_to_left[index] != 0) node.origin |= missing_left_bit;
            stack.push_back({static_cast<std::size_t>(right), packed.size()});
            stack.push_back({static_cast<std::size_t>(left), no_parent});
        }
        packed.push_back(node);
    }
    roots.push_back(nodes.size());
    nodes.insert(nodes.end(), packed.begin(), packed.end());
    fractions.insert(fractions.end(), leaf_rows.begin(), leaf_rows.end());
}

template <class Value>
void PackedForest::check_samples(const SampleRows<Value>& X) const {
    require(X.columns == n_features, "X has " + std::to_string(X.columns) +
                                         " features, but the forest is fitted on " +
                                         std::to_string(n_features));
}

namespace {

// Walks the block's samples through the tree at root, lanes of them side by
// side, and hands each its leaf: visit(i, leaf) for the block's sample i. A
// lane that reaches a leaf takes the next sample at once, so the lanes stay
// busy however different the depths of their leaves.
template <class Node, class Value, class Visit>
void walk_block(const Node* root, const SampleRows<Value>& X, std::size_t first, std::size_t count,
                Visit&& visit) {
    const Node* current[lanes];
    const Value* samples[lanes];
    std::size_t indices[lanes];
    const auto row = [&](std::size_t i) {
        return X.data + static_cast<std::ptrdiff_t>(first + i) * X.row_stride;
    };
    std::size_t active = std::min(lanes, count);
    std::size_t next = active;
    for (std::size_t l = 0; l < active; ++l) {
        current[l] = root;
        indices[l] = l;
        samples[l] = row(l);
    }
    while (active > 0) {
        for (std::size_t l = 0; l < active;) {
            const Node* node = current[l];
            if (node->feature < 0) {
                visit(indices[l], *node);
                if (next < count) {
                    current[l] = root;
                    indices[l] = next;
                    samples[l] = row(next++);
                    ++l;
                } else {
                    // The last busy lane moves into this one.
                    --active;
                    current[l] = current[active];
                    indices[l] = indices[active];
                    samples[l] = samples[active];
                }
                continue;
            }
            const float x = static_cast<float>(samples[l][node->feature * X.column_stride]);
            const std::uint32_t missing_left = node->origin >> 31;
            const std::uint32_t left = static_cast<std::uint32_t>(x <= node->threshold) |
                                       (static_cast<std::uint32_t>(x != x) & missing_left);
            // Branch-free: which child a sample takes is unpredictable, and a
            // mispredicted branch would also discard the other lanes' steps.
            const std::uint32_t position = static_cast<std::uint32_t>(node - root);
            const std::uint32_t choose_left = 0u - left;
            current[l] = root + (node->target ^ ((node->target ^ (position + 1)) & choose_left));
            ++l;
        }
    }
}

}  // namespace

template <class Value>
void PackedForest::predict_proba(const SampleRows<Value>& X, double* out) const {
    check_samples(X);
    require(!roots.empty(), "the forest has no trees");
    const double tree_total = static_cast<double>(roots.size());
    tbb::parallel_for(std::size_t{0}, block_count(X.rows), [&](std::size_t block) {
        check_interruption();
        const std::size_t first = block * block_rows;
        const std::size_t count = std::min(block_rows, X.rows - first);
        std::vector<double> sums(count * row_width, 0.0);
        for (const std::size_t root : roots) {
            walk_block(nodes.data() + root, X, first, count, [&](std::size_t i, const Node& leaf) {
                const double* values = fractions.data() + leaf.target * row_width;
                double* sum = sums.data() + i * row_width;
                for (std::size_t c = 0; c < row_width; ++c) sum[c] += values[c];
            });
        }
        // scikit-learn divides the sum by the tree count (not a product by
        // its inverse), which rounds differently.
        double* rows = out + first * row_width;
        for (std::size_t v = 0; v < count * row_width; ++v) rows[v] = sums[v] / tree_total;
    });
}

template <class Value>
void PackedForest::apply(const SampleRows<Value>& X, std::int64_t* out) const {
    check_samples(X);
    const std::size_t trees = roots.size();
    tbb::parallel_for(std::size_t{0}, block_count(X.rows), [&](std::size_t block) {
        check_interruption();
        const std::size_t first = block * block_rows;
        const std::size_t count = std::min(block_rows, X.rows - first);
        for (std::size_t t = 0; t < trees; ++t) {
            walk_block(nodes.data() + roots[t], X, first, count,
                       [&](std::size_t i, const Node& leaf) {
                           out[(first + i) * trees + t] = leaf.origin & ~missing_left_bit;
                       });
        }
    });
}

template <class Value>
void PackedForest::out_of_bag_sums(const SampleRows<Value>& X, const std::uint8_t* in_bag,
                                   double* sums, std::int64_t* counts) const {
    check_samples(X);
    tbb::parallel_for(std::size_t{0}, block_count(X.rows), [&](std::size_t block) {
        check_interruption();
        const std::size_t first = block * block_rows;
        const std::size_t count = std::min(block_rows, X.rows - first);
        std::fill(sums + first * row_width, sums + (first + count) * row_width, 0.0);
        std::fill(counts + first, counts + first + count, std::int64_t{0});
        for (std::size_t t = 0; t < roots.size(); ++t) {
            const std::uint8_t* drawn = in_bag + t * X.rows + first;
            walk_block(nodes.data() + roots[t], X, first, count,
                       [&](std::size_t i, const Node& leaf) {
                           if (drawn[i] != 0) return;
                           const double* values = fractions.data() + leaf.target * row_width;
                           double* sum = sums + (first + i) * row_width;
                           for (std::size_t c = 0; c < row_width; ++c) sum[c] += values[c];
                           ++counts[first + i];
                       });
        }
    });
}

template void PackedForest::predict_proba(const SampleRows<float>&, double*) const;
template void PackedForest::predict_proba(const SampleRows<double>&, double*) const;
template void PackedForest::apply(const SampleRows<float>&, std::int64_t*) const;
template void PackedForest::apply(const SampleRows<double>&, std::int64_t*) const;
template void PackedForest::out_of_bag_sums(const SampleRows<float>&, const std::uint8_t*,
                                            double*, std::int64_t*) const;
template void PackedForest::out_of_bag_sums(const SampleRows<double>&, const std::uint8_t*,
                                            double*, std::int64_t*) const;
