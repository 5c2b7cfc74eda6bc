/*
 * Makes the passes over sample rows that k-means needs: nearest-centre assignment with weighted
 * sums, inertia and distances for given labels, the full distance table, and the mean feature
 * variance. Each pass cuts the rows into chunks; the passes that sum give every chunk its own
 * partial and add the partials afterwards in chunk order. Assignment and the distance table first
 * repack the centres feature-major with a padded width, then go through a chunk function per
 * precision to a kernel that measures two rows at a time. The labelled passes read the point-major
 * centres directly, one row at a time.
 */
#include "cluster/lloyd_steps.h"

#include <algorithm>
#include <cmath>

#include "core/interruption.h"
#include "core/vector_clones.h"

namespace {

// Rows between two interruption checks.
constexpr std::size_t kCheckRows = 512;

// Rows measured together: independent sums for the processor to overlap.
constexpr std::size_t kRowPair = 2;

// Centres per group of the distance kernel for k centres.
std::size_t centre_group(std::size_t k) { return k <= 4 ? 4 : 8; }

// Assigns rows begin ... end - 1 to the nearest of the k centres (padded
// feature-major, width columns) and, with sums, adds their weighted sums to
// totals in row order.
template <std::size_t Group, class T>
__attribute__((always_inline)) inline void assign_rows(const DenseRows<T>& X,
                                                       const double* sample_weight,
                                                       const double* points, std::size_t width,
                                                       std::size_t k, std::size_t begin,
                                                       std::size_t end, int* labels,
                                                       bool with_sums, LloydTotals& totals) {
    const std::size_t m = X.columns;
    // One buffer serves the whole range: the first row's distances start at 0, the second's at
    // width, not at k.
    std::vector<double> distances(kRowPair * width);
    auto settle = [&](std::size_t i, const double* row_distances) {
        // Only the first k entries are searched, so the padding between k and width can never be
        // chosen as a label.
        const std::size_t nearest = first_smallest(row_distances, k);
        labels[i] = static_cast<int>(nearest);
        const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
        totals.inertia += weight * row_distances[nearest];
        if (!with_sums) return;
        // A centre that no row chooses keeps weight 0 and zero sums, so a caller must test the
        // weight before dividing by it.
        totals.weights[nearest] += weight;
        const T* row = X.row(i);
        // The sums are point-major although points is feature-major: with m = 3, centre 2 starts
        // at offset 6.
        double* sum = totals.sums.data() + nearest * m;
        for (std::size_t f = 0; f < m; ++f) sum[f] += static_cast<double>(row[f]) * weight;
    };
    std::size_t i = begin;
    // For begin = 0 and end = 5 this takes rows 0-1 and 2-3 and leaves row 4 to the single-row
    // step below.
    for (; i + kRowPair <= end; i += kRowPair) {
        // The offset grows by kRowPair, so the test fires every 512 rows only because kCheckRows
        // is a multiple of kRowPair.
        if ((i - begin) % kCheckRows == 0) check_interruption();
        const T* rows[kRowPair] = {X.row(i), X.row(i + 1)};
        rows_squared_distances<kRowPair, Group>(rows, points, width, m, distances.data());
        // Row i is settled before row i + 1: floating-point sums depend on the order of addition,
        // and this keeps it the row order.
        settle(i, distances.data());
        settle(i + 1, distances.data() + width);
    }
    // At most one row is left over; it uses the same Group, since the layout of points is fixed by
    // width.
    if (i < end) {
        const T* rows[1] = {X.row(i)};
        rows_squared_distances<1, Group>(rows, points, width, m, distances.data());
        settle(i, distances.data());
    }
}

// One copy per precision and instruction set; the clones differ in vector
// width only.
template <class T>
__attribute__((always_inline)) inline void assign_any(const DenseRows<T>& X,
                                                      const double* sample_weight,
                                                      const double* points, std::size_t width,
                                                      std::size_t k, std::size_t begin,
                                                      std::size_t end, int* labels,
                                                      bool with_sums, LloydTotals& totals) {
    // Turns the run-time k into the compile-time Group. The caller pads width with the same
    // centre_group(k), so both must keep using that function: k = 4 selects groups of 4, k = 5
    // groups of 8.
    if (centre_group(k) == 4) {
        assign_rows<4>(X, sample_weight, points, width, k, begin, end, labels, with_sums, totals);
    } else {
        assign_rows<8>(X, sample_weight, points, width, k, begin, end, labels, with_sums, totals);
    }
}

// The templates it calls are forced inline, so their loops are compiled inside each clone with
// that clone's instruction set. As ordinary calls they would fall outside the clones.
TARNBOK_VECTOR_CLONES void assign_chunk(const DenseRows<double>& X, const double* sample_weight,
                                        const double* points, std::size_t width, std::size_t k,
                                        std::size_t begin, std::size_t end, int* labels,
                                        bool with_sums, LloydTotals& totals) {
    assign_any(X, sample_weight, points, width, k, begin, end, labels, with_sums, totals);
}

TARNBOK_VECTOR_CLONES void assign_chunk(const DenseRows<float>& X, const double* sample_weight,
                                        const double* points, std::size_t width, std::size_t k,
                                        std::size_t begin, std::size_t end, int* labels,
                                        bool with_sums, LloydTotals& totals) {
    assign_any(X, sample_weight, points, width, k, begin, end, labels, with_sums, totals);
}

// Walks the rows in pairs as assign_rows does, but stores the distances of every centre instead of
// picking the nearest one.
template <std::size_t Group, class T>
__attribute__((always_inline)) inline void distance_rows(const DenseRows<T>& X,
                                                         const double* points, std::size_t width,
                                                         std::size_t k, std::size_t begin,
                                                         std::size_t end, double* out) {
    std::vector<double> distances(kRowPair * width);
    auto settle = [&](std::size_t i, const double* row_distances) {
        // The offset uses the absolute row index, so chunks write disjoint rows of out. Rows of
        // out are k wide and drop the padding: with k = 5, row 2 starts at 10.
        double* row_out = out + i * k;
        for (std::size_t c = 0; c < k; ++c) row_out[c] = std::sqrt(row_distances[c]);
    };
    std::size_t i = begin;
    for (; i + kRowPair <= end; i += kRowPair) {
        if ((i - begin) % kCheckRows == 0) check_interruption();
        const T* rows[kRowPair] = {X.row(i), X.row(i + 1)};
        rows_squared_distances<kRowPair, Group>(rows, points, width, X.columns, distances.data());
        settle(i, distances.data());
        settle(i + 1, distances.data() + width);
    }
    if (i < end) {
        const T* rows[1] = {X.row(i)};
        rows_squared_distances<1, Group>(rows, points, width, X.columns, distances.data());
        settle(i, distances.data());
    }
}

template <class T>
__attribute__((always_inline)) inline void distance_any(const DenseRows<T>& X,
                                                        const double* points, std::size_t width,
                                                        std::size_t k, std::size_t begin,
                                                        std::size_t end, double* out) {
    // Must match the group that centre_distances used to compute width.
    if (centre_group(k) == 4) {
        distance_rows<4>(X, points, width, k, begin, end, out);
    } else {
        distance_rows<8>(X, points, width, k, begin, end, out);
    }
}

TARNBOK_VECTOR_CLONES void distance_chunk(const DenseRows<double>& X, const double* points,
                                          std::size_t width, std::size_t k, std::size_t begin,
                                          std::size_t end, double* out) {
    distance_any(X, points, width, k, begin, end, out);
}

TARNBOK_VECTOR_CLONES void distance_chunk(const DenseRows<float>& X, const double* points,
                                          std::size_t width, std::size_t k, std::size_t begin,
                                          std::size_t end, double* out) {
    distance_any(X, points, width, k, begin, end, out);
}

// Squared distance of a sample to one point-major centre, in feature order.
template <class T>
double squared_distance_to(const T* row, const double* centre, std::size_t m) {
    double sum = 0.0;
    for (std::size_t f = 0; f < m; ++f) {
        // A float value is widened before the subtraction, so the difference is taken in double
        // for both precisions.
        const double difference = static_cast<double>(row[f]) - centre[f];
        sum += difference * difference;
    }
    return sum;
}

}  // namespace

