/*
 * Grows classification trees on sparse columns without expanding them. For a candidate feature,
 * the node's non-zeros are gathered into entries and grouped by bin or by value, the zeros'
 * statistics come from subtracting the non-zeros from the node's totals, and a scan over the
 * groups updates the best split. With fractional weights that subtraction would round differently,
 * so samples are then summed one by one in order. The steps share scratch buffers that the next
 * feature overwrites, and they depend on samples staying in ascending row order inside a node and
 * on position_of matching samples, both of which partition maintains.
 */
#include "tree/sparse_growth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tree/growth_common.h"
#include "tree/sparse_columns.h"

namespace {

using namespace tree_growth;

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

// Read-only input common to the growers. It holds references, so the columns and settings must
// outlive it, and it is filled by position in grow_with, so the field order matters.
template <class T>
struct SharedInput : ClassLayout {
    const SparseColumns<T>& columns;
    const GrowthSettings& settings;
    // Largest node in which a column with more values than bins is still grouped by its values.
    std::size_t exact_node_samples;
    // Estimates how many entries a node's rows hold without visiting them.
    double mean_row_entries;
};

// A non-zero of the feature being read that falls in the node: its entry in
// the column and the position of its sample.
struct NodeEntry {
    // An absolute index, valid in the rows, values and codes of the columns alike.
    std::int64_t entry;
    // An index into samples, out of date once partition has reordered the node.
    std::int32_t position;
};

// The best split found so far in a node. Starting proxy at minus infinity lets the first finite
// candidate win. bin matters only when approximate is set, and threshold is then provisional until
// partition recomputes it from the node's values.
struct SplitChoice {
    bool found = false;
    long feature = 0;
    double threshold = 0.0;
    bool approximate = false;
    std::uint16_t bin = 0;
    bool missing_go_to_left = false;
    double proxy = -infinity;
};

// Holds the state of one tree while it grows. Nearly every method writes to the member buffers, so
// one instance must not be used from two threads at once.
template <class T>
class SparseTreeGrower : private TreeGrowthCore {
public:
    using Choice = SplitChoice;

    SparseTreeGrower(const SharedInput<T>& shared, const double* weights, std::uint64_t seed)
        : TreeGrowthCore(shared, shared.settings, weights, shared.columns.n, shared.columns.p,
                         seed),
          shared(shared),
          columns(shared.columns) {
        // Rows without a sample keep -1, which lies below any node's start and so fails the range
        // test in gather_entries.
        position_of.assign(columns.n, -1);
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const SampleRecord& sample = samples[k];
            position_of[static_cast<std::size_t>(sample.index)] = static_cast<std::int32_t>(k);
            whole_weights = whole_weights && sample.weight == std::floor(sample.weight);
        }
        // Whole weights whose total stays below the limit add and subtract without rounding, which
        // is what permits deriving the zeros by difference.
        whole_weights = whole_weights && weighted_n_samples < exact_integer_limit;
        touched.assign(columns.p, 0);
        entry_sums.resize(slots);
    }

    GrownTree grow() { return TreeGrowthCore::grow(*this); }

private:
    friend class TreeGrowthCore;

