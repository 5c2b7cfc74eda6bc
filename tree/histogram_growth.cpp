#include "tree/histogram_growth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <tbb/parallel_for.h>

#include "core/interruption.h"
#include "core/random_draws.h"
#include "tree/value_order.h"

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// scikit-learn's tolerance for a pure node and for min_impurity_decrease.
constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr std::uint32_t rand_r_max = 0x7FFFFFFFu;
constexpr std::int64_t tree_leaf = -1;
constexpr std::int64_t tree_undefined = -2;

// Nodes of at most this many samples sort a feature by insertion alone;
// larger ones by bin first, which leaves insertion little to move.
constexpr std::size_t comparison_sort_samples = 24;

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

template <class T>
bool is_missing(T x) {
    return x != x;
}

// The features of X, binned once for every tree, with their values copied
// feature-major so that a node reads each feature contiguously.
template <class T, class Code>
struct BinnedFeatures {
    std::size_t n = 0;
    std::size_t p = 0;
    std::vector<T> values;               // feature f of sample i at f * n + i
    std::vector<Code> codes;             // bin of each value, the bin count for NaN
    std::vector<std::vector<T>> uppers;  // per feature, the largest value of each bin
    std::vector<char> exact;             // one distinct value per bin
};

template <class T, class Code>
void bin_feature(BinnedFeatures<T, Code>& binned, std::size_t f, int max_bins) {
    const std::size_t n = binned.n;
    const T* column = binned.values.data() + f * n;
    std::vector<std::uint32_t> order;
    ascending_rows(column, n, order);
    std::vector<T> sorted(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) sorted[k] = column[order[k]];
    std::vector<T> distinct(sorted);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<T>& uppers = binned.uppers[f];
    if (distinct.size() <= static_cast<std::size_t>(max_bins)) {
        uppers = std::move(distinct);
        binned.exact[f] = 1;
    } else {
        // Quantile bins: each upper bound is a value of X, so a bin boundary
        // always falls between two values present in the data.
        const std::size_t count = sorted.size();
        for (int k = 1; k < max_bins; ++k) {
            const T upper = sorted[(static_cast<std::size_t>(k) * count) / max_bins - 1];
            if (uppers.empty() || upper > uppers.back()) uppers.push_back(upper);
        }
        if (uppers.empty() || sorted.back() > uppers.back()) uppers.push_back(sorted.back());
        binned.exact[f] = 0;
    }
    const Code missing_code = static_cast<Code>(uppers.size());
    Code* codes = binned.codes.data() + f * n;
    std::fill_n(codes, n, missing_code);
    // Each value's bin is the first whose upper bound is not below it; in
    // ascending order of value that bin only moves up.
    std::size_t bin = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        while (uppers[bin] < sorted[k]) ++bin;
        codes[order[k]] = static_cast<Code>(bin);
    }
}

template <class T, class Code>
BinnedFeatures<T, Code> bin_features(const GrowthData<T>& data, int max_bins) {
    BinnedFeatures<T, Code> binned;
    binned.n = data.n_samples;
    binned.p = data.n_features;
    const std::size_t n = binned.n;
    binned.values.resize(n * binned.p);
    binned.codes.resize(n * binned.p);
    binned.uppers.resize(binned.p);
    binned.exact.resize(binned.p);
    // Each feature writes its own slots only.
    tbb::parallel_for(std::size_t{0}, binned.p, [&](std::size_t f) {
        T* column = binned.values.data() + f * n;
        const T* source = data.X + static_cast<std::ptrdiff_t>(f) * data.feature_stride;
        for (std::size_t i = 0; i < n; ++i) {
            column[i] = source[static_cast<std::ptrdiff_t>(i) * data.sample_stride];
        }
        bin_feature(binned, f, max_bins);
    });
    return binned;
}

// What is shared by every tree of one call.
template <class T, class Code>
struct SharedInput {
    const BinnedFeatures<T, Code>& binned;
    const GrowthSettings& settings;
    std::size_t n_outputs;
    std::vector<std::int64_t> n_classes;
    std::size_t max_classes;
    // Per sample and output, the slot of its class among a node's class sums
    // (output k's classes from k * max_classes).
    std::vector<std::int32_t> class_slots;
    // Nodes of at most this many samples search features with more values
    // than bins on their sorted values.
    std::size_t exact_node_samples;
};

// The classes' weights on one side of a split, laid out as scikit-learn's
// (n_outputs, max_n_classes) sums.
struct SideStatistics {
    std::int64_t count = 0;
    double weight = 0.0;
};

// A node's values of one feature, grouped by value (or by bin when the node
// is too large to sort a feature with more values than bins), ascending, and
// the node's missing values apart.
template <class T>
struct FeatureGroups {
    std::vector<T> value;  // a bin's upper bound when approximate
    std::vector<std::int64_t> count;
    std::vector<double> weight;
    std::vector<double> sums;         // group g's class sums from g * slots
    std::vector<std::uint16_t> bins;  // quantile bin of each group, when approximate
    std::size_t size = 0;
    // Groups are quantile bins holding several values: a chosen boundary
    // gets its threshold from the node's values once the split is chosen.
    bool approximate = false;
    std::int64_t missing_count = 0;
    double missing_weight = 0.0;
    std::vector<double> missing_sums;
};