// Repacks the centres once, lets every chunk label its own rows and fill its own partial, then
// merges the partials. Labels need no merging, because each row belongs to a single chunk.
template <class T>
LloydTotals assign_to_centres(const DenseRows<T>& X, const double* sample_weight,
                              const std::vector<double>& centres, std::size_t k, int* labels,
                              bool with_sums) {
    const std::size_t m = X.columns;
    // Doubles that one chunk accumulates: k x m sums, k weights and the inertia. With k = 3 and m
    // = 2 that is 10, and 1 without sums.
    const std::size_t partial_values = with_sums ? k * m + k + 1 : 1;
    const RowChunks chunks = row_chunks(X.rows, m, partial_values);
    const std::size_t width = padded_width(k, centre_group(k));
    const std::vector<double> points = feature_major_points(centres.data(), k, m, width);
    std::vector<LloydTotals> partials(chunks.count);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        LloydTotals& partial = partials[chunk];
        // The vectors must have their full size before assign_chunk runs, since it adds through
        // raw pointers and indexes without growing them.
        if (with_sums) {
            partial.sums.assign(k * m, 0.0);
            partial.weights.assign(k, 0.0);
        }
        assign_chunk(X, sample_weight, points.data(), width, k, chunks.begin(chunk),
                     chunks.end(chunk, X.rows), labels, with_sums, partial);
    });
    LloydTotals totals;
    if (with_sums) {
        totals.sums.assign(k * m, 0.0);
        totals.weights.assign(k, 0.0);
    }
    // Merging in chunk order, not in order of completion, keeps the rounding the same from run to
    // run.
    for (const LloydTotals& partial : partials) {
        totals.inertia += partial.inertia;
        if (!with_sums) continue;
        for (std::size_t v = 0; v < k * m; ++v) totals.sums[v] += partial.sums[v];
        for (std::size_t c = 0; c < k; ++c) totals.weights[c] += partial.weights[c];
    }
    return totals;
}