    // The non-zeros of feature f among samples [start, end), in position
    // order (the node's rows ascend, as the partitions keep them).
    void gather_entries(long f, std::size_t start, std::size_t end) {
        // Cleared before the early return, so an empty column reads as a node full of zeros.
        entries.clear();
        const std::size_t column = static_cast<std::size_t>(f);
        const std::int32_t* rows = columns.rows.data();
        const std::int64_t column_begin = columns.begin(column);
        const std::int64_t column_end = columns.end(column);
        if (column_begin == column_end) return;
        // The first and last sample bound the node's rows because samples ascend by row; the node
        // must not be empty.
        const std::int32_t first_row = samples[start].index;
        const std::int32_t last_row = samples[end - 1].index;
        const std::int64_t lo =
            std::lower_bound(rows + column_begin, rows + column_end, first_row) - rows;
        const std::int64_t hi = std::upper_bound(rows + lo, rows + column_end, last_row) - rows;
        const auto node_size = static_cast<std::int64_t>(end - start);
        // Walking costs one step per entry in the row range, searching a few steps per sample. A
        // node of 100 samples walks up to 800 entries and searches when there are more.
        if (hi - lo <= walk_entries_per_sample * node_size) {
            const auto low = static_cast<std::int32_t>(start);
            const auto high = static_cast<std::int32_t>(end);
            for (std::int64_t t = lo; t < hi; ++t) {
                const std::int32_t position = position_of[rows[t]];
                // The row range can include rows of other nodes, or rows without a sample; their
                // positions fall outside this node.
                if (position >= low && position < high) entries.push_back({t, position});
            }
            return;
        }
        // Galloping from the last match: both lists ascend.
        std::int64_t t = lo;
        for (std::size_t position = start; position < end && t < hi; ++position) {
            const std::int32_t row = samples[position].index;
            if (rows[t] < row) {
                // The probes lie 1, 3, 7 and so on past t until one is not below row. With rows 2,
                // 4, 6, 8, 10, 12, 14, 16 and row 11, below reaches index 3, index 7 stops the
                // loop, and the search over indices 4 to 7 finds 12 at index 5.
                std::int64_t below = t;
                std::int64_t step = 1;
                while (below + step < hi && rows[below + step] < row) {
                    below += step;
                    step *= 2;
                }
                // The entry at below + step may itself be the first one not below row, so the
                // search range includes it, capped at hi.
                t = std::lower_bound(rows + below + 1, rows + std::min(below + step + 1, hi), row) -
                    rows;
                // Every remaining entry is below row, so later samples cannot match either, and
                // rows[t] must not be read.
                if (t >= hi) break;
            }
            if (rows[t] == row) entries.push_back({t, static_cast<std::int32_t>(position)});
        }
    }

