/*
 * Turns a compressed matrix, by rows or by columns, into per-column runs of non-zero entries
 * sorted by row, and gives each entry a bin code. from_rows or from_columns first fills each
 * column's slice at its raw offset and shrinks it in place, then compact closes the gaps and sets
 * starts. The row index and bin_column read starts, so they must run after that. The parallel
 * loops need no locks, because a task writes just its own column's slice and its own element of
 * the per-column vectors.
 */
#include "tree/sparse_columns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <tbb/parallel_for.h>

namespace {

template <class V>
void check_finite(V value) {
    // A NaN would also break the ordering that the sorts and binary searches in bin_column rely
    // on.
    if (!std::isfinite(static_cast<double>(value))) {
        throw std::invalid_argument("sparse X must not contain NaN or infinite values");
    }
}

// Sums the runs of one row within each column (adjacent after the entries
// were ordered by row, in their original order) and drops the zeros; the
// surviving entries move to the front of the column. Returns their count.
template <class V, class T>
std::int64_t fold_column(std::int32_t* rows, const V* raw, T* values, std::int64_t count) {
    // kept never passes the read position t, so writing rows in place cannot overwrite an unread
    // row. Rows 2, 2, 5 with raw values 1, -1, 3 leave one entry: row 5, value 3.
    std::int64_t kept = 0;
    std::int64_t t = 0;
    while (t < count) {
        const std::int32_t row = rows[t];
        // Summed in V and cast once afterwards, so a run of doubles is not rounded to float at
        // each addition.
        V sum = raw[t];
        for (++t; t < count && rows[t] == row; ++t) sum += raw[t];
        // Values that round to zero in T are zeros of the cast X.
        const T value = static_cast<T>(sum);
        // Negative zero compares equal to zero and is dropped too.
        if (value == T(0)) continue;
        rows[kept] = row;
        values[kept] = value;
        ++kept;
    }
    return kept;
}

// Moves every column's kept entries next to each other.
template <class T>
void compact(SparseColumns<T>& columns, const std::vector<std::int64_t>& raw_starts,
             const std::vector<std::int64_t>& kept) {
    // Columns must be moved in ascending order: at is never above from, so a copy lands on space
    // already vacated. With raw_starts 0, 3, 5 and kept 1, 2, column 1 moves from 3 to 1 and
    // starts becomes 0, 1, 3.
    std::int64_t at = 0;
    for (std::size_t f = 0; f < columns.p; ++f) {
        const std::int64_t from = raw_starts[f];
        columns.starts[f] = at;
        // std::copy_n must not be given a destination equal to its source, and until the first
        // dropped entry there is nothing to move.
        if (from != at) {
            std::copy_n(columns.rows.begin() + from, kept[f], columns.rows.begin() + at);
            std::copy_n(columns.values.begin() + from, kept[f], columns.values.begin() + at);
        }
        at += kept[f];
    }
    columns.starts[columns.p] = at;
    // The stale tail has to go, because build_row_index counts all of rows and codes is sized from
    // it.
    columns.rows.resize(static_cast<std::size_t>(at));
    columns.rows.shrink_to_fit();
    columns.values.resize(static_cast<std::size_t>(at));
    columns.values.shrink_to_fit();
}

// A counting sort of the entries by column. With canonical set, a column is taken to hold a row at
// most once, so values are cast straight into place; otherwise they wait in raw, in their own
// type, until fold_column has summed them.
template <class T, class O, class I, class V>
void from_rows(SparseColumns<T>& columns, const O* offsets, const I* indices, const V* data,
               bool canonical) {
    const std::size_t n = columns.n;
    const std::size_t p = columns.p;
    const auto entries = static_cast<std::size_t>(offsets[n]);
    std::vector<std::int64_t> raw_starts(p + 1, 0);
    for (std::size_t t = 0; t < entries; ++t) {
        check_finite(data[t]);
        // Counting one slot further makes the running sum yield start offsets: column indices 1,
        // 1, 0 with p = 2 count as 0, 1, 2 and sum to 0, 1, 3.
        ++raw_starts[static_cast<std::size_t>(indices[t]) + 1];
    }
    std::partial_sum(raw_starts.begin(), raw_starts.end(), raw_starts.begin());
    columns.rows.resize(entries);
    columns.values.resize(entries);
    // Rows are visited in ascending order, so each column's entries arrive
    // ordered by row, those of one row in their order in the row.
    std::vector<std::int64_t> fill(raw_starts.begin(), raw_starts.end() - 1);
    std::vector<V> raw;
    if (!canonical) raw.resize(entries);
    for (std::size_t i = 0; i < n; ++i) {
        for (auto t = offsets[i]; t < offsets[i + 1]; ++t) {
            const auto at = static_cast<std::size_t>(fill[static_cast<std::size_t>(indices[t])]++);
            columns.rows[at] = static_cast<std::int32_t>(i);
            if (canonical) {
                columns.values[at] = static_cast<T>(data[t]);
            } else {
                raw[at] = data[t];
            }
        }
    }
    std::vector<std::int64_t> kept(p);
    // Slices are disjoint, so columns can shrink independently. The canonical branch still
    // filters, since explicit zeros and values that became zero in the cast must go.
    tbb::parallel_for(std::size_t{0}, p, [&](std::size_t f) {
        const std::int64_t begin = raw_starts[f];
        const std::int64_t count = raw_starts[f + 1] - begin;
        std::int32_t* rows = columns.rows.data() + begin;
        T* values = columns.values.data() + begin;
        if (canonical) {
            std::int64_t k = 0;
            for (std::int64_t t = 0; t < count; ++t) {
                if (values[t] == T(0)) continue;
                rows[k] = rows[t];
                values[k] = values[t];
                ++k;
            }
            kept[f] = k;
        } else {
            kept[f] = fold_column(rows, raw.data() + begin, values, count);
        }
    });
    compact(columns, raw_starts, kept);
}

// Each column is already contiguous, so it is ordered and folded on its own. Even sorted input
// passes through fold_column, which drops its zeros and merges equal rows.
template <class T, class O, class I, class V>
void from_columns(SparseColumns<T>& columns, const O* offsets, const I* indices, const V* data,
                  bool sorted) {
    const std::size_t p = columns.p;
    const auto entries = static_cast<std::size_t>(offsets[p]);
    std::vector<std::int64_t> raw_starts(p + 1);
    for (std::size_t f = 0; f <= p; ++f) raw_starts[f] = static_cast<std::int64_t>(offsets[f]);
    for (std::size_t t = 0; t < entries; ++t) check_finite(data[t]);
    columns.rows.resize(entries);
    columns.values.resize(entries);
    std::vector<std::int64_t> kept(p);
    tbb::parallel_for(std::size_t{0}, p, [&](std::size_t f) {
        const std::int64_t begin = raw_starts[f];
        const std::int64_t count = raw_starts[f + 1] - begin;
        std::vector<std::int64_t> order(static_cast<std::size_t>(count));
        // order holds absolute positions into indices and data, hence the start at begin; sorting
        // it leaves the caller's arrays untouched.
        std::iota(order.begin(), order.end(), begin);
        if (!sorted) {
            // Entries of one row keep their order, and scipy sums duplicates
            // in that order.
            std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
                return indices[a] < indices[b];
            });
        }
        std::vector<V> raw(static_cast<std::size_t>(count));
        std::int32_t* rows = columns.rows.data() + begin;
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t t = order[static_cast<std::size_t>(k)];
            rows[k] = static_cast<std::int32_t>(indices[t]);
            raw[static_cast<std::size_t>(k)] = data[t];
        }
        kept[f] = fold_column(rows, raw.data(), columns.values.data() + begin, count);
    });
    compact(columns, raw_starts, kept);
}