// A sample of the tree where the node scans read it: its row, its class slot
// (of the first output) and its weight travel with it through the
// partitions, so a scan gathers only the feature it reads.
struct SampleRecord {
    std::int32_t index;
    std::int32_t slot;
    double weight;
};

struct SplitChoice {
    bool found = false;
    long feature = 0;
    double threshold = 0.0;
    bool approximate = false;  // threshold still to place after bin
    std::uint16_t bin = 0;
    std::uint16_t next_bin = 0;  // the node's first bin after bin
    bool missing_go_to_left = false;
    std::int64_t n_missing = 0;
    double proxy = -infinity;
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

template <class T, class Code>
class TreeGrower {
public:
    TreeGrower(const SharedInput<T, Code>& shared, const double* weights, std::uint64_t seed)
        : shared(shared),
          settings(shared.settings),
          binned(shared.binned),
          slots(shared.n_outputs * shared.max_classes),
          random{static_cast<std::uint32_t>(seed)} {
        const std::size_t n = binned.n;
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // scikit-learn grows on the samples of non-zero weight only.
            if (weights[i] != 0.0) {
                samples.push_back({static_cast<std::int32_t>(i),
                                   shared.class_slots[i * shared.n_outputs], weights[i]});
            }
            total += weights[i];
        }
        weighted_n_samples = total;
        min_weight_leaf = settings.min_weight_fraction_leaf * total;
        features.resize(binned.p);
        for (std::size_t f = 0; f < binned.p; ++f) features[f] = static_cast<long>(f);
        constant_features.assign(binned.p, 0);
        max_depth =
            settings.max_depth < 0 ? std::numeric_limits<std::int32_t>::max() : settings.max_depth;
        node_sums.resize(slots);
        left_sums.resize(slots);
        right_sums.resize(slots);
        child_left_sums.resize(slots);
        child_right_sums.resize(slots);
        groups.missing_sums.resize(slots);
        partition_buffer.resize(samples.size());
    }

    GrownTree grow() {
        if (settings.max_leaf_nodes < 0) {
            grow_depth_first();
        } else {
            grow_best_first();
        }
        tree.max_depth = max_depth_seen;
        return std::move(tree);
    }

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

