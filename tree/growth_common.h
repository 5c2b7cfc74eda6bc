#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/interruption.h"
#include "tree/histogram_growth.h"

// What the dense and the sparse growth share: scikit-learn's draws, its
// criterion formulas, the node bookkeeping, the feature draws of its
// node_split and its depth-first and best-first builders. A growth derives
// from TreeGrowthCore and hands itself to grow(), which calls back (at
// compile time, once per feature or node) for what reads X:
//   void begin_split(start, end)         before a node's features are drawn
//   bool feature_is_constant(f, start, end, n_node, node_weight, best)
//                                        searches f, true when constant
//   std::size_t split_samples(start, end, best)
//                                        partitions, filling the child sums
// with best of the growth's Choice type (found, proxy, feature, threshold,
// missing_go_to_left).

namespace tree_growth {

constexpr double infinity = std::numeric_limits<double>::infinity();
// scikit-learn's tolerance for a pure node and for min_impurity_decrease.
constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr std::uint32_t rand_r_max = 0x7FFFFFFFu;
constexpr std::int64_t tree_leaf = -1;
constexpr std::int64_t tree_undefined = -2;

// scikit-learn's rand_r replacement (a 32-bit xorshift) and the two draws its
// splitters make from it, so that a tree draws the features and thresholds
// scikit-learn's would for the same seed.
struct SplitterRandom {
    std::uint32_t state;

    std::uint32_t next() {
        if (state == 0) state = 1;
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % (rand_r_max + 1u);
    }
    long integer(long low, long high) {
        return low + static_cast<long>(static_cast<long long>(next()) % (high - low));
    }
    double uniform(double low, double high) {
        return ((high - low) * static_cast<double>(next()) / static_cast<double>(rand_r_max)) + low;
    }
};

// scikit-learn's FEATURE_THRESHOLD, compared in the features' own precision:
// values closer than this are one value to its splitters.
template <class T>
constexpr T feature_threshold = static_cast<T>(1e-7f);

// scikit-learn's threshold between two adjacent values: their midpoint,
// or the lower one where the midpoint rounds onto the upper or overflows.
inline double midpoint_threshold(double below, double above) {
    const double threshold = below / 2.0 + above / 2.0;
    if (threshold == above || threshold == infinity || threshold == -infinity) return below;
    return threshold;
}

// The classes of y as every tree of one call sees them.
struct ClassLayout {
    std::size_t n_outputs;
    std::vector<std::int64_t> n_classes;
    std::size_t max_classes;
    // Per sample and output, the slot of its class among a node's class sums
    // (output k's classes from k * max_classes).
    std::vector<std::int32_t> class_slots;
};

// Checks the input common to both growths and lays out the classes of y
// (n_samples x n_outputs class codes, row-major). Throws
// std::invalid_argument as grow_trees documents.
ClassLayout check_growth_input(std::size_t n, std::size_t p, const std::int64_t* y,
                               const std::vector<std::int64_t>& n_classes, const double* weights,
                               std::size_t weight_rows, std::size_t n_trees,
                               const GrowthSettings& settings, const BootstrapDraws& bootstrap);

// The weights scikit-learn's forest hands to a tree: each base weight times
// the times its bootstrap drew the sample.
std::vector<double> bootstrap_weights(const double* base, std::size_t n, std::uint32_t seed,
                                      std::size_t n_draws);

// Grows one tree per seed in parallel: grow_one(weights, seed) on the tree's
// weight row, times its bootstrap draws when there are any.
template <class GrowOne>
std::vector<GrownTree> grow_each(std::size_t n, const double* weights, std::size_t weight_rows,
                                 const std::vector<std::uint64_t>& seeds,
                                 const BootstrapDraws& bootstrap, GrowOne grow_one) {
    const bool drawn = bootstrap.seeds != nullptr;
    std::vector<GrownTree> trees(seeds.size());
    run_parallel_steps(seeds.size(), [&](std::size_t t) {
        const double* row = weights + (weight_rows == 1 ? 0 : t * n);
        std::vector<double> drawn_weights;
        if (drawn) {
            drawn_weights = bootstrap_weights(row, n, bootstrap.seeds[t], bootstrap.n_draws);
            row = drawn_weights.data();
        }
        trees[t] = grow_one(row, seeds[t]);
    });
    return trees;
}

// A node's values of one feature grouped by value (or by quantile bin),
// ascending, each group with its count, weight and class sums.
template <class T>
struct ValueGroups {
    std::vector<T> value;  // a bin's upper bound when approximate
    std::vector<std::int64_t> count;
    std::vector<double> weight;
    std::vector<double> sums;         // group g's class sums from g * slots
    std::vector<std::uint16_t> bins;  // quantile bin of each group, when approximate
    std::size_t size = 0;
    // Groups are quantile bins holding several values: a chosen boundary
    // gets its threshold from the node's values once the split is chosen.
    bool approximate = false;