    // Count, weight and class sums of the gathered non-zeros.
    double entry_statistics(std::int64_t& count) {
        // The class sums stay in entry_sums for the caller and last only until the next call;
        // count and weight are handed back directly.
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

    void begin_groups(std::size_t capacity) { groups.begin(capacity, slots); }

    // A new empty group.
    double* open_group(T value, std::uint16_t bin) {
        // Writes at the next index without growing anything, so the capacity given to begin_groups
        // must cover all groups opened. Groups must be opened in ascending value order for
        // scan_groups.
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
        // entries and node_sums must still describe this feature and this node. With 10 samples of
        // weight 1 and 3 non-zeros, 7 samples of weight 7 are added, and each class sum gets the
        // node's sum less that of the non-zeros.
        std::int64_t count;
        const double weight = entry_statistics(count);
        const std::size_t g = groups.size - 1;
        groups.count[g] += static_cast<std::int64_t>(n_node) - count;
        groups.weight[g] += node_weight - weight;
        double* sums = groups.sums.data() + g * slots;
        for (std::size_t s = 0; s < slots; ++s) sums[s] += node_sums[s] - entry_sums[s];
    }

    // One group per occupied bin of the histogram (one cell of count, weight
    // and class sums per bin), ascending.
    void groups_from_histogram(const std::vector<T>& uppers) {
        // A cell is the count, the weight and then one sum per slot.
        const std::size_t stride = slots + 2;
        const double* cells = histogram.data();
        for (std::size_t bin = 0; bin < uppers.size(); ++bin) {
            const double* cell = cells + bin * stride;
            // Counts are whole numbers even though stored as doubles, so the exact comparison
            // finds just the empty bins, which must not become groups.
            if (cell[0] == 0.0) continue;
            const std::size_t g = groups.size++;
            groups.value[g] = uppers[bin];
            groups.count[g] = static_cast<std::int64_t>(cell[0]);
            groups.weight[g] = cell[1];
            groups.bins[g] = static_cast<std::uint16_t>(bin);
            std::copy_n(cell + 2, slots, groups.sums.data() + g * slots);
        }
    }

    // Groups by bin, from the non-zeros and the zeros' difference.
    void groups_by_bin(long f, std::size_t n_node, double node_weight) {
        const std::size_t column = static_cast<std::size_t>(f);
        const std::vector<T>& uppers = columns.uppers[column];
        const std::uint16_t zero_code = columns.zero_codes[column];
        // Each entry is one sample of the node, so fewer entries than samples means the others are
        // zeros.
        const bool has_zeros = entries.size() < n_node;
        begin_groups(uppers.size());
        groups.approximate = columns.exact[column] == 0;
        // Few entries against many bins are grouped by sorting them: clearing
        // and scanning every bin would cost more.
        if (entries.size() <= sorted_group_entries ||
            entries.size() * sorted_bins_per_entry < uppers.size()) {
            // Up to 32 entries are sorted whatever the number of bins. Above that, 100 entries are
            // sorted against 1000 bins, since 800 is below 1000, but go through the histogram
            // against 500.
            by_code.assign(entries.begin(), entries.end());
            const std::uint16_t* codes = columns.codes.data();
            if (by_code.size() <= sorted_group_entries) {
                // Insertion sort: a handful of entries, kept stable.
                for (std::size_t k = 1; k < by_code.size(); ++k) {
                    const NodeEntry moving = by_code[k];
                    const std::uint16_t code = codes[moving.entry];
                    std::size_t j = k;
                    // The strict comparison stops at an equal code, which keeps entries of one bin
                    // in position order.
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
                // Merges the zeros into the ascending codes. With zero_code 2 and codes 0, 2, 2, 5
                // the groups are bin 0, bin 2 holding the zeros and two entries, and bin 5. Once
                // the entries run out, code is the largest 16-bit value, so zeros still waiting
                // are placed.
                const bool zeros_here = !zeros_placed && zero_code <= code;
                const std::uint16_t bin = zeros_here ? zero_code : code;
                open_group(uppers[bin], bin);
                if (zeros_here) {
                    add_zeros_to_last_group(n_node, node_weight);
                    zeros_placed = true;
                }
                // Also runs after the zeros were added, since a quantile bin can hold zeros
                // together with non-zeros.
                for (; k < by_code.size() && columns.codes[by_code[k].entry] == bin; ++k) {
                    add_to_last_group(samples[static_cast<std::size_t>(by_code[k].position)]);
                }
            }
            return;
        }
        const std::size_t bins = uppers.size();
        const std::size_t stride = slots + 2;
        // Cleared for each feature, because both the number of bins and the contents change.
        histogram.assign(bins * stride, 0.0);
        double* cells = histogram.data();
        for (const NodeEntry& e : entries) {
            const SampleRecord& sample = samples[static_cast<std::size_t>(e.position)];
            double* cell = cells + columns.codes[e.entry] * stride;
            cell[0] += 1.0;
            cell[1] += sample.weight;
            add_sample(cell + 2, sample);
        }
        // The guard is needed: zero_code may be no valid bin when the column has no zeros at all.
        if (has_zeros) {
            std::int64_t count;
            const double weight = entry_statistics(count);
            double* cell = cells + zero_code * stride;
            // Added rather than assigned, as non-zeros may already have been counted in the zeros'
            // bin.
            cell[0] += static_cast<double>(static_cast<std::int64_t>(n_node) - count);
            cell[1] += node_weight - weight;
            for (std::size_t s = 0; s < slots; ++s) cell[2 + s] += node_sums[s] - entry_sums[s];
        }
        groups_from_histogram(uppers);
    }

    // Groups by value, from the non-zeros and the zeros' difference.
    void groups_by_value(std::size_t n_node, double node_weight) {
        sorted_entries.clear();
        for (const NodeEntry& e : entries) {
            sorted_entries.emplace_back(columns.values[e.entry], e.position);
        }
        // Equal values keep their position order, so a group's samples are added in that order.
        std::stable_sort(sorted_entries.begin(), sorted_entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // One group more than the entries, for the zeros.
        begin_groups(sorted_entries.size() + 1);
        bool zeros_placed = entries.size() == n_node;
        std::size_t k = 0;
        while (k < sorted_entries.size() || !zeros_placed) {
            const bool zeros_here =
                !zeros_placed && (k == sorted_entries.size() || sorted_entries[k].first > T(0));
            // Zeros come just before the first positive value, or last if there is none. Values
            // -1, 2, 2 with two zeros give the groups -1, 0 and 2 with counts 1, 2 and 2. Stored
            // values are never zero, so no other group can share this value.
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
        // Starts with every sample as a zero and overwrites those that have an entry. entries must
        // come from gather_entries for the same feature and range, or the offset from start would
        // be wrong.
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
        // With fractional weights a difference is not the same as a direct sum: in doubles, 0.1 +
        // 0.2 - 0.1 is not 0.2. Every sample is therefore visited, zeros included, at the price of
        // work proportional to the node's size for each feature.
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
            groups_from_histogram(uppers);
            return;
        }
        // Zeros take part in the sort like other values here, so they need no separate group
        // handling.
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
        // Must come first, since all three ways of grouping read entries. Weights are tested
        // before by_value because the two faster ways rely on exact subtraction.
        gather_entries(f, start, end);
        if (!whole_weights) {
            ordered_groups(f, start, end, by_value);
        } else if (by_value) {
            groups_by_value(count, node_weight);
        } else {
            groups_by_bin(f, count, node_weight);
        }
    }

    // The dense growth's scan without missing values.
    void scan_groups(long f, std::int64_t n_node, double node_weight, SplitChoice& best) {
        const std::size_t size = groups.size;
        std::int64_t n_left = 0;
        double left_weight = 0.0;
        std::fill(left_sums.begin(), left_sums.end(), 0.0);
        // Stops before the last group, because a split after it would leave the right side empty.
        for (std::size_t g = 0; g + 1 < size; ++g) {
            n_left += groups.count[g];
            left_weight += groups.weight[g];
            const double* sums = groups.sums.data() + g * slots;
            for (std::size_t s = 0; s < slots; ++s) left_sums[s] += sums[s];
            // Neighbouring values this close are not split apart. The group has already been added
            // to the left side, so the running sums stay right for the next boundary.
            if (!(groups.value[g + 1] > static_cast<T>(groups.value[g] + feature_threshold<T>))) {
                continue;
            }
            // No group holds missing values, so whatever is not on the left is on the right.
            const std::int64_t n_right = n_node - n_left;
            if (!sizes_allowed(n_left, n_right)) continue;
            const double proxy = weighted_proxy(node_weight, left_weight);
            // The strict comparison keeps the earlier candidate on a tie, so the order in which
            // features are tried can decide the split.
            if (proxy > best.proxy) {
                best.found = true;
                best.proxy = proxy;
                best.feature = f;
                best.approximate = groups.approximate;
                if (groups.approximate) best.bin = groups.bins[g];
                // For quantile bins the values are the bins' upper bounds, not values of this
                // node, so this threshold is only a stand-by until partition replaces it.
                best.threshold = midpoint_threshold(static_cast<double>(groups.value[g]),
                                                    static_cast<double>(groups.value[g + 1]));
                // Training data has no missing values, so this records the side with more samples;
                // a tie gives right.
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
        // Zeros in the node put 0 into the range from the start; otherwise the first entry
        // replaces both infinities.
        T lo = has_zeros ? T(0) : std::numeric_limits<T>::infinity();
        T hi = has_zeros ? T(0) : -std::numeric_limits<T>::infinity();
        for (const NodeEntry& e : entries) {
            const T x = columns.values[e.entry];
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
        // Returns before drawing, so a constant feature does not advance the random sequence.
        if (hi <= static_cast<T>(lo + feature_threshold<T>)) return false;
        double threshold = random.uniform(static_cast<double>(lo), static_cast<double>(hi));
        // A threshold equal to hi would send every sample left. Falling back to lo keeps lo on the
        // left and hi on the right.
        if (threshold == static_cast<double>(hi)) threshold = static_cast<double>(lo);
        const bool zeros_left = 0.0 <= threshold;
        // Zeros are counted without being visited. With 10 samples, non-zeros -1, 2, 3 and
        // threshold 0.5, the 7 zeros and the -1 make n_left 8.
        std::int64_t n_left = zeros_left ? n_node - static_cast<std::int64_t>(entries.size()) : 0;
        for (const NodeEntry& e : entries) {
            n_left += static_cast<double>(columns.values[e.entry]) <= threshold;
        }
        const std::int64_t n_right = n_node - n_left;
        // Reports true although nothing is recorded: the feature varies in the node, this draw
        // just broke the size limits.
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
            // Adds the zeros as the node's totals minus all its non-zeros, including those that
            // went right, which is why entry_statistics runs over the full entry list.
            if (zeros_left && has_zeros) {
                std::int64_t count;
                const double weight = entry_statistics(count);
                left_weight += node_weight - weight;
                for (std::size_t s = 0; s < slots; ++s) {
                    left_sums[s] += node_sums[s] - entry_sums[s];
                }
            }
        } else {
            // Fractional weights are summed over all samples in position order, as in
            // ordered_groups.
            spread_values(f, start, end);
            for (std::size_t position = start; position < end; ++position) {
                if (!(static_cast<double>(node_values[position - start]) <= threshold)) continue;
                const SampleRecord& sample = samples[position];
                left_weight += sample.weight;
                add_sample(left_sums.data(), sample);
            }
        }
        const double proxy = weighted_proxy(node_weight, left_weight);
        if (proxy > best.proxy) {
            best.found = true;
            best.proxy = proxy;
            best.feature = f;
            best.threshold = threshold;
            // The drawn threshold separates the values directly, so partition compares against it
            // and leaves it unchanged.
            best.approximate = false;
            best.missing_go_to_left = n_left > n_right;
        }
        return true;
    }

    // Marks the columns the node's rows have entries in; false when the
    // node is too large for the list to pay.
    bool mark_touched(std::size_t start, std::size_t end) {
        // With 4 entries per row on average, a node of 50 samples expects 200: it is marked when X
        // has 1000 columns and skipped when it has 100.
        const double expected = static_cast<double>(end - start) * shared.mean_row_entries;
        if (expected > static_cast<double>(touched_entries_per_feature * columns.p)) return false;
        // Raising the stamp outdates earlier marks without clearing touched. When the counter
        // wraps to 0, the array is cleared and restarts at 1, since 0 is the value of an unmarked
        // column.
        if (++stamp == 0) {
            std::fill(touched.begin(), touched.end(), 0u);
            stamp = 1;
        }
        visit_compressed(columns.by_rows,
                         [&](const auto* offsets, const auto* indices, const auto*) {
                             for (std::size_t position = start; position < end; ++position) {
                                 const auto row = static_cast<std::size_t>(samples[position].index);
                                 for (auto t = offsets[row]; t < offsets[row + 1]; ++t) {
                                     // Columns listed for explicit zeros are marked as well. That
                                     // costs a needless gather but never hides a non-zero.
                                     touched[static_cast<std::size_t>(indices[t])] = stamp;
                                 }
                             }
                         });
        return true;
    }

    // A node whose rows touch few columns lists them first: a feature none
    // of them touches holds zeros only.
    void begin_split(std::size_t start, std::size_t end) { marked = mark_touched(start, end); }

    // Relies on begin_split having been called for this same node, and updates best only when the
    // feature varies.
    bool feature_is_constant(long f, std::size_t start, std::size_t end, std::int64_t n_node,
                             double node_weight, SplitChoice& best) {
        // Skips gathering altogether; the stamp test means something only while marked is set, as
        // a node that was not marked leaves old stamps behind.
        if (marked && touched[static_cast<std::size_t>(f)] != stamp) return true;
        if (settings.random_splitter)
            return !random_candidate(f, start, end, n_node, node_weight, best);
        collect_groups(f, start, end, node_weight);
        const bool constant = groups.constant();
        if (!constant) scan_groups(f, n_node, node_weight, best);
        return constant;
    }

    std::size_t split_samples(std::size_t start, std::size_t end, SplitChoice& best) {
        return partition(start, end, best);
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
        // entries holds whichever feature was read last, which need not be the winner, so the
        // split feature is gathered again while position_of still matches the old order.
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
                // Follows the bin codes, as scan_groups counted them, because the threshold is not
                // final yet.
                goes_left = node_codes[position - start] <= split.bin;
                if (goes_left) {
                    // Tracks the largest value going left and the smallest going right, between
                    // which the final threshold is set.
                    below = std::max(below, x);
                } else {
                    above = std::min(above, x);
                }
            } else {
                // Compares in double, as random_candidate does, so the same samples go left as
                // were counted there.
                goes_left = static_cast<double>(x) <= split.threshold;
            }
            send(sample, goes_left, left, right);
        }
        // Samples going right were set aside in partition_buffer and are put back behind the left
        // ones in their old order.
        std::copy_n(partition_buffer.begin(), right, samples.begin() + left);
        for (std::size_t position = start; position < end; ++position) {
            // Both children look up their samples through position_of, so it has to follow the new
            // order before either is read.
            position_of[static_cast<std::size_t>(samples[position].index)] =
                static_cast<std::int32_t>(position);
        }
        if (split.approximate) {
            // If the split bin ends at 2 but the node's nearest values are 1.5 on the left and 4
            // on the right, the threshold lies midway between those two, at 2.75.
            split.threshold =
                midpoint_threshold(static_cast<double>(below), static_cast<double>(above));
        }
        // The left child is [start, left) and the right child [left, end).
        return left;
    }
    const SharedInput<T>& shared;
    const SparseColumns<T>& columns;
    bool whole_weights = true;
    std::vector<std::int32_t> position_of;  // each row's position in samples, -1 if absent
    // For each column, the stamp of the last marked node that touched it.
    std::vector<std::uint32_t> touched;
    std::uint32_t stamp = 0;
    bool marked = false;  // touched lists the current node's columns

    // Class sums of the gathered non-zeros, as left by the latest entry_statistics call.
    std::vector<double> entry_sums;
    ValueGroups<T> groups;
    std::vector<double> histogram;
    // Non-zeros of the feature and node gathered last; most methods here take them from this
    // member rather than as an argument.
    std::vector<NodeEntry> entries;
    std::vector<NodeEntry> by_code;
    std::vector<std::pair<T, std::int32_t>> sorted_entries;
    std::vector<T> node_values;
    std::vector<std::uint16_t> node_codes;
};

template <class T>
std::vector<GrownTree> grow_with(const SparseGrowthData& data, const double* weights,
                                 std::size_t weight_rows, const std::vector<std::uint64_t>& seeds,
                                 const GrowthSettings& settings, const BootstrapDraws& bootstrap,
                                 ClassLayout layout) {
    // Built once and constant from here on, so all trees read the same columns and bins.
    const SparseColumns<T> columns =
        build_sparse_columns<T>(data.X, data.rows_major, settings.max_bins);
    const std::size_t n = columns.n;
    // For small data the limit is n, which every node satisfies, so columns with more values than
    // bins are always grouped by value. For larger data only nodes of at most max_bins samples
    // are.
    const std::size_t exact_limit =
        n <= small_data_samples ? n : static_cast<std::size_t>(settings.max_bins);
    std::size_t row_entries = 0;
    visit_compressed(columns.by_rows, [&](const auto* offsets, const auto*, const auto*) {
        // The last offset is the total number of listed entries, explicit zeros included.
        row_entries = static_cast<std::size_t>(offsets[n]);
    });
    const SharedInput<T> shared{std::move(layout), columns, settings, exact_limit,
                                static_cast<double>(row_entries) / static_cast<double>(n)};
    // Each call builds its own grower, so the trees have nothing in common but the constant input.
    return grow_each(n, weights, weight_rows, seeds, bootstrap,
                     [&](const double* row, std::uint64_t seed) {
                         SparseTreeGrower<T> grower(shared, row, seed);
                         return grower.grow();
                     });
}

}  // namespace

std::vector<GrownTree> grow_sparse_trees(const SparseGrowthData& data, const double* weights,
                                         std::size_t weight_rows,
                                         const std::vector<std::uint64_t>& seeds,
                                         const GrowthSettings& settings,
                                         const BootstrapDraws& bootstrap) {
    const std::size_t n = data.rows_major ? data.X.major : data.X.minor;
    const std::size_t p = data.rows_major ? data.X.minor : data.X.major;
    // Checks the input before the costly column build, and yields the class layout that the
    // growers share.
    ClassLayout layout = check_growth_input(n, p, data.y, data.n_classes, weights, weight_rows,
                                            seeds.size(), settings, bootstrap);
    // Either flag selects float, so double data can be cast down, while data already in single
    // precision is never widened.
    const bool single = data.single_precision || data.X.single_precision;
    if (single) {
        return grow_with<float>(data, weights, weight_rows, seeds, settings, bootstrap,
                                std::move(layout));
    }
    return grow_with<double>(data, weights, weight_rows, seeds, settings, bootstrap,
                             std::move(layout));
}
