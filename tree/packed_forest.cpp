#include "tree/packed_forest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/interruption.h"

namespace {

// Samples that walk a tree side by side. Their steps are independent, so the
// processor overlaps the node and feature loads of several of them.
constexpr std::size_t lanes = 8;
// Steps a lane takes between looks at whether it reached its leaf (where it
// then stays): looking costs more than the steps a finished lane wastes.
constexpr std::size_t steps_between_collections = 4;
constexpr std::uint32_t leaf_flag = 1u;
constexpr std::uint32_t missing_left_flag = 2u;
constexpr std::uint32_t leaf_row_shift = 2;
constexpr std::size_t max_leaves = std::size_t{1} << (32 - leaf_row_shift);
// Positions in a tree are byte offsets of its nodes, held in 32 bits.
constexpr std::size_t max_tree_nodes = (std::size_t{1} << 27);
// Feature values a block gathers: the block's rows stay in the first-level
// cache while the block walks a tree.
constexpr std::size_t block_values = 8192;
constexpr std::size_t max_block_rows = 1024;
constexpr std::size_t min_block_rows = 16;
// The key every NaN gets: above the key of every other float32, so that a
// comparison alone sends NaN right.
constexpr std::uint32_t missing_key = 0xFFFFFFFFu;

// Rows per block, from the feature count alone.
std::size_t rows_per_block(std::size_t n_features) {
    const std::size_t fit = block_values / std::max<std::size_t>(n_features, 1);
    return std::min(max_block_rows, std::max(min_block_rows, fit));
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

// An unsigned key of a float32 that orders as the float does: x <= t in
// float32 exactly when key(x) <= key(t), for x and t not NaN. Integer
// comparisons are shorter on a walk's chain of dependent steps than floating
// ones. -0 takes +0's key, as the two compare equal.
std::uint32_t order_key(float value) {
    if (value != value) return missing_key;
    if (value == 0.0f) value = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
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

namespace {

// A hash of a row's bytes: rows match when their bytes do, so -0 and +0
// fractions stay apart and equal NaNs meet, as a comparison of bytes has it.
std::uint64_t row_hash(const double* row, std::size_t width) {
    std::uint64_t hash = 0x9E3779B97F4A7C15ull;
    for (std::size_t c = 0; c < width; ++c) {
        std::uint64_t bits;
        std::memcpy(&bits, row + c, sizeof bits);
        hash = (hash ^ bits) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
    }
    return hash;
}

// Refills slots (a power of two of them) with the rows of table.
void index_rows(std::vector<std::uint32_t>& slots, std::size_t size,
                const std::vector<double>& table, std::size_t width) {
    slots.assign(size, 0);
    const std::size_t mask = size - 1;
    const std::size_t count = table.size() / width;
    for (std::size_t r = 0; r < count; ++r) {
        std::size_t at = row_hash(table.data() + r * width, width) & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = static_cast<std::uint32_t>(r + 1);
    }
}

// The number of row in table (rows of width values, indexed by slots), the
// row appended first when the table lacks it, so rows are numbered in the
// order they are first seen.
std::uint32_t find_or_add_row(std::vector<std::uint32_t>& slots, std::vector<double>& table,
                              std::size_t width, const double* row) {
    const std::size_t count = table.size() / width;
    // At most half the slots taken keeps the probes short.
    if ((count + 1) * 2 > slots.size()) {
        index_rows(slots, std::max<std::size_t>(16, slots.size() * 2), table, width);
    }
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = row_hash(row, width) & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = slots[at];
        if (slot == 0) {
            require(count < max_leaves, "too many leaves");
            slots[at] = static_cast<std::uint32_t>(count + 1);
            table.insert(table.end(), row, row + width);
            return static_cast<std::uint32_t>(count);
        }
        const double* known = table.data() + (slot - 1) * width;
        if (std::memcmp(known, row, width * sizeof(double)) == 0) return slot - 1;
    }
}

}  // namespace

// A tree packed on its own: its leaves hold rows of its own fraction table,
// numbered as the tree first reaches them, until the forest takes it in.
struct PackedForest::PackedTree {
    std::vector<Node> nodes;
    std::vector<std::uint32_t> origins;
    std::vector<double> rows;
};

PackedForest::PackedTree PackedForest::pack(const TreeNodeArrays& tree) const {
    require(tree.node_count >= 1, "a tree needs at least one node");
    require(tree.node_count <= max_tree_nodes, "too many nodes in a tree");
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
    std::vector<Pending> stack;
    stack.reserve(64);
    stack.push_back({0, no_parent});
    std::vector<std::uint8_t> reached(tree.node_count, 0);
    reached[0] = 1;
    PackedTree packed;
    packed.nodes.reserve(tree.node_count);
    packed.origins.reserve(tree.node_count);
    // Leaves that predict the same fractions share a row of the table (pure
    // leaves, most of a deep forest's, need one row per class), which keeps
    // the table in the first-level cache.
    std::vector<std::uint32_t> slots;
    std::vector<double> row(row_width);
    while (!stack.empty()) {
        if (packed.nodes.size() % 4096 == 0) check_interruption();
        const Pending next = stack.back();
        stack.pop_back();
        const std::size_t index = next.index;
        const auto position = static_cast<std::uint32_t>(packed.nodes.size() * sizeof(Node));
        if (next.parent != no_parent) packed.nodes[next.parent].right = position;
        const std::int64_t left = tree.children_left[index];
        const std::int64_t right = tree.children_right[index];
        Node node{};
        if (left == -1 && right == -1) {
            // A leaf sends every sample right, to itself (no key is <= 0, and
            // its missing values do not go left), so a lane that reached it
            // stays until the walk collects it.
            node.threshold_key = 0;
            node.feature = 0;
            node.right = position;
            const double* values = tree.value + index * outputs * tree.max_classes;
            std::size_t column = 0;
            for (std::size_t k = 0; k < outputs; ++k) {
                const double* output_values = values + k * tree.max_classes;
                std::copy(output_values, output_values + n_classes[k], row.begin() + column);
                column += n_classes[k];
            }
            const std::uint32_t local = find_or_add_row(slots, packed.rows, row_width, row.data());
            node.info = leaf_flag | (local << leaf_row_shift);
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
            reached[static_cast<std::size_t>(left)] = 1;
            reached[static_cast<std::size_t>(right)] = 1;
            node.feature = static_cast<std::uint32_t>(feature);
            node.threshold_key = order_key(threshold_below(tree.threshold[index]));
            // x <= NaN holds for no x.
            if (node.threshold_key == missing_key) node.threshold_key = 0;
            if (tree.missing_go_to_left[index] != 0) node.info = missing_left_flag;
            stack.push_back({static_cast<std::size_t>(right), packed.nodes.size()});
            stack.push_back({static_cast<std::size_t>(left), no_parent});
        }
        packed.nodes.push_back(node);
        packed.origins.push_back(static_cast<std::uint32_t>(index));
    }
    return packed;
}

void PackedForest::add_tree(const TreeNodeArrays& tree) {
    add_trees({tree});
}

void PackedForest::add_trees(const std::vector<TreeNodeArrays>& trees) {
    const std::size_t count = trees.size();
    std::vector<PackedTree> packed(count);
    std::vector<std::exception_ptr> errors(count);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t t) {
        check_interruption();
        try {
            packed[t] = pack(trees[t]);
        } catch (const std::invalid_argument&) {
            errors[t] = std::current_exception();
        }
    });
    // The first bad tree in the given order is the one reported, whichever
    // task met its fault first.
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }

    // The forest's rows are numbered as a walk over the trees in order finds
    // them: a tree's rows in its own first-seen order, those the forest
    // already holds taking their number.
    const std::size_t known_values = fractions.size();
    std::vector<std::vector<std::uint32_t>> forest_rows(count);
    try {
        for (std::size_t t = 0; t < count; ++t) {
            const std::vector<double>& rows = packed[t].rows;
            for (std::size_t r = 0; r < rows.size(); r += row_width) {
                forest_rows[t].push_back(
                    find_or_add_row(fraction_slots, fractions, row_width, rows.data() + r));
            }
        }
    } catch (...) {
        fractions.resize(known_values);
        index_rows(fraction_slots, fraction_slots.size(), fractions, row_width);
        throw;
    }

    std::vector<std::size_t> starts(count + 1, nodes.size());
    for (std::size_t t = 0; t < count; ++t) starts[t + 1] = starts[t] + packed[t].nodes.size();
    nodes.resize(starts[count]);
    origins.resize(starts[count]);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t t) {
        const PackedTree& tree = packed[t];
        const std::vector<std::uint32_t>& remap = forest_rows[t];
        Node* out = nodes.data() + starts[t];
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            Node node = tree.nodes[i];
            if ((node.info & leaf_flag) != 0) {
                node.info = leaf_flag | (remap[node.info >> leaf_row_shift] << leaf_row_shift);
            }
            out[i] = node;
        }
        std::copy(tree.origins.begin(), tree.origins.end(), origins.begin() + starts[t]);
    });
    for (std::size_t t = 0; t < count; ++t) roots.push_back(starts[t]);
}

