#include "tree/sparse_growth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/interruption.h"
#include "core/random_draws.h"
#include "tree/sparse_columns.h"

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// scikit-learn's tolerance for a pure node and for min_impurity_decrease.
constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr std::uint32_t rand_r_max = 0x7FFFFFFFu;
constexpr std::int64_t tree_leaf = -1;
constexpr std::int64_t tree_undefined = -2;
// Sums of whole numbers below this are exact in a double.
constexpr double exact_integer_limit = 9007199254740992.0;
// A column is walked entry by entry when it holds at most this many entries
// per node sample in the node's row range; otherwise the node's rows are
// searched in it.
constexpr std::int64_t walk_entries_per_sample = 8;
// Nodes whose rows hold at most this many entries per feature of X first
// list the columns they touch.
constexpr std::size_t touched_entries_per_feature = 1;
// Non-zeros of a node grouped by sorting them rather than by a histogram.
constexpr std::size_t sorted_group_entries = 32;
// Larger sets of non-zeros are sorted too while the bins outnumber them this
// many times.
constexpr std::size_t sorted_bins_per_entry = 8;

// scikit-learn's rand_r replacement and its splitters' two draws, as the
// dense growth makes them.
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

template <class T>
constexpr T feature_threshold = static_cast<T>(1e-7f);

template <class T>
struct SharedInput {
    const SparseColumns<T>& columns;
    const GrowthSettings& settings;
    std::size_t n_outputs;
    std::vector<std::int64_t> n_classes;
    std::size_t max_classes;
    std::vector<std::int32_t> class_slots;
    std::size_t exact_node_samples;
    double mean_row_entries;
};

template <class T>
struct FeatureGroups {
    std::vector<T> value;
    std::vector<std::int64_t> count;
    std::vector<double> weight;
    std::vector<double> sums;
    std::vector<std::uint16_t> bins;
    std::size_t size = 0;
    bool approximate = false;
};

struct SampleRecord {
    std::int32_t index;
    std::int32_t slot;
    double weight;
};

// A non-zero of the feature being read that falls in the node: its entry in
// the column and the position of its sample.
struct NodeEntry {
    std::int64_t entry;
    std::int32_t position;
};

struct SplitChoice {
    bool found = false;
    long feature = 0;
    double threshold = 0.0;
    bool approximate = false;
    std::uint16_t bin = 0;
    bool missing_go_to_left = false;
    double proxy = -infinity;
};

struct SplitOutcome {
    bool found = false;
    long feature = 0;
    double threshold = 0.0;
    bool missing_go_to_left = false;
    std::size_t position = 0;
    double impurity_left = infinity;
    double impurity_right = infinity;
    double improvement = -infinity;
    double weight_left = 0.0;
    double weight_right = 0.0;
};

