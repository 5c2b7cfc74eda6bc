#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compressed_matrix.h"

// The passes of k-means over CSR samples read in place, never densified:
// every distance comes from the sparse row's products with the centres and
// the squared norms, ||x||² - 2 x·c + ||c||², as scikit-learn's sparse
// k-means measures it. Values of either precision are widened to double.
//
// Rows are split into blocks of a size fixed by the shape; each block writes
// only its own rows' answers, and per-block partial sums are added in block
// order, so results do not depend on the number of threads. Centres are
// given point-major (k x m), sample weights as n doubles or null for unit
// weights. X must be a checked CSR matrix (major = rows).

// The centres as the passes read them: feature-major (feature f of centre c
// at f * width + c), padded to a multiple of 4 columns with copies of the
// last centre, which never win a first-lowest argmin; and their squared
// norms.
struct FeatureMajorCentres {
    std::vector<double> columns;
    std::vector<double> norms;  // k
    std::size_t k = 0;
    std::size_t width = 0;
    std::size_t features = 0;
};

FeatureMajorCentres feature_major_centres(const double* points, std::size_t k, std::size_t m);

// Rewrites `centres` in place from k point-major points of its shape, and
// returns Σ_c |new_c - old_c|² taken as scikit-learn's centre shift: the
// square root per centre, squared again and added in centre order.
double replace_centres(FeatureMajorCentres& centres, const double* points);

// Squared norms of the rows, Σ x², in entry order.
std::vector<double> sparse_row_norms(const CompressedMatrix& X);

// labels[i] = the first c of lowest ||c||² - 2 x_i·c (the term of the
// distance that depends on c, scikit-learn's criterion). With inertia,
// returns Σ weight x the labelled squared distance below, else 0.
// Given `finite`, *finite says whether every value of X is finite.
double sparse_assign(const CompressedMatrix& X, const double* sample_weight,
                     const FeatureMajorCentres& centres, int* labels, bool with_inertia,
                     bool* finite = nullptr);

// Squared distance of every row to the centre of its label, taken over its
// entries as Σ ((x - c)² - c²) + ||c||², clamped at 0 (the form scikit-learn
// uses for the inertia and the relocation of empty clusters).
void sparse_labelled_distances(const CompressedMatrix& X, const FeatureMajorCentres& centres,
                               const int* labels, double* out);

// Σ weight x the labelled squared distance.
double sparse_labelled_inertia(const CompressedMatrix& X, const double* sample_weight,
                               const FeatureMajorCentres& centres, const int* labels);

// Row-major n x k Euclidean distances, sqrt(max(0, ||x||² - 2 x·c + ||c||²));
// given `finite`, *finite says whether every value of X is finite.
void sparse_centre_distances(const CompressedMatrix& X, const FeatureMajorCentres& centres,
                             double* out, bool* finite = nullptr);

// Mean over the features of their variances about their means (absent
// entries are zeros), the scale of scikit-learn's tolerance.
double sparse_mean_feature_variance(const CompressedMatrix& X);

// Rows per block of every pass; fixed, so the blocks depend on n alone.
constexpr std::size_t kSparseBlockRows = 256;

// products[c] = x·c for `Width` columns of a feature-major table whose rows
// are `stride` apart, each summed in entry order: one gather of contiguous
// centres per entry, the sums held in registers.
template <std::size_t Width, class Index, class Value>
__attribute__((always_inline)) inline void fixed_row_products(const Index* indices,
                                                              const Value* values, Index begin,
                                                              Index end, const double* columns,
                                                              std::size_t stride,
                                                              double* products) {
    double sums[Width];
    for (std::size_t c = 0; c < Width; ++c) sums[c] = 0.0;
    for (Index t = begin; t < end; ++t) {
        const double value = static_cast<double>(values[t]);
        const double* column = columns + static_cast<std::size_t>(indices[t]) * stride;
        for (std::size_t c = 0; c < Width; ++c) sums[c] += value * column[c];
    }
    for (std::size_t c = 0; c < Width; ++c) products[c] = sums[c];
}

// products[c] = x·c for all `width` (a multiple of 4) columns of a
// feature-major table, 32 columns at a time.
template <class Index, class Value>
__attribute__((always_inline)) inline void sparse_row_products(const Index* indices,
                                                               const Value* values, Index begin,
                                                               Index end, const double* columns,
                                                               std::size_t width,
                                                               double* products) {
    for (std::size_t first = 0; first < width; first += 32) {
        const double* group = columns + first;
        double* out = products + first;
        switch ((width - first < 32 ? width - first : 32) / 4) {
            case 1: fixed_row_products<4>(indices, values, begin, end, group, width, out); break;
            case 2: fixed_row_products<8>(indices, values, begin, end, group, width, out); break;
            case 3: fixed_row_products<12>(indices, values, begin, end, group, width, out); break;
            case 4: fixed_row_products<16>(indices, values, begin, end, group, width, out); break;
            case 5: fixed_row_products<20>(indices, values, begin, end, group, width, out); break;
            case 6: fixed_row_products<24>(indices, values, begin, end, group, width, out); break;
            case 7: fixed_row_products<28>(indices, values, begin, end, group, width, out); break;
            default: fixed_row_products<32>(indices, values, begin, end, group, width, out); break;
        }
    }
}