// Takes the labels as given and never looks for a nearer centre, so its result can exceed the
// inertia of a fresh assignment to the same centres.
template <class T>
double labelled_inertia(const DenseRows<T>& X, const double* sample_weight,
                        const std::vector<double>& centres, std::size_t, const int* labels) {
    const RowChunks chunks = row_chunks(X.rows, X.columns, 1);
    std::vector<double> partials(chunks.count, 0.0);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        // Summed in a local and stored once, so threads do not keep writing to neighbouring slots
        // of partials.
        double sum = 0.0;
        const std::size_t begin = chunks.begin(chunk);
        for (std::size_t i = begin; i < chunks.end(chunk, X.rows); ++i) {
            if ((i - begin) % kCheckRows == 0) check_interruption();
            const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
            // Centres are point-major here: label 2 with 3 columns starts at value 6. The label is
            // used unchecked as an index.
            const double* centre = centres.data() + static_cast<std::size_t>(labels[i]) * X.columns;
            sum += weight * squared_distance_to(X.row(i), centre, X.columns);
        }
        partials[chunk] = sum;
    });
    double total = 0.0;
    for (const double partial : partials) total += partial;
    return total;
}

// Each row writes only its own out[i], so there are no partials to merge. The values stay squared
// and unweighted, unlike the square roots from centre_distances.
template <class T>
void labelled_distances(const DenseRows<T>& X, const std::vector<double>& centres, std::size_t,
                        const int* labels, double* out) {
    const RowChunks chunks = row_chunks(X.rows, X.columns, 1);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        const std::size_t begin = chunks.begin(chunk);
        for (std::size_t i = begin; i < chunks.end(chunk, X.rows); ++i) {
            if ((i - begin) % kCheckRows == 0) check_interruption();
            const double* centre = centres.data() + static_cast<std::size_t>(labels[i]) * X.columns;
            out[i] = squared_distance_to(X.row(i), centre, X.columns);
        }
    });
}