template <class T>
class SparseTreeGrower {
public:
    SparseTreeGrower(const SharedInput<T>& shared, const double* weights, std::uint64_t seed)
        : shared(shared),
          settings(shared.settings),
          columns(shared.columns),
          slots(shared.n_outputs * shared.max_classes),
          random{static_cast<std::uint32_t>(seed)} {
        const std::size_t n = columns.n;
        double total = 0.0;
        whole_weights = true;
        position_of.assign(n, -1);
        for (std::size_t i = 0; i < n; ++i) {
            if (weights[i] != 0.0) {
                position_of[i] = static_cast<std::int32_t>(samples.size());
                samples.push_back({static_cast<std::int32_t>(i),
                                   shared.class_slots[i * shared.n_outputs], weights[i]});
                whole_weights = whole_weights && weights[i] == std::floor(weights[i]);
            }
            total += weights[i];
        }
        whole_weights = whole_weights && total < exact_integer_limit;
        weighted_n_samples = total;
        min_weight_leaf = settings.min_weight_fraction_leaf * total;
        features.resize(columns.p);
        for (std::size_t f = 0; f < columns.p; ++f) features[f] = static_cast<std::int32_t>(f);
        constant_features.assign(columns.p, 0);
        touched.assign(columns.p, 0);
        max_depth =
            settings.max_depth < 0 ? std::numeric_limits<std::int32_t>::max() : settings.max_depth;
        node_sums.resize(slots);
        left_sums.resize(slots);
        right_sums.resize(slots);
        child_left_sums.resize(slots);
        child_right_sums.resize(slots);
        entry_sums.resize(slots);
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

    // scikit-learn's criterion formulas, as the dense growth evaluates them.
    double impurity_of(const double* sums, double weight) const {
        if (shared.n_outputs == 1 && !settings.entropy) {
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

    double node_statistics(std::size_t start, std::size_t end, double* sums) const {
        std::fill(sums, sums + slots, 0.0);
        double total = 0.0;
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

    // The non-zeros of feature f among samples [start, end), in position
    // order (the node's rows ascend, as the partitions keep them).
    void gather_entries(long f, std::size_t start, std::size_t end) {
        entries.clear();
        const std::size_t column = static_cast<std::size_t>(f);
        const std::int32_t* rows = columns.rows.data();
        const std::int64_t column_begin = columns.begin(column);
        const std::int64_t column_end = columns.end(column);
        if (column_begin == column_end) return;
        const std::int32_t first_row = samples[start].index;
        const std::int32_t last_row = samples[end - 1].index;
        const std::int64_t lo =
            std::lower_bound(rows + column_begin, rows + column_end, first_row) - rows;
        const std::int64_t hi = std::upper_bound(rows + lo, rows + column_end, last_row) - rows;
        const auto node_size = static_cast<std::int64_t>(end - start);
        if (hi - lo <= walk_entries_per_sample * node_size) {
            const auto low = static_cast<std::int32_t>(start);
            const auto high = static_cast<std::int32_t>(end);
            for (std::int64_t t = lo; t < hi; ++t) {
                const std::int32_t position = position_of[rows[t]];
                if (position >= low && position < high) entries.push_back({t, position});
            }
            return;
        }
        // Galloping from the last match: both lists ascend.
        std::int64_t t = lo;
        for (std::size_t position = start; position < end && t < hi; ++position) {
            const std::int32_t row = samples[position].index;
            if (rows[t] < row) {
                std::int64_t below = t;
                std::int64_t step = 1;
                while (below + step < hi && rows[below + step] < row) {
                    below += step;
                    step *= 2;
                }
                t = std::lower_bound(rows + below + 1, rows + std::min(below + step + 1, hi), row) -
                    rows;
                if (t >= hi) break;
            }
            if (rows[t] == row) entries.push_back({t, static_cast<std::int32_t>(position)});
        }
    }

    // Count, weight and class sums of the gathered non-zeros.
    double entry_statistics(std::int64_t& count) {
        std::fill(entry_sums.begin(), entry_sums.end(), 0.0);
        double weight = 0.0;
        for (const NodeEntry& e : entries) {
            const SampleRecord& sample = samples[static_cast<std::size_t>(e.position)];
            add_sample(entry_sums.data(), sample);
            weight += sample.weight;
        }
        count = static_cast<std::int64_t>(entries.size());
        return weight;
    }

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

    // A new empty group.
    double* open_group(T value, std::uint16_t bin) {
        const std::size_t g = groups.size++;
        groups.value[g] = value;
        groups.count[g] = 0;
        groups.weight[g] = 0.0;
        groups.bins[g] = bin;
        double* sums = groups.sums.data() + g * slots;
        std::fill_n(sums, slots, 0.0);
        return sums;
    }

    void add_to_last_group(const SampleRecord& sample) {
        const std::size_t g = groups.size - 1;
        ++groups.count[g];
        groups.weight[g] += sample.weight;
        add_sample(groups.sums.data() + g * slots, sample);
    }

    // The node's zeros as one group's statistics: the node's minus those of
    // its non-zeros, exact for whole-number weights.
    void add_zeros_to_last_group(std::size_t n_node, double node_weight) {
        std::int64_t count;
        const double weight = entry_statistics(count);
        const std::size_t g = groups.size - 1;
        groups.count[g] += static_cast<std::int64_t>(n_node) - count;
        groups.weight[g] += node_weight - weight;
        double* sums = groups.sums.data() + g * slots;
        for (std::size_t s = 0; s < slots; ++s) sums[s] += node_sums[s] - entry_sums[s];
    }

    // Groups by bin, from the non-zeros and the zeros' difference.
    void groups_by_bin(long f, std::size_t n_node, double node_weight) {
        const std::size_t column = static_cast<std::size_t>(f);
        const std::vector<T>& uppers = columns.uppers[column];
        const std::uint16_t zero_code = columns.zero_codes[column];
        const bool has_zeros = entries.size() < n_node;
        begin_groups(uppers.size());
        groups.approximate = columns.exact[column] == 0;
        // Few entries against many bins are grouped by sorting them: clearing
        // and scanning every bin would cost more.
        if (entries.size() <= sorted_group_entries ||
            entries.size() * sorted_bins_per_entry < uppers.size()) {
            by_code.assign(entries.begin(), entries.end());
            const std::uint16_t* codes = columns.codes.data();
            if (by_code.size() <= sorted_group_entries) {
                // Insertion sort: a handful of entries, kept stable.
                for (std::size_t k = 1; k < by_code.size(); ++k) {
                    const NodeEntry moving = by_code[k];
                    const std::uint16_t code = codes[moving.entry];
                    std::size_t j = k;
                    for (; j > 0 && code < codes[by_code[j - 1].entry]; --j) {
                        by_code[j] = by_code[j - 1];
                    }
                    by_code[j] = moving;
                }
            } else {
                std::stable_sort(by_code.begin(), by_code.end(),
                                 [codes](const NodeEntry& a, const NodeEntry& b) {
                                     return codes[a.entry] < codes[b.entry];
                                 });
            }
            bool zeros_placed = !has_zeros;
            std::size_t k = 0;
            while (k < by_code.size() || !zeros_placed) {
                const std::uint16_t code = k < by_code.size()
                                               ? columns.codes[by_code[k].entry]
                                               : std::numeric_limits<std::uint16_t>::max();
                const bool zeros_here = !zeros_placed && zero_code <= code;
                const std::uint16_t bin = zeros_here ? zero_code : code;
                open_group(uppers[bin], bin);
                if (zeros_here) {
                    add_zeros_to_last_group(n_node, node_weight);
                    zeros_placed = true;
                }
                for (; k < by_code.size() && columns.codes[by_code[k].entry] == bin; ++k) {
                    add_to_last_group(samples[static_cast<std::size_t>(by_code[k].position)]);
                }
            }
            return;
        }
        const std::size_t bins = uppers.size();
        const std::size_t stride = slots + 2;
        histogram.assign(bins * stride, 0.0);
        double* cells = histogram.data();
        for (const NodeEntry& e : entries) {
            const SampleRecord& sample = samples[static_cast<std::size_t>(e.position)];
            double* cell = cells + columns.codes[e.entry] * stride;
            cell[0] += 1.0;
            cell[1] += sample.weight;
            add_sample(cell + 2, sample);
        }
        if (has_zeros) {
            std::int64_t count;
            const double weight = entry_statistics(count);
            double* cell = cells + zero_code * stride;
            cell[0] += static_cast<double>(static_cast<std::int64_t>(n_node) - count);
            cell[1] += node_weight - weight;
            for (std::size_t s = 0; s < slots; ++s) cell[2 + s] += node_sums[s] - entry_sums[s];
        }
        for (std::size_t bin = 0; bin < bins; ++bin) {
            const double* cell = cells + bin * stride;
            if (cell[0] == 0.0) continue;
            const std::size_t g = groups.size++;
            groups.value[g] = uppers[bin];
            groups.count[g] = static_cast<std::int64_t>(cell[0]);
            groups.weight[g] = cell[1];
            groups.bins[g] = static_cast<std::uint16_t>(bin);
            std::copy_n(cell + 2, slots, groups.sums.data() + g * slots);
        }
    }

    // Groups by value, from the non-zeros and the zeros' difference.
    void groups_by_value(std::size_t n_node, double node_weight) {
        sorted_entries.clear();
        for (const NodeEntry& e : entries) {
            sorted_entries.emplace_back(columns.values[e.entry], e.position);
        }
        std::stable_sort(sorted_entries.begin(), sorted_entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        begin_groups(sorted_entries.size() + 1);
        bool zeros_placed = entries.size() == n_node;
        std::size_t k = 0;
        while (k < sorted_entries.size() || !zeros_placed) {
            const bool zeros_here =
                !zeros_placed && (k == sorted_entries.size() || sorted_entries[k].first > T(0));
            if (zeros_here) {
                open_group(T(0), 0);
                add_zeros_to_last_group(n_node, node_weight);
                zeros_placed = true;
                continue;
            }
            const T value = sorted_entries[k].first;
            open_group(value, 0);
            for (; k < sorted_entries.size() && sorted_entries[k].first == value; ++k) {
                add_to_last_group(samples[static_cast<std::size_t>(sorted_entries[k].second)]);
            }
        }
    }

    // The value of feature f at every position of the node, in order, from
    // the gathered non-zeros: value_at[k] for position start + k.
    void spread_values(long f, std::size_t start, std::size_t end) {
        node_values.assign(end - start, T(0));
        node_codes.assign(end - start, columns.zero_codes[static_cast<std::size_t>(f)]);
        for (const NodeEntry& e : entries) {
            const std::size_t k = static_cast<std::size_t>(e.position) - start;
            node_values[k] = columns.values[e.entry];
            node_codes[k] = columns.codes[e.entry];
        }
    }

    // The dense growth's groups, summed sample by sample in its order, for
    // weights whose sums depend on that order.
    void ordered_groups(long f, std::size_t start, std::size_t end, bool by_value) {
        const std::size_t column = static_cast<std::size_t>(f);
        const std::vector<T>& uppers = columns.uppers[column];
        spread_values(f, start, end);
        if (!by_value) {
            const std::size_t bins = uppers.size();
            const std::size_t stride = slots + 2;
            histogram.assign(bins * stride, 0.0);
            double* cells = histogram.data();
            for (std::size_t position = start; position < end; ++position) {
                const SampleRecord& sample = samples[position];
                double* cell = cells + node_codes[position - start] * stride;
                cell[0] += 1.0;
                cell[1] += sample.weight;
                add_sample(cell + 2, sample);
            }
            begin_groups(bins);
            groups.approximate = columns.exact[column] == 0;
            for (std::size_t bin = 0; bin < bins; ++bin) {
                const double* cell = cells + bin * stride;
                if (cell[0] == 0.0) continue;
                const std::size_t g = groups.size++;
                groups.value[g] = uppers[bin];
                groups.count[g] = static_cast<std::int64_t>(cell[0]);
                groups.weight[g] = cell[1];
                groups.bins[g] = static_cast<std::uint16_t>(bin);
                std::copy_n(cell + 2, slots, groups.sums.data() + g * slots);
            }
            return;
        }
        sorted_entries.clear();
        for (std::size_t position = start; position < end; ++position) {
            sorted_entries.emplace_back(node_values[position - start],
                                        static_cast<std::int32_t>(position));
        }
        std::stable_sort(sorted_entries.begin(), sorted_entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        begin_groups(sorted_entries.size());
        std::size_t k = 0;
        while (k < sorted_entries.size()) {
            const T value = sorted_entries[k].first;
            open_group(value, 0);
            for (; k < sorted_entries.size() && sorted_entries[k].first == value; ++k) {
                add_to_last_group(samples[static_cast<std::size_t>(sorted_entries[k].second)]);
            }
        }
    }

    void collect_groups(long f, std::size_t start, std::size_t end, double node_weight) {
        const std::size_t count = end - start;
        const std::size_t column = static_cast<std::size_t>(f);
        // The dense growth's choice: features with more values than bins are
        // read by value in small nodes; one value per bin is the same either
        // way.
        const bool by_value = columns.exact[column] == 0 && count <= shared.exact_node_samples;
        gather_entries(f, start, end);
        if (!whole_weights) {
            ordered_groups(f, start, end, by_value);
        } else if (by_value) {
            groups_by_value(count, node_weight);
        } else {
            groups_by_bin(f, count, node_weight);
        }
    }

    double proxy_improvement(double node_weight, double left_weight, double& right_weight) {
        right_weight = node_weight - left_weight;
        if (shared.n_outputs == 1 && !settings.entropy) {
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

    // The dense growth's scan without missing values.
    void scan_groups(long f, std::int64_t n_node, double node_weight, SplitChoice& best) {
        const std::size_t size = groups.size;
        std::int64_t n_left = 0;
        double left_weight = 0.0;
        std::fill(left_sums.begin(), left_sums.end(), 0.0);
        for (std::size_t g = 0; g + 1 < size; ++g) {
            n_left += groups.count[g];
            left_weight += groups.weight[g];
            const double* sums = groups.sums.data() + g * slots;
            for (std::size_t s = 0; s < slots; ++s) left_sums[s] += sums[s];
            if (!(groups.value[g + 1] > static_cast<T>(groups.value[g] + feature_threshold<T>))) {
                continue;
            }
            const std::int64_t n_right = n_node - n_left;
            if (!sizes_allowed(n_left, n_right)) continue;
            const double right_weight = node_weight - left_weight;
            if (left_weight < min_weight_leaf || right_weight < min_weight_leaf) continue;
            double unused;
            const double proxy = proxy_improvement(node_weight, left_weight, unused);
            if (proxy > best.proxy) {
                best.found = true;
                best.proxy = proxy;
                best.feature = f;
                best.approximate = groups.approximate;
                if (groups.approximate) best.bin = groups.bins[g];
                const double below = static_cast<double>(groups.value[g]);
                const double above = static_cast<double>(groups.value[g + 1]);
                double threshold = below / 2.0 + above / 2.0;
                if (threshold == above || threshold == infinity || threshold == -infinity) {
                    threshold = below;
                }
                best.threshold = threshold;
                best.missing_go_to_left = n_left > n_right;
            }
        }
    }

    // One draw of scikit-learn's random splitter on feature f; false when
    // the feature is constant in the node.
    bool random_candidate(long f, std::size_t start, std::size_t end, std::int64_t n_node,
                          double node_weight, SplitChoice& best) {
        gather_entries(f, start, end);
        const bool has_zeros = static_cast<std::int64_t>(entries.size()) < n_node;
        T lo = has_zeros ? T(0) : std::numeric_limits<T>::infinity();
        T hi = has_zeros ? T(0) : -std::numeric_limits<T>::infinity();
        for (const NodeEntry& e : entries) {
            const T x = columns.values[e.entry];
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
        if (hi <= static_cast<T>(lo + feature_threshold<T>)) return false;
        double threshold = random.uniform(static_cast<double>(lo), static_cast<double>(hi));
        if (threshold == static_cast<double>(hi)) threshold = static_cast<double>(lo);
        const bool zeros_left = 0.0 <= threshold;
        std::int64_t n_left = zeros_left ? n_node - static_cast<std::int64_t>(entries.size()) : 0;
        for (const NodeEntry& e : entries) {
            n_left += static_cast<double>(columns.values[e.entry]) <= threshold;
        }
        const std::int64_t n_right = n_node - n_left;
        if (!sizes_allowed(n_left, n_right)) return true;
        std::fill(left_sums.begin(), left_sums.end(), 0.0);
        double left_weight = 0.0;
        if (whole_weights) {
            for (const NodeEntry& e : entries) {
                if (!(static_cast<double>(columns.values[e.entry]) <= threshold)) continue;
                const SampleRecord& sample = samples[static_cast<std::size_t>(e.position)];
                left_weight += sample.weight;
                add_sample(left_sums.data(), sample);
            }
            if (zeros_left && has_zeros) {
                std::int64_t count;
                const double weight = entry_statistics(count);
                left_weight += node_weight - weight;
                for (std::size_t s = 0; s < slots; ++s) {
                    left_sums[s] += node_sums[s] - entry_sums[s];
                }
            }
        } else {
            spread_values(f, start, end);
            for (std::size_t position = start; position < end; ++position) {
                if (!(static_cast<double>(node_values[position - start]) <= threshold)) continue;
                const SampleRecord& sample = samples[position];
                left_weight += sample.weight;
                add_sample(left_sums.data(), sample);
            }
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
            best.missing_go_to_left = n_left > n_right;
        }
        return true;
    }

    // Marks the columns the node's rows have entries in; false when the
    // node is too large for the list to pay.
    bool mark_touched(std::size_t start, std::size_t end) {
        const double expected = static_cast<double>(end - start) * shared.mean_row_entries;
        if (expected > static_cast<double>(touched_entries_per_feature * columns.p)) return false;
        if (++stamp == 0) {
            std::fill(touched.begin(), touched.end(), 0u);
            stamp = 1;
        }
        visit_compressed(columns.by_rows,
                         [&](const auto* offsets, const auto* indices, const auto*) {
                             for (std::size_t position = start; position < end; ++position) {
                                 const auto row = static_cast<std::size_t>(samples[position].index);
                                 for (auto t = offsets[row]; t < offsets[row + 1]; ++t) {
                                     touched[static_cast<std::size_t>(indices[t])] = stamp;
                                 }
                             }
                         });
        return true;
    }

    // scikit-learn's node_split, with the dense growth's draws.
    SplitOutcome node_split(std::size_t start, std::size_t end, double impurity, double node_weight,
                            long& n_constant_features) {
        const long n_features = static_cast<long>(columns.p);
        const std::int64_t n_node = static_cast<std::int64_t>(end - start);
        const bool marked = mark_touched(start, end);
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
            if (marked && touched[static_cast<std::size_t>(f)] != stamp) {
                // Zeros only.
                constant = true;
            } else if (settings.random_splitter) {
                constant = !random_candidate(f, start, end, n_node, node_weight, best);
            } else {
                collect_groups(f, start, end, node_weight);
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
        std::copy_n(constant_features.begin(), n_known_constants, features.begin());
        std::copy_n(features.begin() + n_known_constants, n_found_constants,
                    constant_features.begin() + n_known_constants);
        n_constant_features = n_total_constants;

        SplitOutcome outcome;
        if (!best.found) return outcome;
        const std::size_t left_end = partition(start, end, best);
        if (left_end == start || left_end == end) return outcome;
        const double left_weight = child_left_weight;
        outcome.weight_left = left_weight;
        outcome.weight_right = child_right_weight;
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

    // Left child first, each side in its previous order (so rows still
    // ascend in each child). A split between quantile bins goes by bin and
    // then gets scikit-learn's threshold, the midpoint of the node's values
    // on either side of it.
    std::size_t partition(std::size_t start, std::size_t end, SplitChoice& split) {
        std::fill(child_left_sums.begin(), child_left_sums.end(), 0.0);
        std::fill(child_right_sums.begin(), child_right_sums.end(), 0.0);
        child_left_weight = 0.0;
        child_right_weight = 0.0;
        gather_entries(split.feature, start, end);
        spread_values(split.feature, start, end);
        T below = -std::numeric_limits<T>::infinity();
        T above = std::numeric_limits<T>::infinity();
        std::size_t left = start;
        std::size_t right = 0;
        for (std::size_t position = start; position < end; ++position) {
            const SampleRecord sample = samples[position];
            const T x = node_values[position - start];
            bool goes_left;
            if (split.approximate) {
                goes_left = node_codes[position - start] <= split.bin;
                if (goes_left) {
                    below = std::max(below, x);
                } else {
                    above = std::min(above, x);
                }
            } else {
                goes_left = static_cast<double>(x) <= split.threshold;
            }
            send(sample, goes_left, left, right);
        }
        std::copy_n(partition_buffer.begin(), right, samples.begin() + left);
        for (std::size_t position = start; position < end; ++position) {
            position_of[static_cast<std::size_t>(samples[position].index)] =
                static_cast<std::int32_t>(position);
        }
        if (split.approximate) {
            const double low = static_cast<double>(below);
            const double high = static_cast<double>(above);
            double threshold = low / 2.0 + high / 2.0;
            if (threshold == high || threshold == infinity || threshold == -infinity) {
                threshold = low;
            }
            split.threshold = threshold;
        }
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
        std::vector<double> pending_sums;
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

    const SharedInput<T>& shared;
    const GrowthSettings& settings;
    const SparseColumns<T>& columns;
    const std::size_t slots;
    SplitterRandom random;
    bool whole_weights = true;
    std::vector<SampleRecord> samples;  // the node's samples contiguous, rows ascending
    std::vector<SampleRecord> partition_buffer;
    std::vector<std::int32_t> position_of;  // each row's position in samples, -1 if absent
    // Feature indices in 32 bits: two lists of every feature per tree grown
    // at once add up with tens of thousands of features.
    std::vector<std::int32_t> features;
    std::vector<std::int32_t> constant_features;
    std::vector<std::uint32_t> touched;
    std::uint32_t stamp = 0;
    double weighted_n_samples = 0.0;
    double min_weight_leaf = 0.0;
    long max_depth = 0;
    long max_depth_seen = -1;
    GrownTree tree;

    std::vector<double> node_sums, left_sums, right_sums, entry_sums;
    std::vector<double> child_left_sums, child_right_sums;
    double child_left_weight = 0.0, child_right_weight = 0.0;
    FeatureGroups<T> groups;
    std::vector<double> histogram;
    std::vector<NodeEntry> entries;
    std::vector<NodeEntry> by_code;
    std::vector<std::pair<T, std::int32_t>> sorted_entries;
    std::vector<T> node_values;
    std::vector<std::uint16_t> node_codes;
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

template <class T>
std::vector<GrownTree> grow_with(const SparseGrowthData& data, const double* weights,
                                 std::size_t weight_rows, const std::vector<std::uint64_t>& seeds,
                                 const GrowthSettings& settings, const BootstrapDraws& bootstrap,
                                 std::vector<std::int32_t> class_slots, std::size_t max_classes) {
    const SparseColumns<T> columns =
        build_sparse_columns<T>(data.X, data.rows_major, settings.max_bins);
    const std::size_t n = columns.n;
    const std::size_t exact_limit =
        n <= small_data_samples ? n : static_cast<std::size_t>(settings.max_bins);
    std::size_t row_entries = 0;
    visit_compressed(columns.by_rows, [&](const auto* offsets, const auto*, const auto*) {
        row_entries = static_cast<std::size_t>(offsets[n]);
    });
    const SharedInput<T> shared{columns,
                                settings,
                                data.n_classes.size(),
                                data.n_classes,
                                max_classes,
                                std::move(class_slots),
                                exact_limit,
                                static_cast<double>(row_entries) / static_cast<double>(n)};
    const bool drawn = bootstrap.seeds != nullptr;
    std::vector<GrownTree> trees(seeds.size());
    run_parallel_steps(seeds.size(), [&](std::size_t t) {
        const double* row = weights + (weight_rows == 1 ? 0 : t * n);
        std::vector<double> drawn_weights;
        if (drawn) {
            drawn_weights = bootstrap_weights(row, n, bootstrap.seeds[t], bootstrap.n_draws);
            row = drawn_weights.data();
        }
        SparseTreeGrower<T> grower(shared, row, seeds[t]);
        trees[t] = grower.grow();
    });
    return trees;
}

}  // namespace

std::vector<GrownTree> grow_sparse_trees(const SparseGrowthData& data, const double* weights,
                                         std::size_t weight_rows,
                                         const std::vector<std::uint64_t>& seeds,
                                         const GrowthSettings& settings,
                                         const BootstrapDraws& bootstrap) {
    const std::size_t n = data.rows_major ? data.X.major : data.X.minor;
    const std::size_t p = data.rows_major ? data.X.minor : data.X.major;
    if (n == 0 || p == 0)
        throw std::invalid_argument("grow_trees: X must have samples and features");
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        p > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("grow_trees: too many samples or features");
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
    const bool single = data.single_precision || data.X.single_precision;
    if (single) {
        return grow_with<float>(data, weights, weight_rows, seeds, settings, bootstrap,
                                std::move(class_slots), max_classes);
    }
    return grow_with<double>(data, weights, weight_rows, seeds, settings, bootstrap,
                             std::move(class_slots), max_classes);
}