    // Room for capacity groups; the arrays only grow, so that a node's scan
    // does not allocate.
    void begin(std::size_t capacity, std::size_t slots) {
        approximate = false;
        size = 0;
        if (value.size() >= capacity) return;
        value.resize(capacity);
        count.resize(capacity);
        weight.resize(capacity);
        bins.resize(capacity);
        sums.resize(capacity * slots);
    }

    // No boundary between groups: scikit-learn's test for a constant
    // feature.
    bool constant() const {
        return size == 0 || !(value[size - 1] > static_cast<T>(value[0] + feature_threshold<T>));
    }
};

// A sample of the tree where the node scans read it: its row, its class slot
// (of the first output) and its weight travel with it through the
// partitions, so a scan gathers only the feature it reads.
struct SampleRecord {
    std::int32_t index;
    std::int32_t slot;
    double weight;
};

struct SplitOutcome {
    bool found = false;
    long feature = 0;
    double threshold = 0.0;
    bool missing_go_to_left = false;
    std::size_t position = 0;  // first sample of the right child
    double impurity_left = infinity;
    double impurity_right = infinity;
    double improvement = -infinity;
    double weight_left = 0.0;  // the children's weights, as their own sums give them
    double weight_right = 0.0;
};

class TreeGrowthCore {
protected:
    // Keeps the samples of non-zero weight, in row order.
    TreeGrowthCore(const ClassLayout& layout, const GrowthSettings& settings, const double* weights,
                   std::size_t n, std::size_t p, std::uint64_t seed);

    template <class Growth>
    GrownTree grow(Growth& growth) {
        if (settings.max_leaf_nodes < 0) {
            grow_depth_first(growth);
        } else {
            grow_best_first(growth);
        }
        tree.max_depth = max_depth_seen;
        return std::move(tree);
    }

    // scikit-learn's criterion formulas, term for term, so that impurities
    // and the comparisons between candidates round as its own.
    double impurity_of(const double* sums, double weight) const {
        if (layout.n_outputs == 1 && !settings.entropy) {
            // The common case, with the same operations in the same order.
            const std::int64_t classes = layout.n_classes[0];
            double squares = 0.0;
            for (std::int64_t c = 0; c < classes; ++c) squares += sums[c] * sums[c];
            return (0.0 + (1.0 - squares / (weight * weight))) / 1.0;
        }
        double total = 0.0;
        for (std::size_t k = 0; k < layout.n_outputs; ++k) {
            const double* output = sums + k * layout.max_classes;
            const std::int64_t classes = layout.n_classes[k];
            if (settings.entropy) {
                for (std::int64_t c = 0; c < classes; ++c) {
                    double fraction = output[c];
                    if (fraction > 0.0) {
                        fraction /= weight;
                        total -= fraction * (std::log(fraction) / std::log(2.0));
                    }
                }
            } else {
                double squares = 0.0;
                for (std::int64_t c = 0; c < classes; ++c) squares += output[c] * output[c];
                total += 1.0 - squares / (weight * weight);
            }
        }
        return total / static_cast<double>(layout.n_outputs);
    }

    // Class sums and weight of samples[start, end), summed in sample order.
    double node_statistics(std::size_t start, std::size_t end, double* sums) const {
        std::fill(sums, sums + slots, 0.0);
        double total = 0.0;
        if (layout.n_outputs == 1) {
            for (std::size_t position = start; position < end; ++position) {
                const SampleRecord& sample = samples[position];
                sums[sample.slot] += sample.weight;
                total += sample.weight;
            }
            return total;
        }
        for (std::size_t position = start; position < end; ++position) {
            add_sample(sums, samples[position]);
            total += samples[position].weight;
        }
        return total;
    }

    void add_sample(double* sums, const SampleRecord& sample) const {
        const std::size_t outputs = layout.n_outputs;
        if (outputs == 1) {
            sums[sample.slot] += sample.weight;
            return;
        }
        const std::size_t i = static_cast<std::size_t>(sample.index);
        for (std::size_t k = 0; k < outputs; ++k) {
            sums[layout.class_slots[i * outputs + k]] += sample.weight;
        }
    }