template <class Samples>
void PackedForest::check_samples(const Samples& X) const {
    require(X.columns == n_features, "X has " + std::to_string(X.columns) +
                                         " features, but the forest is fitted on " +
                                         std::to_string(n_features));
}

namespace {

// A block of samples gathered as the order keys of their float32 values,
// one row after another, and one spare row that lanes without a sample walk.
struct Block {
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t stride = 1;
    bool has_missing = false;
    std::vector<std::uint32_t> rows;
    // Each sample's leaf in the tree last walked, as its row of the fraction
    // table; the spare slot at count takes the steps of idle lanes.
    std::vector<std::uint32_t> leaves;
    // Sparse blocks only: every feature's column among the rows' columns,
    // which hold just the features some row of the block has; column 0 is
    // the zeros of every other feature. A block then fits in the second-level
    // cache however many features X has, where full rows of tens of
    // thousands of features would not.
    bool remapped = false;
    std::vector<std::uint32_t> column_of;
    std::vector<std::uint32_t> present;
};

// scikit-learn compares X cast to float32; rounding once here is the same
// cast.
template <class Value>
void gather(const SampleRows<Value>& X, std::size_t first, std::size_t count, Block& block) {
    block.first = first;
    block.count = count;
    block.stride = std::max<std::size_t>(X.columns, 1);
    block.rows.assign((count + 1) * block.stride, order_key(0.0f));
    block.leaves.assign(count + 1, 0);
    std::uint32_t missing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Value* row = X.data + static_cast<std::ptrdiff_t>(first + i) * X.row_stride;
        std::uint32_t* keys = block.rows.data() + i * block.stride;
        for (std::size_t j = 0; j < X.columns; ++j) {
            const Value value = row[static_cast<std::ptrdiff_t>(j) * X.column_stride];
            keys[j] = order_key(static_cast<float>(value));
            missing |= static_cast<std::uint32_t>(keys[j] == missing_key);
        }
    }
    block.has_missing = missing != 0;
}