    // scikit-learn's criterion formulas, term for term, so that impurities
    // and the comparisons between candidates round as its own.
    double impurity_of(const double* sums, double weight) const {
        if (shared.n_outputs == 1 && !settings.entropy) {
            // The common case, with the same operations in the same order.
            const std::int64_t classes = shared.n_classes[0];
            double squares = 0.0;
            for (std::int64_t c = 0; c < classes; ++c) squares += sums[c] * sums[c];
            return (0.0 + (1.0 - squares / (weight * weight))) / 1.0;
        }
        double total = 0.0;
        for (std::size_t k = 0; k < shared.n_outputs; ++k) {
            const double* output = sums + k * shared.max_classes;
            const std::int64_t classes = shared.n_classes[k];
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
        return total / static_cast<double>(shared.n_outputs);
    }

    // Class sums and weight of samples[start, end), summed in sample order.
    double node_statistics(std::size_t start, std::size_t end, double* sums) const {
        std::fill(sums, sums + slots, 0.0);
        double total = 0.0;
        const std::size_t outputs = shared.n_outputs;
        if (outputs == 1) {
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
        const std::size_t outputs = shared.n_outputs;
        if (outputs == 1) {
            sums[sample.slot] += sample.weight;
            return;
        }
        const std::size_t i = static_cast<std::size_t>(sample.index);
        for (std::size_t k = 0; k < outputs; ++k) {
            sums[shared.class_slots[i * outputs + k]] += sample.weight;
        }
    }

    const T* column(long f) const {
        return binned.values.data() + static_cast<std::size_t>(f) * binned.n;
    }

    void collect_from_histogram(long f, std::size_t start, std::size_t end) {
        const std::size_t n = binned.n;
        const std::vector<T>& uppers = binned.uppers[static_cast<std::size_t>(f)];
        const bool exact = binned.exact[static_cast<std::size_t>(f)] != 0;
        const std::size_t bins = uppers.size() + 1;  // the last one for NaN
        // Each bin's count, weight and class sums side by side, so that a
        // sample updates one cache line; counts are exact in a double.
        const std::size_t stride = slots + 2;
        histogram.assign(bins * stride, 0.0);
        const Code* codes = binned.codes.data() + static_cast<std::size_t>(f) * n;
        double* cells = histogram.data();
        if (shared.n_outputs == 1) {
            for (std::size_t position = start; position < end; ++position) {
                const SampleRecord& sample = samples[position];
                double* cell = cells + codes[sample.index] * stride;
                cell[0] += 1.0;
                cell[1] += sample.weight;
                cell[2 + sample.slot] += sample.weight;
            }
        } else {
            for (std::size_t position = start; position < end; ++position) {
                const SampleRecord& sample = samples[position];
                double* cell = cells + codes[sample.index] * stride;
                cell[0] += 1.0;
                cell[1] += sample.weight;
                add_sample(cell + 2, sample);
            }
        }
        begin_groups(bins);
        groups.approximate = !exact;
        for (std::size_t bin = 0; bin + 1 < bins; ++bin) {
            const double* cell = cells + bin * stride;
            if (cell[0] == 0.0) continue;
            groups.bins[groups.size] = static_cast<std::uint16_t>(bin);
            push_group(uppers[bin], static_cast<std::int64_t>(cell[0]), cell[1], cell + 2);
        }
        const double* missing = cells + (bins - 1) * stride;
        groups.missing_count = static_cast<std::int64_t>(missing[0]);
        groups.missing_weight = missing[1];
        std::copy_n(missing + 2, slots, groups.missing_sums.data());
    }

    // The node's values of feature f in ascending order, each with its
    // position; ties in position order, which is the samples' row order.
    // The node's missing values are summed into groups' missing statistics.
    void sort_node_values(long f, std::size_t start, std::size_t end) {
        const T* values = column(f);
        const std::size_t f_index = static_cast<std::size_t>(f);
        const Code* codes = binned.codes.data() + f_index * binned.n;
        const Code missing_code = static_cast<Code>(binned.uppers[f_index].size());
        sorted_values.clear();
        if (end - start <= comparison_sort_samples) {
            for (std::size_t position = start; position < end; ++position) {
                const std::int32_t i = samples[position].index;
                if (codes[i] != missing_code) {
                    sorted_values.emplace_back(values[i], static_cast<std::int32_t>(position));
                } else {
                    add_missing(samples[position]);
                }
            }
            insertion_sort_values();
            return;
        }
        // Bins order the values up to ties within a bin, so a counting sort
        // by bin leaves only the few inversions inside each bin to the
        // insertion sort after it.
        bucket_starts.assign(static_cast<std::size_t>(missing_code) + 2, 0);
        for (std::size_t position = start; position < end; ++position) {
            ++bucket_starts[static_cast<std::size_t>(codes[samples[position].index]) + 1];
        }
        for (std::size_t b = 1; b < bucket_starts.size(); ++b)
            bucket_starts[b] += bucket_starts[b - 1];
        sorted_values.resize(bucket_starts[missing_code]);
        for (std::size_t position = start; position < end; ++position) {
            const std::int32_t i = samples[position].index;
            const Code code = codes[i];
            if (code == missing_code) {
                add_missing(samples[position]);
                continue;
            }
            sorted_values[static_cast<std::size_t>(bucket_starts[code]++)] = {
                values[i], static_cast<std::int32_t>(position)};
        }
        insertion_sort_values();
    }

    // Stable in value: the values arrive in position order, so ties stay in
    // it.
    void insertion_sort_values() {
        for (std::size_t k = 1; k < sorted_values.size(); ++k) {
            const std::pair<T, std::int32_t> moving = sorted_values[k];
            std::size_t j = k;
            for (; j > 0 && moving.first < sorted_values[j - 1].first; --j) {
                sorted_values[j] = sorted_values[j - 1];
            }
            sorted_values[j] = moving;
        }
    }

    void add_missing(const SampleRecord& sample) {
        ++groups.missing_count;
        groups.missing_weight += sample.weight;
        add_sample(groups.missing_sums.data(), sample);
    }

    void collect_from_sorted(long f, std::size_t start, std::size_t end) {
        std::fill(groups.missing_sums.begin(), groups.missing_sums.end(), 0.0);
        groups.missing_count = 0;
        groups.missing_weight = 0.0;
        sort_node_values(f, start, end);
        begin_groups(sorted_values.size());
        // Zeroed at once: clearing each group as it opens costs a call per
        // group, and its first sum then waits on that store.
        std::fill_n(groups.sums.begin(), sorted_values.size() * slots, 0.0);
        std::size_t k = 0;
        while (k < sorted_values.size()) {
            const T value = sorted_values[k].first;
            const std::size_t g = groups.size++;
            double* sums = groups.sums.data() + g * slots;
            std::int64_t count = 0;
            double weight = 0.0;
            for (; k < sorted_values.size() && sorted_values[k].first == value; ++k) {
                const SampleRecord& sample =
                    samples[static_cast<std::size_t>(sorted_values[k].second)];
                ++count;
                weight += sample.weight;
                add_sample(sums, sample);
            }
            groups.value[g] = value;
            groups.count[g] = count;
            groups.weight[g] = weight;
        }
    }

    // Room for capacity groups; the arrays only grow, so that a node's scan
    // does not allocate.
    void begin_groups(std::size_t capacity) {
        groups.approximate = false;
        groups.size = 0;
        if (groups.value.size() >= capacity) return;
        groups.value.resize(capacity);
        groups.count.resize(capacity);
        groups.weight.resize(capacity);
        groups.bins.resize(capacity);
        groups.sums.resize(capacity * slots);
    }

    void push_group(T value, std::int64_t count, double weight, const double* sums) {
        const std::size_t g = groups.size++;
        groups.value[g] = value;
        groups.count[g] = count;
        groups.weight[g] = weight;
        std::copy_n(sums, slots, groups.sums.data() + g * slots);
    }

    void collect_groups(long f, std::size_t start, std::size_t end) {
        const std::size_t count = end - start;
        const std::size_t f_index = static_cast<std::size_t>(f);
        const bool exact = binned.exact[f_index] != 0;
        const bool histogram =
            exact ? count >= binned.uppers[f_index].size() : count > shared.exact_node_samples;
        if (histogram) {
            collect_from_histogram(f, start, end);
        } else {
            collect_from_sorted(f, start, end);
        }
    }

    // scikit-learn's proxy of the impurity improvement for the children that
    // left_sums and left_weight describe (the right child is the rest).
    double proxy_improvement(double node_weight, double left_weight, double& right_weight) {
        right_weight = node_weight - left_weight;
        if (shared.n_outputs == 1 && !settings.entropy) {
            // impurity_of's common case for both children in one pass, with
            // the same operations in the same order.
            const std::int64_t classes = shared.n_classes[0];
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

    bool sizes_allowed(std::int64_t n_left, std::int64_t n_right) const {
        return n_left >= settings.min_samples_leaf && n_right >= settings.min_samples_leaf;
    }

    // The best split of one feature's groups, scanned as scikit-learn's best
    // splitter scans the sorted values: missing values right, then left,
    // then alone on the right.
    void scan_groups(long f, std::int64_t n_node, double node_weight, SplitChoice& best) {
        const std::size_t size = groups.size;
        const std::int64_t n_missing = groups.missing_count;
        const int searches = n_missing != 0 ? 2 : 1;
        for (int search = 0; search < searches; ++search) {
            const bool missing_left = search == 1;
            if (shared.n_outputs == 1 && !settings.entropy) {
                switch (slots) {
                    case 2: sweep_gini<2>(f, n_node, node_weight, missing_left, best); continue;
                    case 3: sweep_gini<3>(f, n_node, node_weight, missing_left, best); continue;
                    case 4: sweep_gini<4>(f, n_node, node_weight, missing_left, best); continue;
                    case 5: sweep_gini<5>(f, n_node, node_weight, missing_left, best); continue;
                    case 6: sweep_gini<6>(f, n_node, node_weight, missing_left, best); continue;
                    case 7: sweep_gini<7>(f, n_node, node_weight, missing_left, best); continue;
                    case 8: sweep_gini<8>(f, n_node, node_weight, missing_left, best); continue;
                    default: break;
                }
            }
            std::int64_t n_left = 0;
            double left_weight = 0.0;
            if (missing_left) {
                std::copy_n(groups.missing_sums.data(), slots, left_sums.data());
                n_left = n_missing;
                left_weight = groups.missing_weight;
            } else {
                std::fill(left_sums.begin(), left_sums.end(), 0.0);
            }
            for (std::size_t g = 0; g + 1 < size; ++g) {
                n_left += groups.count[g];
                left_weight += groups.weight[g];
                const double* sums = groups.sums.data() + g * slots;
                for (std::size_t s = 0; s < slots; ++s) left_sums[s] += sums[s];
                if (!(groups.value[g + 1] >
                      static_cast<T>(groups.value[g] + feature_threshold<T>))) {
                    continue;
                }
                const std::int64_t n_right = n_node - n_left;
                if (!sizes_allowed(n_left, n_right)) continue;
                const double right_weight = node_weight - left_weight;
                if (left_weight < min_weight_leaf || right_weight < min_weight_leaf) continue;
                double unused;
                const double proxy = proxy_improvement(node_weight, left_weight, unused);
                if (proxy > best.proxy) {
                    take_boundary(f, g, proxy, n_left, n_right, missing_left, best);
                }
            }
        }
        if (n_missing != 0) {
            const std::int64_t n_left = n_node - n_missing;
            if (!sizes_allowed(n_left, n_missing)) return;
            std::fill(left_sums.begin(), left_sums.end(), 0.0);
            double left_weight = 0.0;
            for (std::size_t g = 0; g < size; ++g) {
                left_weight += groups.weight[g];
                const double* sums = groups.sums.data() + g * slots;
                for (std::size_t s = 0; s < slots; ++s) left_sums[s] += sums[s];
            }
            const double right_weight = node_weight - left_weight;
            if (left_weight < min_weight_leaf || right_weight < min_weight_leaf) return;
            double unused;
            const double proxy = proxy_improvement(node_weight, left_weight, unused);
            if (proxy > best.proxy) {
                best.found = true;
                best.proxy = proxy;
                best.feature = f;
                best.threshold = infinity;
                best.approximate = false;
                best.missing_go_to_left = false;
                best.n_missing = n_missing;
            }
        }
    }

    // The boundary after group g becomes the best split so far.
    void take_boundary(long f, std::size_t g, double proxy, std::int64_t n_left,
                       std::int64_t n_right, bool missing_left, SplitChoice& best) const {
        const std::int64_t n_missing = groups.missing_count;
        best.found = true;
        best.proxy = proxy;
        best.feature = f;
        best.approximate = groups.approximate;
        if (groups.approximate) {
            best.bin = groups.bins[g];
            best.next_bin = groups.bins[g + 1];
        }
        const double below = static_cast<double>(groups.value[g]);
        const double above = static_cast<double>(groups.value[g + 1]);
        double threshold = below / 2.0 + above / 2.0;
        if (threshold == above || threshold == infinity || threshold == -infinity) {
            threshold = below;
        }
        best.threshold = threshold;
        best.n_missing = n_missing;
        best.missing_go_to_left = n_missing == 0 ? n_left > n_right : missing_left;
    }

    // scan_groups' sweep for one output of Classes classes under gini: the
    // running class sums stay in registers, and proxy_improvement's
    // operations run in its order. A boundary whose proxy is certainly below
    // the best is passed over on products alone: in exact arithmetic the
    // proxy is sq_left / w_left + sq_right / w_right - w_left - w_right (sq
    // the squared class sums), and the margin, a billionth of the node's
    // weight, is far past what rounding moves either side, so every boundary
    // it passes over would lose the exact comparison too.
    template <std::size_t Classes>
    void sweep_gini(long f, std::int64_t n_node, double node_weight, bool missing_left,
                    SplitChoice& best) {
        double left[Classes];
        double node[Classes];
        std::int64_t n_left = 0;
        double left_weight = 0.0;
        for (std::size_t c = 0; c < Classes; ++c) {
            left[c] = missing_left ? groups.missing_sums[c] : 0.0;
            node[c] = node_sums[c];
        }
        if (missing_left) {
            n_left = groups.missing_count;
            left_weight = groups.missing_weight;
        }
        const std::size_t size = groups.size;
        const T* values = groups.value.data();
        const std::int64_t* counts = groups.count.data();
        const double* weights = groups.weight.data();
        const double* sums = groups.sums.data();
        for (std::size_t g = 0; g + 1 < size; ++g) {
            n_left += counts[g];
            left_weight += weights[g];
            for (std::size_t c = 0; c < Classes; ++c) left[c] += sums[g * Classes + c];
            if (!(values[g + 1] > static_cast<T>(values[g] + feature_threshold<T>))) continue;
            const std::int64_t n_right = n_node - n_left;
            if (!sizes_allowed(n_left, n_right)) continue;
            const double right_weight = node_weight - left_weight;
            if (left_weight < min_weight_leaf || right_weight < min_weight_leaf) continue;
            double squares_left = 0.0;
            double squares_right = 0.0;
            for (std::size_t c = 0; c < Classes; ++c) {
                const double right = node[c] - left[c];
                squares_left += left[c] * left[c];
                squares_right += right * right;
            }
            const double best_proxy = best.proxy;
            if (left_weight > 0.0 && right_weight > 0.0) {
                const double weight = left_weight + right_weight;
                const double bound = best_proxy + weight - 1e-9 * weight;
                if (squares_left * right_weight + squares_right * left_weight <
                    bound * (left_weight * right_weight)) {
                    continue;
                }
            }
            const double impurity_left =
                (0.0 + (1.0 - squares_left / (left_weight * left_weight))) / 1.0;
            const double impurity_right =
                (0.0 + (1.0 - squares_right / (right_weight * right_weight))) / 1.0;
            const double proxy = -right_weight * impurity_right - left_weight * impurity_left;
            if (proxy > best_proxy) {
                take_boundary(f, g, proxy, n_left, n_right, missing_left, best);
            }
        }
    }

    // One draw of scikit-learn's random splitter on feature f; false when
    // the feature is constant in the node.
    bool random_candidate(long f, std::size_t start, std::size_t end, std::int64_t n_node,
                          double node_weight, SplitChoice& best) {
        const T* values = column(f);
        T lo = std::numeric_limits<T>::infinity();
        T hi = -std::numeric_limits<T>::infinity();
        std::int64_t n_missing = 0;
        for (std::size_t position = start; position < end; ++position) {
            const T x = values[samples[position].index];
            if (is_missing(x)) {
                ++n_missing;
                continue;
            }
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
        if (n_missing == n_node || hi <= static_cast<T>(lo + feature_threshold<T>)) return false;
        double threshold = random.uniform(static_cast<double>(lo), static_cast<double>(hi));
        const bool missing_left = n_missing != 0 && random.integer(0, 2) != 0;
        if (threshold == static_cast<double>(hi)) threshold = static_cast<double>(lo);
        std::int64_t n_left = 0;
        for (std::size_t position = start; position < end; ++position) {
            const T x = values[samples[position].index];
            n_left += !is_missing(x) && static_cast<double>(x) <= threshold;
        }
        if (missing_left) n_left += n_missing;
        const std::int64_t n_right = n_node - n_left;
        if (!sizes_allowed(n_left, n_right)) return true;
        std::fill(left_sums.begin(), left_sums.end(), 0.0);
        double left_weight = 0.0;
        for (std::size_t position = start; position < end; ++position) {
            const SampleRecord& sample = samples[position];
            const T x = values[sample.index];
            const bool left = is_missing(x) ? missing_left : static_cast<double>(x) <= threshold;
            if (!left) continue;
            left_weight += sample.weight;
            add_sample(left_sums.data(), sample);
        }
        const double right_weight = node_weight - left_weight;
        if (left_weight < min_weight_leaf || right_weight < min_weight_leaf) return true;
        double unused;
        const double proxy = proxy_improvement(node_weight, left_weight, unused);
        if (proxy > best.proxy) {
            best.found = true;
            best.proxy = proxy;
            best.feature = f;
            best.threshold = threshold;
            best.approximate = false;
            best.n_missing = n_missing;
            best.missing_go_to_left = n_missing != 0 ? missing_left : n_left > n_right;
        }
        return true;
    }

    // scikit-learn's node_split: features drawn without replacement by
    // Fisher-Yates until max_features non-constant ones were looked at,
    // constant features remembered for the node's descendants.
    SplitOutcome node_split(std::size_t start, std::size_t end, double impurity, double node_weight,
                            long& n_constant_features) {
        const long n_features = static_cast<long>(binned.p);
        const std::int64_t n_node = static_cast<std::int64_t>(end - start);
        long f_i = n_features;
        long n_visited = 0, n_found_constants = 0, n_drawn_constants = 0;
        const long n_known_constants = n_constant_features;
        long n_total_constants = n_known_constants;
        SplitChoice best;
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
            bool constant;
            if (settings.random_splitter) {
                constant = !random_candidate(f, start, end, n_node, node_weight, best);
            } else {
                collect_groups(f, start, end);
                constant =
                    groups.size == 0 || !(groups.value[groups.size - 1] >
                                          static_cast<T>(groups.value[0] + feature_threshold<T>));
                if (!constant) scan_groups(f, n_node, node_weight, best);
            }
            if (constant) {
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
        const std::size_t left_end =
            best.approximate ? partition_by_bin(start, end, best) : partition(start, end, best);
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

    // Partitions by bin and places scikit-learn's threshold for a boundary
    // between quantile bins: the midpoint of the node's values on either
    // side of it. Every value of the bins up to split.bin lies at or below
    // that threshold and every later one above it, so the sides are those a
    // partition by the threshold gives. The node's largest value on the left
    // lies in split.bin and its smallest on the right in split.next_bin,
    // both bins of the node: only their samples' values are read.
    std::size_t partition_by_bin(std::size_t start, std::size_t end, SplitChoice& split) {
        begin_children();
        const T* values = column(split.feature);
        const Code* codes =
            binned.codes.data() + static_cast<std::size_t>(split.feature) * binned.n;
        const Code missing =
            static_cast<Code>(binned.uppers[static_cast<std::size_t>(split.feature)].size());
        T below = -std::numeric_limits<T>::infinity();
        T above = std::numeric_limits<T>::infinity();
        std::size_t left = start;
        std::size_t right = 0;
        for (std::size_t position = start; position < end; ++position) {
            const SampleRecord sample = samples[position];
            const Code code = codes[sample.index];
            bool goes_left;
            if (code == missing) {
                goes_left = split.missing_go_to_left;
            } else {
                goes_left = code <= split.bin;
                if (code == split.bin) {
                    below = std::max(below, values[sample.index]);
                } else if (code == split.next_bin) {
                    above = std::min(above, values[sample.index]);
                }
            }
            send(sample, goes_left, left, right);
        }
        std::copy_n(partition_buffer.begin(), right, samples.begin() + left);
        const double low = static_cast<double>(below);
        const double high = static_cast<double>(above);
        double threshold = low / 2.0 + high / 2.0;
        if (threshold == high || threshold == infinity || threshold == -infinity) threshold = low;
        split.threshold = threshold;
        return left;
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

    // Left child first, each side in its previous order.
    std::size_t partition(std::size_t start, std::size_t end, const SplitChoice& split) {
        begin_children();
        const T* values = column(split.feature);
        std::size_t left = start;
        std::size_t right = 0;
        for (std::size_t position = start; position < end; ++position) {
            const SampleRecord sample = samples[position];
            const T x = values[sample.index];
            const bool goes_left = is_missing(x) ? split.missing_go_to_left
                                                 : static_cast<double>(x) <= split.threshold;
            send(sample, goes_left, left, right);
        }
        std::copy_n(partition_buffer.begin(), right, samples.begin() + left);
        return left;
    }

    std::int64_t add_node(std::int64_t parent, bool is_left, bool is_leaf,
                          const SplitOutcome& split, double impurity, std::size_t n_node,
                          double node_weight) {
        const std::int64_t id = static_cast<std::int64_t>(tree.feature.size());
        if (parent >= 0) {
            (is_left ? tree.children_left : tree.children_right)[static_cast<std::size_t>(parent)] =
                id;
        }
        tree.children_left.push_back(tree_leaf);
        tree.children_right.push_back(tree_leaf);
        tree.feature.push_back(is_leaf ? tree_undefined : split.feature);
        tree.threshold.push_back(is_leaf ? static_cast<double>(tree_undefined) : split.threshold);
        tree.missing_go_to_left.push_back(!is_leaf && split.missing_go_to_left ? 1 : 0);
        tree.impurity.push_back(impurity);
        tree.n_node_samples.push_back(static_cast<std::int64_t>(n_node));
        tree.weighted_n_node_samples.push_back(node_weight);
        for (std::size_t k = 0; k < shared.n_outputs; ++k) {
            const double* output = node_sums.data() + k * shared.max_classes;
            for (std::size_t c = 0; c < shared.max_classes; ++c) {
                const bool present = static_cast<std::int64_t>(c) < shared.n_classes[k];
                tree.value.push_back(present ? output[c] / node_weight : 0.0);
            }
        }
        return id;
    }

    bool leaf_by_size(long depth, std::size_t n_node, double node_weight) const {
        const long long count = static_cast<long long>(n_node);
        return depth >= max_depth || count < settings.min_samples_split ||
               count < 2 * settings.min_samples_leaf || node_weight < 2 * min_weight_leaf;
    }

    void grow_depth_first() {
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
                split = node_split(record.start, record.end, record.impurity, node_weight,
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

    FrontierRecord add_split_node(std::size_t start, std::size_t end, bool is_first, bool is_left,
                                  std::int64_t parent, long depth, double impurity) {
        const std::size_t n_node = end - start;
        const double node_weight = node_statistics(start, end, node_sums.data());
        if (is_first) impurity = impurity_of(node_sums.data(), node_weight);
        bool is_leaf = leaf_by_size(depth, n_node, node_weight) || impurity <= epsilon;
        SplitOutcome split;
        if (!is_leaf) {
            long n_constant_features = 0;
            split = node_split(start, end, impurity, node_weight, n_constant_features);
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

    void make_leaf(std::int64_t id, bool keep_missing_side) {
        const std::size_t node = static_cast<std::size_t>(id);
        tree.children_left[node] = tree_leaf;
        tree.children_right[node] = tree_leaf;
        tree.feature[node] = tree_undefined;
        tree.threshold[node] = static_cast<double>(tree_undefined);
        if (!keep_missing_side) tree.missing_go_to_left[node] = 0;
    }

    void grow_best_first() {
        std::vector<FrontierRecord> frontier;
        long max_split_nodes = settings.max_leaf_nodes - 1;
        frontier.push_back(
            add_split_node(0, samples.size(), true, true, tree_undefined, 0, infinity));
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
                    add_split_node(record.start, record.position, false, true, record.node_id,
                                   record.depth + 1, record.impurity_left);
                const FrontierRecord right =
                    add_split_node(record.position, record.end, false, false, record.node_id,
                                   record.depth + 1, record.impurity_right);
                frontier.push_back(left);
                std::push_heap(frontier.begin(), frontier.end(), lower_improvement);
                frontier.push_back(right);
                std::push_heap(frontier.begin(), frontier.end(), lower_improvement);
            }
            if (record.depth > max_depth_seen) max_depth_seen = record.depth;
        }
    }

    const SharedInput<T, Code>& shared;
    const GrowthSettings& settings;
    const BinnedFeatures<T, Code>& binned;
    const std::size_t slots;
    SplitterRandom random;
    std::vector<SampleRecord> samples;  // the node's samples contiguous, in row order
    std::vector<SampleRecord> partition_buffer;
    std::vector<long> features;
    std::vector<long> constant_features;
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
    FeatureGroups<T> groups;
    std::vector<double> histogram;
    std::vector<std::pair<T, std::int32_t>> sorted_values;
    std::vector<std::int32_t> bucket_starts;
};

void check_settings(const GrowthSettings& settings, std::size_t n_features) {
    if (settings.max_bins < 2 || settings.max_bins > 65535) {
        throw std::invalid_argument("grow_trees: max_bins must be in [2, 65535]");
    }
    if (settings.max_features < 1 || static_cast<std::size_t>(settings.max_features) > n_features) {
        throw std::invalid_argument("grow_trees: max_features must be in [1, n_features]");
    }
    if (settings.min_samples_leaf < 1 || settings.min_samples_split < 2) {
        throw std::invalid_argument(
            "grow_trees: min_samples_leaf must be at least 1 and min_samples_split at least 2");
    }
    if (settings.max_leaf_nodes != -1 && settings.max_leaf_nodes < 2) {
        throw std::invalid_argument("grow_trees: max_leaf_nodes must be -1 or at least 2");
    }
    if (settings.max_depth < -1)
        throw std::invalid_argument("grow_trees: max_depth must be -1 or >= 0");
    if (!(settings.min_weight_fraction_leaf >= 0.0 && settings.min_weight_fraction_leaf <= 0.5)) {
        throw std::invalid_argument("grow_trees: min_weight_fraction_leaf must be in [0, 0.5]");
    }
    if (!(settings.min_impurity_decrease >= 0.0)) {
        throw std::invalid_argument("grow_trees: min_impurity_decrease must be non-negative");
    }
}

// The weights scikit-learn's forest hands to a tree: each base weight times
// the times its bootstrap drew the sample.
std::vector<double> bootstrap_weights(const double* base, std::size_t n, std::uint32_t seed,
                                      std::size_t n_draws) {
    std::vector<std::uint32_t> draws(n_draws);
    legacy_randint(seed, static_cast<std::uint32_t>(n), n_draws, draws.data());
    std::vector<double> counts(n, 0.0);
    for (std::uint32_t i : draws) counts[i] += 1.0;
    bool any_positive = false;
    for (std::size_t i = 0; i < n; ++i) {
        counts[i] *= base[i];
        any_positive = any_positive || counts[i] > 0.0;
    }
    if (!any_positive) {
        throw std::invalid_argument("grow_trees: every tree needs a sample of positive weight");
    }
    return counts;
}

template <class Code, class T>
std::vector<GrownTree> grow_binned(const GrowthData<T>& data, const double* weights,
                                   std::size_t weight_rows, const std::vector<std::uint64_t>& seeds,
                                   const GrowthSettings& settings, const BootstrapDraws& bootstrap,
                                   std::vector<std::int32_t> class_slots, std::size_t max_classes) {
    const std::size_t n = data.n_samples;
    const bool drawn = bootstrap.seeds != nullptr;
    const BinnedFeatures<T, Code> binned = bin_features<T, Code>(data, settings.max_bins);
    // Small data is searched exactly throughout (it costs little); larger
    // data exactly in nodes whose samples fit in the bins.
    const std::size_t exact_limit =
        n <= small_data_samples ? n : static_cast<std::size_t>(settings.max_bins);
    const SharedInput<T, Code> shared{binned,         settings,    data.n_classes.size(),
                                      data.n_classes, max_classes, std::move(class_slots),
                                      exact_limit};
    std::vector<GrownTree> trees(seeds.size());
    run_parallel_steps(seeds.size(), [&](std::size_t t) {
        const double* row = weights + (weight_rows == 1 ? 0 : t * n);
        std::vector<double> drawn_weights;
        if (drawn) {
            drawn_weights = bootstrap_weights(row, n, bootstrap.seeds[t], bootstrap.n_draws);
            row = drawn_weights.data();
        }
        TreeGrower<T, Code> grower(shared, row, seeds[t]);
        trees[t] = grower.grow();
    });
    return trees;
}

}  // namespace

template <class T>
std::vector<GrownTree> grow_trees(const GrowthData<T>& data, const double* weights,
                                  std::size_t weight_rows, const std::vector<std::uint64_t>& seeds,
                                  const GrowthSettings& settings, const BootstrapDraws& bootstrap) {
    const std::size_t n = data.n_samples;
    const std::size_t p = data.n_features;
    if (n == 0 || p == 0)
        throw std::invalid_argument("grow_trees: X must have samples and features");
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("grow_trees: too many samples");
    }
    check_settings(settings, p);
    if (weight_rows != 1 && weight_rows != seeds.size()) {
        throw std::invalid_argument("grow_trees: sample_weight must have one row or one per tree");
    }
    const bool drawn = bootstrap.seeds != nullptr;
    if (drawn && (weight_rows != 1 || bootstrap.n_draws == 0)) {
        throw std::invalid_argument(
            "grow_trees: bootstrap draws need one weight row and at least one draw");
    }
    const std::size_t n_outputs = data.n_classes.size();
    if (n_outputs == 0) throw std::invalid_argument("grow_trees: y must have at least one output");
    std::size_t max_classes = 0;
    for (std::int64_t classes : data.n_classes) {
        if (classes < 1 || classes > std::numeric_limits<std::int32_t>::max()) {
            throw std::invalid_argument("grow_trees: n_classes must be positive");
        }
        max_classes = std::max(max_classes, static_cast<std::size_t>(classes));
    }
    if (max_classes * n_outputs >
        static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("grow_trees: too many classes");
    }
    std::vector<std::int32_t> class_slots(n * n_outputs);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n_outputs; ++k) {
            const std::int64_t code = data.y[i * n_outputs + k];
            if (code < 0 || code >= data.n_classes[k]) {
                throw std::invalid_argument(
                    "grow_trees: y holds a class code outside [0, n_classes)");
            }
            class_slots[i * n_outputs + k] = static_cast<std::int32_t>(k * max_classes + code);
        }
    }
    for (std::size_t row = 0; row < weight_rows; ++row) {
        bool any_positive = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = weights[row * n + i];
            if (!(w >= 0.0) || !std::isfinite(w)) {
                throw std::invalid_argument(
                    "grow_trees: sample weights must be finite and non-negative");
            }
            any_positive = any_positive || w > 0.0;
        }
        if (!any_positive && !drawn) {
            throw std::invalid_argument("grow_trees: every tree needs a sample of positive weight");
        }
    }
    // A bin code and the code of a missing value fit in a byte for up to
    // 255 bins, which halves what a node's scan gathers.
    if (settings.max_bins <= 255) {
        return grow_binned<std::uint8_t>(data, weights, weight_rows, seeds, settings, bootstrap,
                                         std::move(class_slots), max_classes);
    }
    return grow_binned<std::uint16_t>(data, weights, weight_rows, seeds, settings, bootstrap,
                                      std::move(class_slots), max_classes);
}

template std::vector<GrownTree> grow_trees<float>(const GrowthData<float>&, const double*,
                                                  std::size_t, const std::vector<std::uint64_t>&,
                                                  const GrowthSettings&, const BootstrapDraws&);
template std::vector<GrownTree> grow_trees<double>(const GrowthData<double>&, const double*,
                                                   std::size_t, const std::vector<std::uint64_t>&,
                                                   const GrowthSettings&, const BootstrapDraws&);