    // scikit-learn's proxy of the impurity improvement for the children that
    // left_sums and left_weight describe (the right child is the rest).
    double proxy_improvement(double node_weight, double left_weight, double& right_weight) {
        right_weight = node_weight - left_weight;
        if (layout.n_outputs == 1 && !settings.entropy) {
            // impurity_of's common case for both children in one pass, with
            // the same operations in the same order.
            const std::int64_t classes = layout.n_classes[0];
            double squares_left = 0.0;
            double squares_right = 0.0;
            for (std::int64_t c = 0; c < classes; ++c) {
                const double left = left_sums[static_cast<std::size_t>(c)];
                const double right = node_sums[static_cast<std::size_t>(c)] - left;
                squares_left += left * left;
                squares_right += right * right;
            }
            const double impurity_left =
                (0.0 + (1.0 - squares_left / (left_weight * left_weight))) / 1.0;
            const double impurity_right =
                (0.0 + (1.0 - squares_right / (right_weight * right_weight))) / 1.0;
            return -right_weight * impurity_right - left_weight * impurity_left;
        }
        for (std::size_t s = 0; s < slots; ++s) right_sums[s] = node_sums[s] - left_sums[s];
        const double impurity_left = impurity_of(left_sums.data(), left_weight);
        const double impurity_right = impurity_of(right_sums.data(), right_weight);
        return -right_weight * impurity_right - left_weight * impurity_left;
    }

    // proxy_improvement for a candidate whose children both reach
    // min_weight_leaf, -infinity (which loses to every candidate) otherwise.
    double weighted_proxy(double node_weight, double left_weight) {
        const double right_weight = node_weight - left_weight;
        if (left_weight < min_weight_leaf || right_weight < min_weight_leaf) return -infinity;
        double unused;
        return proxy_improvement(node_weight, left_weight, unused);
    }

    bool sizes_allowed(std::int64_t n_left, std::int64_t n_right) const {
        return n_left >= settings.min_samples_leaf && n_right >= settings.min_samples_leaf;
    }

    void begin_children() {
        std::fill(child_left_sums.begin(), child_left_sums.end(), 0.0);
        std::fill(child_right_sums.begin(), child_right_sums.end(), 0.0);
        child_left_weight = 0.0;
        child_right_weight = 0.0;
    }

    // Moves a sample to its side and adds it to that side's sums, which
    // therefore see each child's samples in the child's order, as the
    // child's own node_statistics would.
    void send(const SampleRecord& sample, bool goes_left, std::size_t& left, std::size_t& right) {
        if (goes_left) {
            samples[left++] = sample;
            add_sample(child_left_sums.data(), sample);
            child_left_weight += sample.weight;
        } else {
            partition_buffer[right++] = sample;
            add_sample(child_right_sums.data(), sample);
            child_right_weight += sample.weight;
        }
    }

    const ClassLayout& layout;
    const GrowthSettings& settings;
    const std::size_t slots;
    SplitterRandom random;
    std::vector<SampleRecord> samples;  // the node's samples contiguous, in row order
    std::vector<SampleRecord> partition_buffer;
    // Feature indices in 32 bits: two lists of every feature per tree grown
    // at once add up with tens of thousands of features.
    std::vector<std::int32_t> features;
    std::vector<std::int32_t> constant_features;
    double weighted_n_samples = 0.0;
    double min_weight_leaf = 0.0;
    long max_depth = 0;
    long max_depth_seen = -1;
    GrownTree tree;

    std::vector<double> node_sums, left_sums, right_sums;
    // The last split's children: their class sums, each summed in sample
    // order over its own samples.
    std::vector<double> child_left_sums, child_right_sums;
    double child_left_weight = 0.0, child_right_weight = 0.0;

private:
    struct StackRecord {
        std::size_t start, end;
        long depth;
        std::int64_t parent;
        bool is_left;
        double impurity;
        long n_constant_features;
        // The node's class sums wait in the stack's slot of pending sums
        // when known: summed by the parent over the same samples in the same
        // order as the node would sum them.
        bool has_sums;
        double weight;
    };

    struct FrontierRecord {
        std::int64_t node_id;
        std::size_t start, end, position;
        long depth;
        bool is_leaf;
        double impurity, impurity_left, impurity_right, improvement;
    };