// Walks every sample of the block through the tree and leaves its leaf in
// block.leaves. Lanes take steps_between_collections steps without looking
// where they are (a lane at a leaf stays there); then every lane at a leaf
// records it and takes the next sample. Once the samples run out, lanes walk
// the spare row into the spare slot. Every choice is arithmetic: which child
// a sample takes is unpredictable, and a mispredicted branch would discard
// the other lanes' steps too. Blocks without NaN skip the missing-value
// test: NaN's key alone would send it right.
template <bool with_missing, bool record_positions, bool remapped, class Node>
void walk_lanes(const Node* tree, Block& block) {
    const std::uint32_t* column_of = block.column_of.data();
    const auto* base = reinterpret_cast<const unsigned char*>(tree);
    const std::size_t count = block.count;
    const auto spare = static_cast<std::uint32_t>(count);
    const std::uint32_t* rows = block.rows.data();
    std::uint32_t* leaves = block.leaves.data();
    const std::size_t stride = block.stride;
    std::uint32_t position[lanes];
    std::uint32_t slot[lanes];
    const std::uint32_t* row[lanes];
    for (std::size_t l = 0; l < lanes; ++l) {
        position[l] = 0;
        slot[l] = static_cast<std::uint32_t>(std::min(l, count));
        row[l] = rows + slot[l] * stride;
    }
    std::size_t next = lanes;
    std::size_t done = 0;
    while (done < count) {
        for (std::size_t step = 0; step < steps_between_collections; ++step) {
            for (std::size_t l = 0; l < lanes; ++l) {
                const std::uint32_t at = position[l];
                const Node& node = *reinterpret_cast<const Node*>(base + at);
                const std::uint32_t x = row[l][remapped ? column_of[node.feature] : node.feature];
                // All ones when the sample goes right (x above the threshold):
                // the sign of a 64-bit difference of 32-bit keys.
                std::uint64_t go_right =
                    static_cast<std::uint64_t>((static_cast<std::int64_t>(node.threshold_key) -
                                                static_cast<std::int64_t>(x)) >>
                                               63);
                if (with_missing) {
                    const std::uint64_t missing_left =
                        static_cast<std::uint64_t>(x == missing_key) & (node.info >> 1);
                    go_right &= missing_left - 1u;
                }
                // A select by mask: compilers turn a conditional into a
                // branch here, which mispredicts half the time.
                const std::uint32_t left_child = at + static_cast<std::uint32_t>(sizeof(Node));
                position[l] =
                    left_child ^ ((left_child ^ node.right) & static_cast<std::uint32_t>(go_right));
            }
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            const std::uint32_t at = position[l];
            const std::uint32_t info = reinterpret_cast<const Node*>(base + at)->info;
            const std::uint32_t leaf = info & leaf_flag;
            const std::uint32_t sample = slot[l];
            leaves[sample] = record_positions ? at : info >> leaf_row_shift;
            done += leaf & static_cast<std::uint32_t>(sample != spare);
            const std::uint32_t stay = leaf - 1u;  // all ones unless at a leaf
            const auto refill = static_cast<std::uint32_t>(std::min(next, count));
            const std::uint32_t taken = (sample & stay) | (refill & ~stay);
            position[l] = at & stay;
            slot[l] = taken;
            row[l] = rows + taken * stride;
            next += leaf;
        }
    }
}