template <class T>
void centre_distances(const DenseRows<T>& X, const std::vector<double>& centres, std::size_t k,
                      double* out) {
    const RowChunks chunks = row_chunks(X.rows, X.columns, 1);
    // The same width goes to the repacking and to the kernel; a different value in either would
    // misplace the centres.
    const std::size_t width = padded_width(k, centre_group(k));
    const std::vector<double> points = feature_major_points(centres.data(), k, X.columns, width);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        distance_chunk(X, points.data(), width, k, chunks.begin(chunk), chunks.end(chunk, X.rows),
                       out);
    });
}

// Runs per_chunk twice, first for the means and then for the squared deviations about them.
// Columns (1, 3) and (0, 4) have means 2 and 2 and variances 1 and 4, so the result is 2.5.
template <class T>
double mean_feature_variance(const DenseRows<T>& X) {
    const std::size_t n = X.rows;
    const std::size_t m = X.columns;
    // Returns before the divisions by n and m below, which would otherwise give NaN.
    if (n == 0 || m == 0) return 0.0;
    const RowChunks chunks = row_chunks(n, m, m);
    std::vector<double> partials(chunks.count * m, 0.0);
    // Two passes: the sum of squared deviations about the mean keeps the
    // precision that the difference of squares would lose.
    auto per_chunk = [&](const double* centre) {
        // Both passes share this buffer; without the reset the second would add its squares to the
        // sums of the first.
        std::fill(partials.begin(), partials.end(), 0.0);
        for_each_chunk(chunks, [&](std::size_t chunk) {
            double* sums = partials.data() + chunk * m;
            for (std::size_t i = chunks.begin(chunk); i < chunks.end(chunk, n); ++i) {
                const T* row = X.row(i);
                for (std::size_t f = 0; f < m; ++f) {
                    const double value = static_cast<double>(row[f]);
                    // A null centre selects the pass that adds plain values; otherwise squared
                    // deviations are added.
                    if (centre == nullptr) {
                        sums[f] += value;
                    } else {
                        const double deviation = value - centre[f];
                        sums[f] += deviation * deviation;
                    }
                }
            }
        });
        std::vector<double> totals(m, 0.0);
        for (std::size_t chunk = 0; chunk < chunks.count; ++chunk) {
            for (std::size_t f = 0; f < m; ++f) totals[f] += partials[chunk * m + f];
        }
        // Dividing by n turns the first pass's totals into means and the second's into variances.
        for (double& total : totals) total /= static_cast<double>(n);
        return totals;
    };
    const std::vector<double> mean = per_chunk(nullptr);
    const std::vector<double> variances = per_chunk(mean.data());
    double sum = 0.0;
    for (const double variance : variances) sum += variance;
    return sum / static_cast<double>(m);
}

// The templates are defined in this source file, so other files can link only to the precisions
// instantiated here. A further precision also needs its own assign_chunk and distance_chunk
// overloads.
#define TARNBOK_LLOYD_STEPS(T)                                                                    \
    template LloydTotals assign_to_centres(const DenseRows<T>&, const double*,                    \
                                           const std::vector<double>&, std::size_t, int*, bool); \
    template double labelled_inertia(const DenseRows<T>&, const double*,                         \
                                     const std::vector<double>&, std::size_t, const int*);       \
    template void labelled_distances(const DenseRows<T>&, const std::vector<double>&,            \
                                     std::size_t, const int*, double*);                          \
    template void centre_distances(const DenseRows<T>&, const std::vector<double>&, std::size_t, \
                                   double*);                                                     \
    template double mean_feature_variance(const DenseRows<T>&);
TARNBOK_LLOYD_STEPS(float)
TARNBOK_LLOYD_STEPS(double)
#undef TARNBOK_LLOYD_STEPS
