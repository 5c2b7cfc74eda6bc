#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

// Samples of a C-ordered n x m matrix read where they lie, in single or
// double precision; every value is widened to double before it is used, so
// both precisions take the same arithmetic.
template <class T>
struct DenseRows {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;

    const T* row(std::size_t i) const { return data + i * columns; }
};

// A fixed partition of the rows into contiguous chunks. The chunk count
// depends on the shape alone, never on the number of threads, and every
// reduction over chunks adds their partial results in chunk order, so the
// sums come out the same at any thread count.
struct RowChunks {
    std::size_t count = 1;
    std::size_t rows = 0;  // rows per chunk but the last

    std::size_t begin(std::size_t chunk) const { return chunk * rows; }
    std::size_t end(std::size_t chunk, std::size_t n) const {
        return std::min(n, (chunk + 1) * rows);
    }
};

// Chunks for n rows of m features whose partial results hold partial_values
// doubles each: enough chunks to keep every thread busy, few enough that
// the partial results together stay within a sixteenth of X.
RowChunks row_chunks(std::size_t n, std::size_t m, std::size_t partial_values);

// Runs body(chunk) once per chunk, in parallel; body writes only its own
// chunk's slots.
template <class Body>
void for_each_chunk(const RowChunks& chunks, const Body& body) {
    if (chunks.count == 1) {
        body(std::size_t{0});
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks.count, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t chunk = range.begin(); chunk != range.end(); ++chunk) {
                              body(chunk);
                          }
                      });
}

// Feature-major copy of k point-major points (point c, feature f at
// f * width + c), padded to width >= k columns with copies of the last
// point: the innermost distance loop then runs over a fixed number of
// points with unit stride, one independent sum per vector lane. A padding
// copy is never nearer than the point it copies, so it never wins an argmin
// that prefers the lowest index.
std::vector<double> feature_major_points(const double* points, std::size_t k, std::size_t m,
                                         std::size_t width);

// Padded width for k points in groups of `group`.
inline std::size_t padded_width(std::size_t k, std::size_t group) {
    return (k + group - 1) / group * group;
}

// Squared distances of Rows samples to the Group points starting at column
// `first` of feature-major points of `width` columns: out[r * Group + g].
// Every distance is summed in feature order, whatever Rows and Group, so the
// same sample and point give the same bits in every pass; the fixed sizes
// keep the sums in registers and give the processor independent chains.
template <std::size_t Rows, std::size_t Group, class T>
__attribute__((always_inline)) inline void block_squared_distances(const T* const* rows,
                                                                   const double* __restrict points,
                                                                   std::size_t width,
                                                                   std::size_t first, std::size_t m,
                                                                   double* __restrict out) {
    double sums[Rows][Group];
    for (std::size_t r = 0; r < Rows; ++r) {
        for (std::size_t g = 0; g < Group; ++g) sums[r][g] = 0.0;
    }
    for (std::size_t f = 0; f < m; ++f) {
        const double* coordinates = points + f * width + first;
        for (std::size_t r = 0; r < Rows; ++r) {
            const double value = static_cast<double>(rows[r][f]);
            for (std::size_t g = 0; g < Group; ++g) {
                const double difference = value - coordinates[g];
                sums[r][g] += difference * difference;
            }
        }
    }
    for (std::size_t r = 0; r < Rows; ++r) {
        for (std::size_t g = 0; g < Group; ++g) out[r * Group + g] = sums[r][g];
    }
}

// Squared distances of Rows samples to all `width` padded points, Group at a
// time: out[r * width + c].
template <std::size_t Rows, std::size_t Group, class T>
__attribute__((always_inline)) inline void rows_squared_distances(const T* const* rows,
                                                                  const double* points,
                                                                  std::size_t width, std::size_t m,
                                                                  double* out) {
    double block[Rows * Group];
    for (std::size_t first = 0; first < width; first += Group) {
        block_squared_distances<Rows, Group>(rows, points, width, first, m, block);
        for (std::size_t r = 0; r < Rows; ++r) {
            for (std::size_t g = 0; g < Group; ++g) {
                out[r * width + first + g] = block[r * Group + g];
            }
        }
    }
}

// Squared distances of Pairs rows, each to its own point-major point:
// out[p] = sum over f of (rows[p][f] - points[p][f])^2, in feature order, so
// that each is bit for bit the value of the kernels above; the pairs give
// the processor independent chains.
template <std::size_t Pairs, class T>
__attribute__((always_inline)) inline void paired_squared_distances(const T* const* rows,
                                                                    const double* const* points,
                                                                    std::size_t m, double* out) {
    double sums[Pairs] = {};
    for (std::size_t f = 0; f < m; ++f) {
        for (std::size_t p = 0; p < Pairs; ++p) {
            const double difference = static_cast<double>(rows[p][f]) - points[p][f];
            sums[p] += difference * difference;
        }
    }
    for (std::size_t p = 0; p < Pairs; ++p) out[p] = sums[p];
}

// The same for any number of pairs.
template <class T>
__attribute__((always_inline)) inline void pairs_squared_distances(const T* const* rows,
                                                                   const double* const* points,
                                                                   std::size_t count, std::size_t m,
                                                                   double* out) {
    constexpr std::size_t kPairs = 4;
    std::size_t p = 0;
    for (; p + kPairs <= count; p += kPairs) {
        paired_squared_distances<kPairs>(rows + p, points + p, m, out + p);
    }
    for (; p < count; ++p) paired_squared_distances<1>(rows + p, points + p, m, out + p);
}

// The first index of the smallest of k values (NaN never wins; all NaN
// gives 0), the tie rule of an argmin.
inline std::size_t first_smallest(const double* values, std::size_t k) {
    std::size_t best = 0;
    for (std::size_t c = 1; c < k; ++c) {
        if (values[c] < values[best]) best = c;
    }
    return best;
}