// The products of two rows at once, rows [begin, end) and [other_begin,
// other_end), their entries interleaved: two independent chains of sums for
// the processor to overlap, each row's still summed in its entry order, so
// each answer is bit for bit the one-row kernel's. `Width` is at most 24,
// which keeps both rows' sums in registers.
template <std::size_t Width, class Index, class Value>
__attribute__((always_inline)) inline void fixed_pair_products(
    const Index* indices, const Value* values, Index begin, Index end, Index other_begin,
    Index other_end, const double* columns, std::size_t stride, double* products,
    double* other_products) {
    double sums[Width];
    double other_sums[Width];
    for (std::size_t c = 0; c < Width; ++c) sums[c] = other_sums[c] = 0.0;
    Index t = begin;
    Index u = other_begin;
    for (; t < end && u < other_end; ++t, ++u) {
        const double value = static_cast<double>(values[t]);
        const double other = static_cast<double>(values[u]);
        const double* column = columns + static_cast<std::size_t>(indices[t]) * stride;
        const double* other_column = columns + static_cast<std::size_t>(indices[u]) * stride;
        for (std::size_t c = 0; c < Width; ++c) sums[c] += value * column[c];
        for (std::size_t c = 0; c < Width; ++c) other_sums[c] += other * other_column[c];
    }
    for (; t < end; ++t) {
        const double value = static_cast<double>(values[t]);
        const double* column = columns + static_cast<std::size_t>(indices[t]) * stride;
        for (std::size_t c = 0; c < Width; ++c) sums[c] += value * column[c];
    }
    for (; u < other_end; ++u) {
        const double other = static_cast<double>(values[u]);
        const double* other_column = columns + static_cast<std::size_t>(indices[u]) * stride;
        for (std::size_t c = 0; c < Width; ++c) other_sums[c] += other * other_column[c];
    }
    for (std::size_t c = 0; c < Width; ++c) {
        products[c] = sums[c];
        other_products[c] = other_sums[c];
    }
}

template <class Index, class Value>
__attribute__((always_inline)) inline void sparse_pair_products(
    const Index* indices, const Value* values, Index begin, Index end, Index other_begin,
    Index other_end, const double* columns, std::size_t width, double* products,
    double* other_products) {
    for (std::size_t first = 0; first < width; first += 24) {
        const double* group = columns + first;
        double* out = products + first;
        double* other_out = other_products + first;
#define TARNBOK_PAIR(W)                                                                            \
    fixed_pair_products<W>(indices, values, begin, end, other_begin, other_end, group, width, out, \
                           other_out)
        switch ((width - first < 24 ? width - first : 24) / 4) {
            case 1: TARNBOK_PAIR(4); break;
            case 2: TARNBOK_PAIR(8); break;
            case 3: TARNBOK_PAIR(12); break;
            case 4: TARNBOK_PAIR(16); break;
            case 5: TARNBOK_PAIR(20); break;
            default: TARNBOK_PAIR(24); break;
        }
#undef TARNBOK_PAIR
    }
}

// The one-row and two-row products compiled for the processor's widest
// vectors where it has them (the sums are independent per column and never
// contracted, so every variant gives the same bits).
#define TARNBOK_COMPRESSED_PRODUCTS(Index, Value)                                             \
    void compressed_row_products(const Index* indices, const Value* values, Index begin,      \
                                 Index end, const double* columns, std::size_t width,         \
                                 double* products);                                           \
    void compressed_pair_products(const Index* indices, const Value* values, Index begin,     \
                                  Index end, Index other_begin, Index other_end,              \
                                  const double* columns, std::size_t width, double* products, \
                                  double* other_products);
TARNBOK_COMPRESSED_PRODUCTS(std::int32_t, float)
TARNBOK_COMPRESSED_PRODUCTS(std::int32_t, double)
TARNBOK_COMPRESSED_PRODUCTS(std::int64_t, float)
TARNBOK_COMPRESSED_PRODUCTS(std::int64_t, double)
#undef TARNBOK_COMPRESSED_PRODUCTS

// Calls visit(i, products) for rows begin ... end - 1 in row order, with
// their products with the `width` columns of a feature-major table, found
// two rows at a time; buffer holds 2 x width doubles.
template <class Index, class Value, class Visit>
inline void each_row_products(const Index* offsets, const Index* indices, const Value* values,
                              std::size_t begin, std::size_t end, const double* columns,
                              std::size_t width, double* buffer, Visit&& visit) {
    std::size_t i = begin;
    for (; i + 1 < end; i += 2) {
        compressed_pair_products(indices, values, offsets[i], offsets[i + 1], offsets[i + 1],
                                 offsets[i + 2], columns, width, buffer, buffer + width);
        visit(i, static_cast<const double*>(buffer));
        visit(i + 1, static_cast<const double*>(buffer + width));
    }
    if (i < end) {
        compressed_row_products(indices, values, offsets[i], offsets[i + 1], columns, width,
                                buffer);
        visit(i, static_cast<const double*>(buffer));
    }
}