    // scikit-learn's node_split: features drawn without replacement by
    // Fisher-Yates until max_features non-constant ones were looked at,
    // constant features remembered for the node's descendants.
    template <class Growth>
    SplitOutcome node_split(Growth& growth, std::size_t start, std::size_t end, double impurity,
                            double node_weight, long& n_constant_features) {
        const long n_features = static_cast<long>(features.size());
        const std::int64_t n_node = static_cast<std::int64_t>(end - start);
        growth.begin_split(start, end);
        long f_i = n_features;
        long n_visited = 0, n_found_constants = 0, n_drawn_constants = 0;
        const long n_known_constants = n_constant_features;
        long n_total_constants = n_known_constants;
        typename Growth::Choice best;
        while (f_i > n_total_constants && (n_visited < settings.max_features ||
                                           n_visited <= n_found_constants + n_drawn_constants)) {
            ++n_visited;
            long f_j = random.integer(n_drawn_constants, f_i - n_found_constants);
            if (f_j < n_known_constants) {
                std::swap(features[static_cast<std::size_t>(n_drawn_constants)],
                          features[static_cast<std::size_t>(f_j)]);
                ++n_drawn_constants;
                continue;
            }
            f_j += n_found_constants;
            const long f = features[static_cast<std::size_t>(f_j)];
            if (growth.feature_is_constant(f, start, end, n_node, node_weight, best)) {
                std::swap(features[static_cast<std::size_t>(f_j)],
                          features[static_cast<std::size_t>(n_total_constants)]);
                ++n_found_constants;
                ++n_total_constants;
                continue;
            }
            --f_i;
            std::swap(features[static_cast<std::size_t>(f_i)],
                      features[static_cast<std::size_t>(f_j)]);
        }
        // The first n_known_constants entries keep their order for the
        // node's siblings and descendants; newly found ones follow them.
        std::copy_n(constant_features.begin(), n_known_constants, features.begin());
        std::copy_n(features.begin() + n_known_constants, n_found_constants,
                    constant_features.begin() + n_known_constants);
        n_constant_features = n_total_constants;

        SplitOutcome outcome;
        if (!best.found) return outcome;
        const std::size_t left_end = growth.split_samples(start, end, best);
        if (left_end == start || left_end == end) return outcome;
        const double left_weight = child_left_weight;
        outcome.weight_left = left_weight;
        outcome.weight_right = child_right_weight;
        // The right child's impurity from the difference, as scikit-learn
        // computes it.
        const double right_weight = node_weight - left_weight;
        for (std::size_t s = 0; s < slots; ++s) right_sums[s] = node_sums[s] - child_left_sums[s];
        outcome.found = true;
        outcome.feature = best.feature;
        outcome.threshold = best.threshold;
        outcome.missing_go_to_left = best.missing_go_to_left;
        outcome.position = left_end;
        outcome.impurity_left = impurity_of(child_left_sums.data(), left_weight);
        outcome.impurity_right = impurity_of(right_sums.data(), right_weight);
        outcome.improvement = (node_weight / weighted_n_samples) *
                              (impurity - (right_weight / node_weight * outcome.impurity_right) -
                               (left_weight / node_weight * outcome.impurity_left));
        return outcome;
    }

    std::int64_t add_node(std::int64_t parent, bool is_left, bool is_leaf,
                          const SplitOutcome& split, double impurity, std::size_t n_node,
                          double node_weight);
    bool leaf_by_size(long depth, std::size_t n_node, double node_weight) const;
    void make_leaf(std::int64_t id, bool keep_missing_side);