// Leaves the leaves' rows of the fraction table in block.leaves, or their
// positions in the tree when record_positions.
template <bool record_positions = false, class Node>
void walk(const Node* tree, Block& block) {
    if (block.remapped) {
        if (block.has_missing) {
            walk_lanes<true, record_positions, true>(tree, block);
        } else {
            walk_lanes<false, record_positions, true>(tree, block);
        }
    } else if (block.has_missing) {
        walk_lanes<true, record_positions, false>(tree, block);
    } else {
        walk_lanes<false, record_positions, false>(tree, block);
    }
}

// A block of rows of a CSR matrix, with its columns remapped (see Block).
// column_of is all zeros between blocks: a block sets the entries of its
// features and wipes them once its work is done. Each thread keeps its
// block, which holds no result of a block after its work.
void scatter(const CompressedRows& X, std::size_t first, std::size_t count, Block& block) {
    block.first = first;
    block.count = count;
    block.remapped = true;
    if (block.column_of.size() != X.columns) block.column_of.assign(X.columns, 0);
    block.present.clear();
    std::uint32_t missing = 0;
    visit_compressed(X.matrix, [&](const auto* offsets, const auto* indices, const auto* values) {
        const auto begin = offsets[first];
        const auto end = offsets[first + count];
        for (auto t = begin; t < end; ++t) {
            std::uint32_t& column = block.column_of[static_cast<std::size_t>(indices[t])];
            if (column != 0) continue;
            block.present.push_back(static_cast<std::uint32_t>(indices[t]));
            column = static_cast<std::uint32_t>(block.present.size());
        }
        block.stride = block.present.size() + 1;
        block.rows.assign((count + 1) * block.stride, order_key(0.0f));
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t* keys = block.rows.data() + i * block.stride;
            for (auto t = offsets[first + i]; t < offsets[first + i + 1]; ++t) {
                const std::uint32_t key = order_key(static_cast<float>(values[t]));
                keys[block.column_of[static_cast<std::size_t>(indices[t])]] = key;
                missing |= static_cast<std::uint32_t>(key == missing_key);
            }
        }
    });
    block.leaves.assign(count + 1, 0);
    block.has_missing = missing != 0;
}

void wipe(Block& block) {
    for (const std::uint32_t feature : block.present) block.column_of[feature] = 0;
}

