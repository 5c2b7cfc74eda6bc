/*
 * Multiplies a block of row-major samples by at most eight weight vectors, and forms the
 * transposed product, reading X in place through its stride. Each public function turns the
 * runtime output count into a template argument, so the kernel behind it has accumulator arrays of
 * fixed size and inner loops that unroll completely. Both kernels work on groups of four doubles
 * and finish the leftover features with scalar code. Results overwrite the destination and are not
 * added to it, and no state is kept between calls.
 */
#include "core/small_products.h"

#include <cstring>

#include "core/vector_clones.h"

// The vector type below never crosses a call: every function that takes or
// returns it is inlined into the clones, so the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Four doubles, one AVX2 register (two SSE2 ones on the baseline).
typedef double Lanes __attribute__((vector_size(32)));

// Copying through memcpy lets values sit at any double boundary, whereas dereferencing a Lanes
// pointer would require the type's own alignment; row starts depend on the caller's stride and
// need not meet it.
__attribute__((always_inline)) inline Lanes load(const double* values) {
    Lanes lanes;
    std::memcpy(&lanes, values, sizeof lanes);
    return lanes;
}

__attribute__((always_inline)) inline void store(double* values, const Lanes& lanes) {
    std::memcpy(values, &lanes, sizeof lanes);
}

// Z must not overlap X or W, since the __restrict qualifiers let the compiler keep loaded values
// across the writes to Z.
template <std::size_t Outputs>
__attribute__((always_inline)) inline void scores_of(const double* __restrict X,
                                                     std::size_t x_stride, std::size_t rows,
                                                     std::size_t features,
                                                     const double* __restrict W,
                                                     std::size_t w_stride, double* __restrict Z) {
    // Rounds down to a multiple of 4 so that no load reads past a row's features: with 10
    // features, whole is 8, the vector loop takes j = 0 and 4, and the tail takes 8 and 9.
    const std::size_t whole = features / 4 * 4;
    for (std::size_t i = 0; i < rows; ++i) {
        const double* x = X + i * x_stride;
        Lanes sums[Outputs];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Outputs; ++k) sums[k] = Lanes{0.0, 0.0, 0.0, 0.0};
        for (std::size_t j = 0; j < whole; j += 4) {
            // Loaded once per step and shared by every output, so additional weight vectors cost
            // no further reads of X.
            const Lanes values = load(x + j);
#pragma GCC unroll 8
            for (std::size_t k = 0; k < Outputs; ++k)
                sums[k] += values * load(W + k * w_stride + j);
        }
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Outputs; ++k) {
            double tail = 0.0;
            for (std::size_t j = whole; j < features; ++j) tail += x[j] * W[k * w_stride + j];
            // The grouping of these additions is part of the result, because floating-point sums
            // round differently when reordered. With fewer than 4 features the lanes are still
            // zero and the tail alone is the answer.
            Z[i * Outputs + k] = ((sums[k][0] + sums[k][1]) + (sums[k][2] + sums[k][3])) + tail;
        }
    }
}

// G must not overlap X or R. Each entry is one running sum over the rows in ascending order, in
// the vector part and the leftover part alike.
template <std::size_t Outputs>
__attribute__((always_inline)) inline void transposed_scores_of(
    const double* __restrict X, std::size_t x_stride, std::size_t rows, std::size_t features,
    const double* __restrict R, double* __restrict G, std::size_t g_stride) {
    // Eight features at a time for every output stay in registers while
    // the rows go by.
    const std::size_t whole = features / 8 * 8;
    for (std::size_t j = 0; j < whole; j += 8) {
        Lanes low[Outputs];
        Lanes high[Outputs];
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Outputs; ++k) {
            low[k] = Lanes{0.0, 0.0, 0.0, 0.0};
            high[k] = low[k];
        }
        // X is walked once per group of eight features, so G is written only after the last row;
        // with zero rows the zeroed sums are stored.
        for (std::size_t i = 0; i < rows; ++i) {
            const Lanes first = load(X + i * x_stride + j);
            const Lanes second = load(X + i * x_stride + j + 4);
#pragma GCC unroll 8
            for (std::size_t k = 0; k < Outputs; ++k) {
                const double r = R[i * Outputs + k];
                low[k] += r * first;
                high[k] += r * second;
            }
        }
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Outputs; ++k) {
            store(G + k * g_stride + j, low[k]);
            store(G + k * g_stride + j + 4, high[k]);
        }
    }
    // With 19 features, whole is 16 and this loop handles 16, 17 and 18 one column at a time.
    for (std::size_t j = whole; j < features; ++j) {
        double sums[Outputs] = {};
        for (std::size_t i = 0; i < rows; ++i) {
            const double x = X[i * x_stride + j];
#pragma GCC unroll 8
            for (std::size_t k = 0; k < Outputs; ++k) sums[k] += R[i * Outputs + k] * x;
        }
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Outputs; ++k) G[k * g_stride + j] = sums[k];
    }
}

}  // namespace

TARNBOK_VECTOR_CLONES void small_scores(const double* X, std::size_t x_stride, std::size_t rows,
                                        std::size_t features, const double* W, std::size_t w_stride,
                                        std::size_t outputs, double* Z) {
    switch (outputs) {
        case 1: scores_of<1>(X, x_stride, rows, features, W, w_stride, Z); break;
        case 2: scores_of<2>(X, x_stride, rows, features, W, w_stride, Z); break;
        case 3: scores_of<3>(X, x_stride, rows, features, W, w_stride, Z); break;
        case 4: scores_of<4>(X, x_stride, rows, features, W, w_stride, Z); break;
        case 5: scores_of<5>(X, x_stride, rows, features, W, w_stride, Z); break;
        case 6: scores_of<6>(X, x_stride, rows, features, W, w_stride, Z); break;
        case 7: scores_of<7>(X, x_stride, rows, features, W, w_stride, Z); break;
        case 8: scores_of<8>(X, x_stride, rows, features, W, w_stride, Z); break;
        // A count of 0 or above 8 returns with Z untouched.
        default: break;
    }
}

TARNBOK_VECTOR_CLONES void small_transposed_scores(const double* X, std::size_t x_stride,
                                                   std::size_t rows, std::size_t features,
                                                   const double* R, std::size_t outputs, double* G,
                                                   std::size_t g_stride) {
    switch (outputs) {
        case 1: transposed_scores_of<1>(X, x_stride, rows, features, R, G, g_stride); break;
        case 2: transposed_scores_of<2>(X, x_stride, rows, features, R, G, g_stride); break;
        case 3: transposed_scores_of<3>(X, x_stride, rows, features, R, G, g_stride); break;
        case 4: transposed_scores_of<4>(X, x_stride, rows, features, R, G, g_stride); break;
        case 5: transposed_scores_of<5>(X, x_stride, rows, features, R, G, g_stride); break;
        case 6: transposed_scores_of<6>(X, x_stride, rows, features, R, G, g_stride); break;
        case 7: transposed_scores_of<7>(X, x_stride, rows, features, R, G, g_stride); break;
        case 8: transposed_scores_of<8>(X, x_stride, rows, features, R, G, g_stride); break;
        // As in small_scores, a count outside 1 to 8 writes nothing, so G keeps its earlier
        // contents.
        default: break;
    }
}
