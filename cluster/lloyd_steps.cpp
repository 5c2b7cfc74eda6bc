#include "cluster/lloyd_steps.h"

#include <cmath>

#include "core/interruption.h"
#include "core/vector_clones.h"

namespace {

// Rows between two interruption checks.
constexpr std::size_t kCheckRows = 512;

// Assigns rows begin ... end - 1 and, with totals, adds their weighted sums
// to them in row order.
template <class T>
__attribute__((always_inline)) inline void assign_rows(const DenseRows<T>& X,
                                                       const double* sample_weight,
                                                       const double* points, std::size_t k,
                                                       std::size_t begin, std::size_t end,
                                                       int* labels, bool with_sums,
                                                       LloydTotals& totals) {
    const std::size_t m = X.columns;
    std::vector<double> distances(k);
    for (std::size_t i = begin; i < end; ++i) {
        if ((i - begin) % kCheckRows == 0) check_interruption();
        const T* row = X.row(i);
        row_squared_distances(row, points, k, m, distances.data());
        const std::size_t nearest = first_smallest(distances.data(), k);
        labels[i] = static_cast<int>(nearest);
        const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
        totals.inertia += weight * distances[nearest];
        if (!with_sums) continue;
        totals.weights[nearest] += weight;
        double* sum = totals.sums.data() + nearest * m;
        for (std::size_t f = 0; f < m; ++f) sum[f] += static_cast<double>(row[f]) * weight;
    }
}

// One copy per precision and instruction set; the clones differ in vector
// width only.
TARNBOK_VECTOR_CLONES void assign_chunk(const DenseRows<double>& X, const double* sample_weight,
                                        const double* points, std::size_t k, std::size_t begin,
                                        std::size_t end, int* labels, bool with_sums,
                                        LloydTotals& totals) {
    assign_rows(X, sample_weight, points, k, begin, end, labels, with_sums, totals);
}

TARNBOK_VECTOR_CLONES void assign_chunk(const DenseRows<float>& X, const double* sample_weight,
                                        const double* points, std::size_t k, std::size_t begin,
                                        std::size_t end, int* labels, bool with_sums,
                                        LloydTotals& totals) {
    assign_rows(X, sample_weight, points, k, begin, end, labels, with_sums, totals);
}

template <class T>
__attribute__((always_inline)) inline void distance_rows(const DenseRows<T>& X,
                                                         const double* points, std::size_t k,
                                                         std::size_t begin, std::size_t end,
                                                         double* out) {
    for (std::size_t i = begin; i < end; ++i) {
        if ((i - begin) % kCheckRows == 0) check_interruption();
        double* row_out = out + i * k;
        row_squared_distances(X.row(i), points, k, X.columns, row_out);
        for (std::size_t c = 0; c < k; ++c) row_out[c] = std::sqrt(row_out[c]);
    }
}

TARNBOK_VECTOR_CLONES void distance_chunk(const DenseRows<double>& X, const double* points,
                                          std::size_t k, std::size_t begin, std::size_t end,
                                          double* out) {
    distance_rows(X, points, k, begin, end, out);
}

TARNBOK_VECTOR_CLONES void distance_chunk(const DenseRows<float>& X, const double* points,
                                          std::size_t k, std::size_t begin, std::size_t end,
                                          double* out) {
    distance_rows(X, points, k, begin, end, out);
}

// Squared distance of a sample to one point-major centre, in feature order.
template <class T>
double squared_distance_to(const T* row, const double* centre, std::size_t m) {
    double sum = 0.0;
    for (std::size_t f = 0; f < m; ++f) {
        const double difference = static_cast<double>(row[f]) - centre[f];
        sum += difference * difference;
    }
    return sum;
}

}  // namespace

template <class T>
LloydTotals assign_to_centres(const DenseRows<T>& X, const double* sample_weight,
                              const std::vector<double>& centres, std::size_t k, int* labels,
                              bool with_sums) {
    const std::size_t m = X.columns;
    const std::size_t partial_values = with_sums ? k * m + k + 1 : 1;
    const RowChunks chunks = row_chunks(X.rows, m, partial_values);
    const std::vector<double> points = feature_major_points(centres.data(), k, m);
    std::vector<LloydTotals> partials(chunks.count);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        LloydTotals& partial = partials[chunk];
        if (with_sums) {
            partial.sums.assign(k * m, 0.0);
            partial.weights.assign(k, 0.0);
        }
        assign_chunk(X, sample_weight, points.data(), k, chunks.begin(chunk),
                     chunks.end(chunk, X.rows), labels, with_sums, partial);
    });
    LloydTotals totals;
    if (with_sums) {
        totals.sums.assign(k * m, 0.0);
        totals.weights.assign(k, 0.0);
    }
    for (const LloydTotals& partial : partials) {
        totals.inertia += partial.inertia;
        if (!with_sums) continue;
        for (std::size_t v = 0; v < k * m; ++v) totals.sums[v] += partial.sums[v];
        for (std::size_t c = 0; c < k; ++c) totals.weights[c] += partial.weights[c];
    }
    return totals;
}

template <class T>
double labelled_inertia(const DenseRows<T>& X, const double* sample_weight,
                        const std::vector<double>& centres, std::size_t, const int* labels) {
    const RowChunks chunks = row_chunks(X.rows, X.columns, 1);
    std::vector<double> partials(chunks.count, 0.0);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        double sum = 0.0;
        const std::size_t begin = chunks.begin(chunk);
        for (std::size_t i = begin; i < chunks.end(chunk, X.rows); ++i) {
            if ((i - begin) % kCheckRows == 0) check_interruption();
            const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
            const double* centre = centres.data() + static_cast<std::size_t>(labels[i]) * X.columns;
            sum += weight * squared_distance_to(X.row(i), centre, X.columns);
        }
        partials[chunk] = sum;
    });
    double total = 0.0;
    for (const double partial : partials) total += partial;
    return total;
}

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
    const std::vector<double> points = feature_major_points(centres.data(), k, X.columns);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        distance_chunk(X, points.data(), k, chunks.begin(chunk), chunks.end(chunk, X.rows), out);
    });
}

#define TARNBOK_LLOYD_STEPS(T)                                                                    \
    template LloydTotals assign_to_centres(const DenseRows<T>&, const double*,                    \
                                           const std::vector<double>&, std::size_t, int*, bool); \
    template double labelled_inertia(const DenseRows<T>&, const double*,                         \
                                     const std::vector<double>&, std::size_t, const int*);       \
    template void labelled_distances(const DenseRows<T>&, const std::vector<double>&,            \
                                     std::size_t, const int*, double*);                          \
    template void centre_distances(const DenseRows<T>&, const std::vector<double>&, std::size_t, \
                                   double*);
TARNBOK_LLOYD_STEPS(float)
TARNBOK_LLOYD_STEPS(double)
#undef TARNBOK_LLOYD_STEPS
