#include "tree/histogram_growth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <tbb/parallel_for.h>

#include "tree/growth_common.h"
#include "tree/value_order.h"

namespace {

using namespace tree_growth;

// Nodes of at most this many samples sort a feature by insertion alone;
// larger ones by bin first, which leaves insertion little to move.
constexpr std::size_t comparison_sort_samples = 24;

template <class T>
bool is_missing(T x) {
    // Only NaN differs from itself, so infinities count as ordinary values here.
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
    // Strictly ascending, and empty for a feature whose values are all NaN. Its length is also
    // that feature's code for NaN.
    std::vector<std::vector<T>> uppers;  // per feature, the largest value of each bin
    // When set, a bin's upper bound is the very value of its samples, so a histogram loses nothing
    // against sorting. Kept as char so that parallel tasks can write neighbouring entries, which
    // the packed bits of vector<bool> would not allow.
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
struct SharedInput : ClassLayout {
    const BinnedFeatures<T, Code>& binned;
    const GrowthSettings& settings;
    // Nodes of at most this many samples search features with more values
    // than bins on their sorted values.
    std::size_t exact_node_samples;
};

// A node's values of one feature, grouped by value (or by bin when the node
// is too large to sort a feature with more values than bins), ascending, and
// the node's missing values apart.
template <class T>
struct FeatureGroups : ValueGroups<T> {
    std::int64_t missing_count = 0;
    double missing_weight = 0.0;
    std::vector<double> missing_sums;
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
    // Starts below every finite proxy, so the first allowed candidate wins; a NaN proxy never
    // does, because the comparison with it is false.
    double proxy = -infinity;
};

template <class T, class Code>
class TreeGrower : private TreeGrowthCore {
public:
    using Choice = SplitChoice;

    TreeGrower(const SharedInput<T, Code>& shared, const double* weights, std::uint64_t seed)
        : TreeGrowthCore(shared, shared.settings, weights, shared.binned.n, shared.binned.p, seed),
          shared(shared),
          binned(shared.binned) {
        groups.missing_sums.resize(slots);
    }

    GrownTree grow() { return TreeGrowthCore::grow(*this); }

private:
    friend class TreeGrowthCore;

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

    void begin_groups(std::size_t capacity) { groups.begin(capacity, slots); }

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

    void begin_split(std::size_t, std::size_t) {}

    bool feature_is_constant(long f, std::size_t start, std::size_t end, std::int64_t n_node,
                             double node_weight, SplitChoice& best) {
        if (settings.random_splitter)
            return !random_candidate(f, start, end, n_node, node_weight, best);
        collect_groups(f, start, end);
        const bool constant = groups.constant();
        if (!constant) scan_groups(f, n_node, node_weight, best);
        return constant;
    }

    std::size_t split_samples(std::size_t start, std::size_t end, SplitChoice& best) {
        return best.approximate ? partition_by_bin(start, end, best) : partition(start, end, best);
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

    const SharedInput<T, Code>& shared;
    const BinnedFeatures<T, Code>& binned;
    FeatureGroups<T> groups;
    std::vector<double> histogram;
    std::vector<std::pair<T, std::int32_t>> sorted_values;
    std::vector<std::int32_t> bucket_starts;
};

template <class Code, class T>
std::vector<GrownTree> grow_binned(const GrowthData<T>& data, const double* weights,
                                   std::size_t weight_rows, const std::vector<std::uint64_t>& seeds,
                                   const GrowthSettings& settings, const BootstrapDraws& bootstrap,
                                   ClassLayout layout) {
    const std::size_t n = data.n_samples;
    const BinnedFeatures<T, Code> binned = bin_features<T, Code>(data, settings.max_bins);
    // Small data is searched exactly throughout (it costs little); larger
    // data exactly in nodes whose samples fit in the bins.
    const std::size_t exact_limit =
        n <= small_data_samples ? n : static_cast<std::size_t>(settings.max_bins);
    const SharedInput<T, Code> shared{std::move(layout), binned, settings, exact_limit};
    return grow_each(n, weights, weight_rows, seeds, bootstrap,
                     [&](const double* row, std::uint64_t seed) {
                         TreeGrower<T, Code> grower(shared, row, seed);
                         return grower.grow();
                     });
}

}  // namespace

template <class T>
std::vector<GrownTree> grow_trees(const GrowthData<T>& data, const double* weights,
                                  std::size_t weight_rows, const std::vector<std::uint64_t>& seeds,
                                  const GrowthSettings& settings, const BootstrapDraws& bootstrap) {
    ClassLayout layout =
        check_growth_input(data.n_samples, data.n_features, data.y, data.n_classes, weights,
                           weight_rows, seeds.size(), settings, bootstrap);
    // A bin code and the code of a missing value fit in a byte for up to
    // 255 bins, which halves what a node's scan gathers.
    if (settings.max_bins <= 255) {
        return grow_binned<std::uint8_t>(data, weights, weight_rows, seeds, settings, bootstrap,
                                         std::move(layout));
    }
    return grow_binned<std::uint16_t>(data, weights, weight_rows, seeds, settings, bootstrap,
                                      std::move(layout));
}

template std::vector<GrownTree> grow_trees<float>(const GrowthData<float>&, const double*,
                                                  std::size_t, const std::vector<std::uint64_t>&,
                                                  const GrowthSettings&, const BootstrapDraws&);
template std::vector<GrownTree> grow_trees<double>(const GrowthData<double>&, const double*,
                                                   std::size_t, const std::vector<std::uint64_t>&,
                                                   const GrowthSettings&, const BootstrapDraws&);