// Rows per sparse block: the block's keys grow with its rows times the
// columns they hold between them, which grow with its rows too, so the rows
// go as the square root of a budget over the mean entries of a row. More rows
// keep the lanes busy while a few samples walk long paths.
std::size_t sparse_rows_per_block(const CompressedRows& X) {
    constexpr double key_budget = 1 << 17;
    std::size_t entries = 0;
    visit_compressed(X.matrix, [&](const auto* offsets, const auto*, const auto*) {
        entries = static_cast<std::size_t>(offsets[X.rows]);
    });
    const double mean = std::max(
        1.0, static_cast<double>(entries) / static_cast<double>(std::max<std::size_t>(X.rows, 1)));
    const auto rows = static_cast<std::size_t>(std::sqrt(key_budget / mean));
    return std::min(max_block_rows, std::max(min_block_rows, rows));
}

std::size_t rows_of_blocks(const CompressedRows& X) {
    return sparse_rows_per_block(X);
}

template <class Value>
std::size_t rows_of_blocks(const SampleRows<Value>& X) {
    return rows_per_block(X.columns);
}

template <class Work>
void for_each_block(const CompressedRows& X, Work&& work) {
    const std::size_t block_rows = rows_of_blocks(X);
    const std::size_t blocks = (X.rows + block_rows - 1) / block_rows;
    tbb::enumerable_thread_specific<Block> local;
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t index) {
        check_interruption();
        Block& block = local.local();
        const std::size_t first = index * block_rows;
        scatter(X, first, std::min(block_rows, X.rows - first), block);
        work(block);
        wipe(block);
    });
}

// Calls work(block) for every block of X's rows, in parallel.
template <class Value, class Work>
void for_each_block(const SampleRows<Value>& X, Work&& work) {
    const std::size_t block_rows = rows_of_blocks(X);
    const std::size_t blocks = (X.rows + block_rows - 1) / block_rows;
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t index) {
        check_interruption();
        Block block;
        const std::size_t first = index * block_rows;
        gather(X, first, std::min(block_rows, X.rows - first), block);
        work(block);
    });
}

}  // namespace

template <class Samples>
void PackedForest::predict_proba(const Samples& X, double* out) const {
    check_samples(X);
    require(!roots.empty(), "the forest has no trees");
    const double tree_total = static_cast<double>(roots.size());
    for_each_block(X, [&](Block& block) {
        const std::size_t count = block.count;
        std::vector<double> sums(count * row_width, 0.0);
        for (const std::size_t root : roots) {
            const Node* tree = nodes.data() + root;
            walk(tree, block);
            for (std::size_t i = 0; i < count; ++i) {
                const double* values = fractions.data() + block.leaves[i] * row_width;
                double* sum = sums.data() + i * row_width;
                for (std::size_t c = 0; c < row_width; ++c) sum[c] += values[c];
            }
        }
        // scikit-learn divides the sum by the tree count (not a product by
        // its inverse), which rounds differently.
        double* rows = out + block.first * row_width;
        for (std::size_t v = 0; v < count * row_width; ++v) rows[v] = sums[v] / tree_total;
    });
}

template <class Samples>
void PackedForest::apply(const Samples& X, std::int64_t* out) const {
    check_samples(X);
    const std::size_t trees = roots.size();
    for_each_block(X, [&](Block& block) {
        for (std::size_t t = 0; t < trees; ++t) {
            walk<true>(nodes.data() + roots[t], block);
            const std::uint32_t* tree_origins = origins.data() + roots[t];
            for (std::size_t i = 0; i < block.count; ++i) {
                out[(block.first + i) * trees + t] = tree_origins[block.leaves[i] / sizeof(Node)];
            }
        }
    });
}