// The columns each row has entries in, from the columns themselves.
template <class T>
void build_row_index(SparseColumns<T>& columns) {
    // A counting sort by row. Columns are visited in ascending order, so the columns listed for a
    // row ascend as well.
    const std::size_t n = columns.n;
    columns.own_row_offsets.assign(n + 1, 0);
    for (const std::int32_t row : columns.rows) ++columns.own_row_offsets[row + 1];
    std::partial_sum(columns.own_row_offsets.begin(), columns.own_row_offsets.end(),
                     columns.own_row_offsets.begin());
    columns.own_row_columns.resize(columns.rows.size());
    std::vector<std::int64_t> fill(columns.own_row_offsets.begin(),
                                   columns.own_row_offsets.end() - 1);
    for (std::size_t f = 0; f < columns.p; ++f) {
        for (std::int64_t t = columns.begin(f); t < columns.end(f); ++t) {
            columns.own_row_columns[fill[columns.rows[t]]++] = static_cast<std::int64_t>(f);
        }
    }
    // The view borrows the two vectors' buffers, so it is set after their last resize. Moving the
    // struct keeps those buffers, but a copy's view would still point into the source.
    CompressedMatrix& view = columns.by_rows;
    view.offsets = columns.own_row_offsets.data();
    view.indices = columns.own_row_columns.data();
    // No values are kept by row, so readers of this view may use only its offsets and indices.
    view.values = nullptr;
    view.wide_indices = true;
    view.major = n;
    view.minor = columns.p;
}

