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
// f * k + c): the innermost distance loop then runs over the points with
// unit stride, one independent sum per vector lane.
std::vector<double> feature_major_points(const double* points, std::size_t k, std::size_t m);

// Squared distances of one sample to k feature-major points, each summed in
// feature order: the value of a distance does not depend on how many points
// are measured with it or in which lane.
template <class T>
__attribute__((always_inline)) inline void row_squared_distances(const T* __restrict row,
                                                                 const double* __restrict points,
                                                                 std::size_t k, std::size_t m,
                                                                 double* __restrict out) {
    for (std::size_t c = 0; c < k; ++c) out[c] = 0.0;
    for (std::size_t f = 0; f < m; ++f) {
        const double value = static_cast<double>(row[f]);
        const double* coordinates = points + f * k;
        for (std::size_t c = 0; c < k; ++c) {
            const double difference = value - coordinates[c];
            out[c] += difference * difference;
        }
    }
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