template <class Samples>
void PackedForest::decision_paths(const Samples& X, const std::int64_t* node_offsets,
                                  std::vector<std::int64_t>& paths_offsets,
                                  std::vector<std::int64_t>& paths) const {
    check_samples(X);
    const std::size_t block_rows = rows_of_blocks(X);
    const std::size_t blocks = (X.rows + block_rows - 1) / block_rows;
    // Each block's paths apart, joined in block order afterwards.
    std::vector<std::vector<std::int64_t>> block_paths(blocks);
    paths_offsets.assign(X.rows + 1, 0);
    for_each_block(X, [&](Block& block) {
        std::vector<std::int64_t>& out = block_paths[block.first / block_rows];
        for (std::size_t i = 0; i < block.count; ++i) {
            const std::uint32_t* row = block.rows.data() + i * block.stride;
            const std::size_t before = out.size();
            for (std::size_t t = 0; t < roots.size(); ++t) {
                const auto* base = reinterpret_cast<const unsigned char*>(nodes.data() + roots[t]);
                const std::uint32_t* tree_origins = origins.data() + roots[t];
                std::uint32_t at = 0;
                for (;;) {
                    const Node& node = *reinterpret_cast<const Node*>(base + at);
                    out.push_back(node_offsets[t] + tree_origins[at / sizeof(Node)]);
                    if ((node.info & leaf_flag) != 0) break;
                    const std::uint32_t x =
                        row[block.remapped ? block.column_of[node.feature] : node.feature];
                    // The walk's rule: right above the threshold, NaN left only
                    // where the split sends it left.
                    const bool right = x > node.threshold_key &&
                                       !(x == missing_key && (node.info & missing_left_flag) != 0);
                    at = right ? node.right : at + static_cast<std::uint32_t>(sizeof(Node));
                }
            }
            paths_offsets[block.first + i + 1] = static_cast<std::int64_t>(out.size() - before);
        }
    });
    for (std::size_t i = 0; i < X.rows; ++i) paths_offsets[i + 1] += paths_offsets[i];
    paths.clear();
    paths.reserve(static_cast<std::size_t>(paths_offsets[X.rows]));
    for (const std::vector<std::int64_t>& part : block_paths) {
        paths.insert(paths.end(), part.begin(), part.end());
    }
}

template <class Samples>
void PackedForest::out_of_bag_sums(const Samples& X, const std::uint8_t* in_bag, double* sums,
                                   std::int64_t* counts) const {
    check_samples(X);
    for_each_block(X, [&](Block& block) {
        const std::size_t first = block.first;
        const std::size_t count = block.count;
        std::fill(sums + first * row_width, sums + (first + count) * row_width, 0.0);
        std::fill(counts + first, counts + first + count, std::int64_t{0});
        for (std::size_t t = 0; t < roots.size(); ++t) {
            const Node* tree = nodes.data() + roots[t];
            walk(tree, block);
            const std::uint8_t* drawn = in_bag + t * X.rows + first;
            for (std::size_t i = 0; i < count; ++i) {
                if (drawn[i] != 0) continue;
                const double* values = fractions.data() + block.leaves[i] * row_width;
                double* sum = sums + (first + i) * row_width;
                for (std::size_t c = 0; c < row_width; ++c) sum[c] += values[c];
                ++counts[first + i];
            }
        }
    });
}

template void PackedForest::predict_proba(const SampleRows<float>&, double*) const;
template void PackedForest::predict_proba(const SampleRows<double>&, double*) const;
template void PackedForest::apply(const SampleRows<float>&, std::int64_t*) const;
template void PackedForest::apply(const SampleRows<double>&, std::int64_t*) const;
template void PackedForest::out_of_bag_sums(const SampleRows<float>&, const std::uint8_t*, double*,
                                            std::int64_t*) const;
template void PackedForest::out_of_bag_sums(const SampleRows<double>&, const std::uint8_t*, double*,
                                            std::int64_t*) const;
template void PackedForest::predict_proba(const CompressedRows&, double*) const;
template void PackedForest::decision_paths(const SampleRows<float>&, const std::int64_t*,
                                           std::vector<std::int64_t>&,
                                           std::vector<std::int64_t>&) const;
template void PackedForest::decision_paths(const SampleRows<double>&, const std::int64_t*,
                                           std::vector<std::int64_t>&,
                                           std::vector<std::int64_t>&) const;
template void PackedForest::decision_paths(const CompressedRows&, const std::int64_t*,
                                           std::vector<std::int64_t>&,
                                           std::vector<std::int64_t>&) const;
template void PackedForest::apply(const CompressedRows&, std::int64_t*) const;
template void PackedForest::out_of_bag_sums(const CompressedRows&, const std::uint8_t*, double*,
                                            std::int64_t*) const;