template <class T>
void bin_column(SparseColumns<T>& columns, std::size_t f, int max_bins) {
    const std::int64_t begin = columns.begin(f);
    const std::int64_t end = columns.end(f);
    const auto nonzeros = static_cast<std::size_t>(end - begin);
    std::vector<T> sorted(columns.values.begin() + begin, columns.values.begin() + end);
    std::sort(sorted.begin(), sorted.end());
    // Counts the values strictly below zero, which is where the implicit zeros belong in sorted
    // order.
    const std::size_t negatives = static_cast<std::size_t>(
        std::lower_bound(sorted.begin(), sorted.end(), T(0)) - sorted.begin());
    const std::size_t zeros = columns.n - nonzeros;
    // The column's k-th smallest value, its zeros included.
    const auto value_at = [&](std::size_t k) -> T {
        // With values -2 and 3 and n = 5, negatives is 1 and zeros is 3: k = 0 gives -2, k = 1 to
        // 3 give 0, and k = 4 gives sorted[1] = 3.
        if (k < negatives) return sorted[k];
        if (k < negatives + zeros) return T(0);
        return sorted[k - zeros];
    };
    std::vector<T> distinct(sorted);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // Stored values are never zero, so this cannot add a duplicate.
    if (zeros > 0) distinct.insert(std::lower_bound(distinct.begin(), distinct.end(), T(0)), T(0));
    std::vector<T>& uppers = columns.uppers[f];
    if (distinct.size() <= static_cast<std::size_t>(max_bins)) {
        uppers = std::move(distinct);
        columns.exact[f] = 1;
    } else {
        const std::size_t count = columns.n;
        for (int k = 1; k < max_bins; ++k) {
            // More than max_bins distinct values means n exceeds max_bins, so the position never
            // goes below 0. With n = 10 and max_bins = 4 the positions are 1, 4 and 6, and the
            // largest value closes the last bin.
            const T upper = value_at((static_cast<std::size_t>(k) * count) / max_bins - 1);
            // Uppers must strictly increase for the binary search. A value that spans several
            // quantiles, often zero, yields one bin, so there can be fewer than max_bins.
            if (uppers.empty() || upper > uppers.back()) uppers.push_back(upper);
        }
        const T largest = value_at(count - 1);
        // Without the largest value as last bound, bin_of would return an index past the end for
        // values above it.
        if (uppers.empty() || largest > uppers.back()) uppers.push_back(largest);
        columns.exact[f] = 0;
    }
    // A value's bin is the first whose upper bound is not below it.
    const auto bin_of = [&uppers](T value) {
        return static_cast<std::uint16_t>(std::lower_bound(uppers.begin(), uppers.end(), value) -
                                          uppers.begin());
    };
    // In a column without zeros this can equal uppers.size(), which is no bin. The code may
    // therefore be used only where a node really has zeros.
    columns.zero_codes[f] = bin_of(T(0));
    for (std::int64_t t = begin; t < end; ++t) columns.codes[t] = bin_of(columns.values[t]);
}

}  // namespace

template <class T>
SparseColumns<T> build_sparse_columns(const CompressedMatrix& X, bool rows_major, int max_bins) {
    if (max_bins < 2 || max_bins > 65535) {
        throw std::invalid_argument("max_bins must be in [2, 65535]");
    }
    SparseColumns<T> columns;
    columns.n = rows_major ? X.major : X.minor;
    columns.p = rows_major ? X.minor : X.major;
    // Row numbers are stored as 32-bit integers.
    if (columns.n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("sparse X has too many rows");
    }
    columns.starts.assign(columns.p + 1, 0);
    const bool canonical = has_sorted_indices(X);
    visit_compressed(X, [&](const auto* offsets, const auto* indices, const auto* data) {
        if (rows_major) {
            from_rows(columns, offsets, indices, data, canonical);
        } else {
            from_columns(columns, offsets, indices, data, canonical);
        }
    });
    if (rows_major) {
        // This takes over the caller's pointers, so the arrays behind X must outlive the returned
        // columns.
        columns.by_rows = X;
    } else {
        build_row_index(columns);
    }
    // Everything is sized before the parallel loop, whose tasks then only assign to elements.
    columns.codes.resize(columns.rows.size());
    columns.uppers.resize(columns.p);
    columns.exact.resize(columns.p);
    columns.zero_codes.resize(columns.p);
    tbb::parallel_for(std::size_t{0}, columns.p,
                      [&](std::size_t f) { bin_column(columns, f, max_bins); });
    return columns;
}

// The template body is visible only here, so other sources can link just these two element types.
template SparseColumns<float> build_sparse_columns<float>(const CompressedMatrix&, bool, int);
template SparseColumns<double> build_sparse_columns<double>(const CompressedMatrix&, bool, int);