    template <class Growth>
    void grow_depth_first(Growth& growth) {
        std::vector<StackRecord> stack;
        std::vector<double> pending_sums;  // stack slot k's sums from k * slots
        stack.push_back({0, samples.size(), 0, tree_undefined, false, infinity, 0, false, 0.0});
        bool first = true;
        while (!stack.empty()) {
            check_interruption();
            const std::size_t slot = stack.size() - 1;
            StackRecord record = stack.back();
            stack.pop_back();
            const std::size_t n_node = record.end - record.start;
            double node_weight;
            if (record.has_sums) {
                std::copy_n(pending_sums.begin() + static_cast<std::ptrdiff_t>(slot * slots), slots,
                            node_sums.begin());
                node_weight = record.weight;
            } else {
                node_weight = node_statistics(record.start, record.end, node_sums.data());
            }
            bool is_leaf = leaf_by_size(record.depth, n_node, node_weight);
            if (first) {
                record.impurity = impurity_of(node_sums.data(), node_weight);
                first = false;
            }
            is_leaf = is_leaf || record.impurity <= epsilon;
            SplitOutcome split;
            if (!is_leaf) {
                split = node_split(growth, record.start, record.end, record.impurity, node_weight,
                                   record.n_constant_features);
                is_leaf =
                    !split.found || split.improvement + epsilon < settings.min_impurity_decrease;
            }
            const std::int64_t id = add_node(record.parent, record.is_left, is_leaf, split,
                                             record.impurity, n_node, node_weight);
            if (!is_leaf) {
                // The children take this node's slot and the next.
                pending_sums.resize(std::max(pending_sums.size(), (slot + 2) * slots));
                std::copy_n(child_right_sums.begin(), slots,
                            pending_sums.begin() + static_cast<std::ptrdiff_t>(slot * slots));
                std::copy_n(child_left_sums.begin(), slots,
                            pending_sums.begin() + static_cast<std::ptrdiff_t>((slot + 1) * slots));
                stack.push_back({split.position, record.end, record.depth + 1, id, false,
                                 split.impurity_right, record.n_constant_features, true,
                                 split.weight_right});
                stack.push_back({record.start, split.position, record.depth + 1, id, true,
                                 split.impurity_left, record.n_constant_features, true,
                                 split.weight_left});
            }
            if (record.depth > max_depth_seen) max_depth_seen = record.depth;
        }
    }

    static bool lower_improvement(const FrontierRecord& left, const FrontierRecord& right) {
        return left.improvement < right.improvement;
    }

    template <class Growth>
    FrontierRecord add_split_node(Growth& growth, std::size_t start, std::size_t end, bool is_first,
                                  bool is_left, std::int64_t parent, long depth, double impurity) {
        const std::size_t n_node = end - start;
        const double node_weight = node_statistics(start, end, node_sums.data());
        if (is_first) impurity = impurity_of(node_sums.data(), node_weight);
        bool is_leaf = leaf_by_size(depth, n_node, node_weight) || impurity <= epsilon;
        SplitOutcome split;
        if (!is_leaf) {
            long n_constant_features = 0;
            split = node_split(growth, start, end, impurity, node_weight, n_constant_features);
            is_leaf = !split.found || split.improvement + epsilon < settings.min_impurity_decrease;
        }
        // A split node may become a leaf when it leaves the frontier: it
        // keeps its split, and scikit-learn its missing-value side.
        const std::int64_t id =
            add_node(parent, is_left, false, split, impurity, n_node, node_weight);
        if (is_leaf) make_leaf(id, false);
        FrontierRecord record{id,      start,    end,      end,      depth,
                              is_leaf, impurity, impurity, impurity, 0.0};
        if (!is_leaf) {
            record.position = split.position;
            record.improvement = split.improvement;
            record.impurity_left = split.impurity_left;
            record.impurity_right = split.impurity_right;
        }
        return record;
    }

    template <class Growth>
    void grow_best_first(Growth& growth) {
        std::vector<FrontierRecord> frontier;
        long max_split_nodes = settings.max_leaf_nodes - 1;
        frontier.push_back(
            add_split_node(growth, 0, samples.size(), true, true, tree_undefined, 0, infinity));
        std::push_heap(frontier.begin(), frontier.end(), lower_improvement);
        while (!frontier.empty()) {
            check_interruption();
            std::pop_heap(frontier.begin(), frontier.end(), lower_improvement);
            const FrontierRecord record = frontier.back();
            frontier.pop_back();
            if (record.is_leaf || max_split_nodes <= 0) {
                make_leaf(record.node_id, true);
            } else {
                --max_split_nodes;
                const FrontierRecord left =
                    add_split_node(growth, record.start, record.position, false, true,
                                   record.node_id, record.depth + 1, record.impurity_left);
                const FrontierRecord right =
                    add_split_node(growth, record.position, record.end, false, false,
                                   record.node_id, record.depth + 1, record.impurity_right);
                frontier.push_back(left);
                std::push_heap(frontier.begin(), frontier.end(), lower_improvement);
                frontier.push_back(right);
                std::push_heap(frontier.begin(), frontier.end(), lower_improvement);
            }
            if (record.depth > max_depth_seen) max_depth_seen = record.depth;
        }
    }
};

}  // namespace tree_growth
