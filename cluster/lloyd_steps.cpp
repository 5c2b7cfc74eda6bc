#include "cluster/lloyd_steps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cluster/product_screening.h"
#include "core/interruption.h"
#include "core/vector_clones.h"

namespace {

// Rows between two interruption checks.
constexpr std::size_t kCheckRows = 512;

// Rows measured together: independent sums for the processor to overlap.
constexpr std::size_t kRowPair = 2;

// Centres per group of the distance kernel for k centres.
std::size_t centre_group(std::size_t k) {
    return k <= 4 ? 4 : 8;
}

// Rows screened together: one pass of the product kernel over their
// features against every centre.
constexpr std::size_t kScreenRows = 32;

// The centres as the screening reads them: feature-major, padded, with
// their squared norms.
struct ScreenedCentres {
    const double* points;         // point-major, k x m, for the exact form
    std::vector<double> columns;  // feature-major, width columns
    std::vector<double> norms;    // k squared norms
    double largest_norm = 0.0;
    double largest_radius = 0.0;  // an upper bound on the square root of largest_norm
    std::size_t width = 0;
};

// How far the centres moved since the gaps were set: past_label[c] bounds
// from above the movement of centre c plus the largest of the others', the
// most a gap of a sample labelled c can have closed. A gap still above
// margin x (|x| + the centres' radius) proves that the exact-form distance
// to the label is the lowest: the true distances then differ by more than
// both roundings.
// moved[c] bounds centre c's own movement from above, and half_gaps[c] half
// the distance from centre c to the nearest other centre from below: a
// sample no farther than reach from c has every other centre at least
// 2 (half_gaps[c] - reach) farther than c.
struct Movements {
    std::vector<double> past_label;
    std::vector<double> moved;
    std::vector<double> half_gaps;
    double margin = 0.0;
};

ScreenedCentres screened_centres(const std::vector<double>& centres, std::size_t k, std::size_t m) {
    ScreenedCentres screened;
    screened.points = centres.data();
    screened.width = padded_width(k, 4);
    screened.columns = feature_major_points(centres.data(), k, m, screened.width);
    screened.norms.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        screened.norms[c] = squared_norm(centres.data() + c * m, m);
        screened.largest_norm = std::max(screened.largest_norm, screened.norms[c]);
    }
    screened.largest_radius = std::sqrt(screened.largest_norm) * (1.0 + 1e-6);
    return screened;
}

// Squared distance of a sample to one point-major centre, in feature order:
// the exact form, bit for bit the value of the distance kernels.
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

// The first of the lowest exact-form distances among the centres whose
// screened distance is not past limit (NaN included); *distance = that
// distance.
template <class T>
std::size_t nearest_measured(const T* row, const double* screened, double limit,
                             const ScreenedCentres& centres, std::size_t k, std::size_t m,
                             double* distance) {
    double lowest = 0.0;
    std::size_t best = 0;
    bool any = false;
    for (std::size_t c = 0; c < k; ++c) {
        if (screened[c] > limit) continue;
        const double exact = squared_distance_to(row, centres.points + c * m, m);
        if (!any || exact < lowest) {
            lowest = exact;
            best = c;
            any = true;
        }
    }
    *distance = lowest;
    return best;
}

// The nearest centre of one row in the exact form, the first of the lowest
// exact-form distances, found from its dot products with the centres. A
// centre whose screened distance lies past the window above the smallest
// cannot have the lowest exact-form distance; when any but the smallest lies
// within it (or a value is NaN), those centres are measured. The row's
// exact-form distance to the nearest goes to *distance when the row was
// measured, NaN otherwise. With squares, *squares = the squares of a lower
// bound on the true distance to every other centre and of an upper bound
// on the one to the nearest (0 and infinity when the row was measured), for
// gap_and_reach. The loops run over all centres without early exits, so
// that they vectorise.
template <class T>
__attribute__((always_inline)) inline std::size_t nearest_screened(
    const T* row, double row_norm, const double* products, const ScreenedCentres& centres,
    std::size_t k, std::size_t m, double* screened, double* distance, double* squares) {
    const double* norms = centres.norms.data();
    double smallest = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c) {
        screened[c] = (row_norm - 2.0 * products[c]) + norms[c];
        smallest = screened[c] < smallest ? screened[c] : smallest;
    }
    const double bound = screening_bound(row_norm, centres.largest_norm, m);
    const double limit = smallest + screening_window(smallest, bound, m);
    // Exactly one centre within the window decides the row, and it is the
    // smallest; NaN values are counted as within.
    std::size_t within = 0;
    std::size_t index_sum = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const std::size_t inside = screened[c] > limit ? 0 : 1;
        within += inside;
        index_sum += inside * c;
    }
    *distance = std::numeric_limits<double>::quiet_NaN();
    if (within != 1) {
        if (squares != nullptr) {
            squares[0] = 0.0;
            squares[1] = std::numeric_limits<double>::infinity();
        }
        return nearest_measured(row, screened, limit, centres, k, m, distance);
    }
    if (squares != nullptr) {
        // Four lanes of minima over the padded values, for the compiler to
        // keep in one vector register. The nearest is passed over by adding
        // infinity from a table: a branch on it or a store into the values
        // would each stall on the row's own, unforeseeable, nearest centre.
        constexpr double kInfinity = std::numeric_limits<double>::infinity();
        constexpr double kPassedOver[2] = {0.0, kInfinity};
        for (std::size_t c = k; c < centres.width; ++c) screened[c] = kInfinity;
        double lanes[4] = {kInfinity, kInfinity, kInfinity, kInfinity};
        for (std::size_t c = 0; c < centres.width; c += 4) {
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const double value = screened[c + lane] + kPassedOver[c + lane == index_sum];
                lanes[lane] = value < lanes[lane] ? value : lanes[lane];
            }
        }
        const double second = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
        // True squared distances: at least second - bound to every other
        // centre, at most smallest + bound to the nearest.
        squares[0] = std::max(0.0, second - bound);
        squares[1] = smallest + bound;
    }
    return index_sum;
}

// The gap and reach of a row from its squares (see nearest_screened): each
// square root and the difference round once more. Taken for a block of rows
// after their screening, the roots of different rows overlap.
inline void gap_and_reach(const double* squares, double* gap, double* reach) {
    const double farther = std::sqrt(squares[0]) * (1.0 - 2.0 * kRoundoff);
    const double nearer = std::sqrt(squares[1]) * (1.0 + 2.0 * kRoundoff);
    *gap = (farther - nearer) - 2.0 * kRoundoff * (farther + nearer);
    *reach = nearer;
}

// Half the distance from each centre to its nearest other centre, rounded
// down past the rounding of the exact form and the root (infinite for a
// single centre).
std::vector<double> half_centre_gaps(const std::vector<double>& centres, std::size_t k,
                                     std::size_t m) {
    std::vector<double> nearest(k, std::numeric_limits<double>::infinity());
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = a + 1; b < k; ++b) {
            const double squared =
                squared_distance_to(centres.data() + a * m, centres.data() + b * m, m);
            nearest[a] = std::min(nearest[a], squared);
            nearest[b] = std::min(nearest[b], squared);
        }
    }
    std::vector<double> half(k);
    for (std::size_t c = 0; c < k; ++c) {
        half[c] = 0.5 * std::sqrt(nearest[c]) * (1.0 - exact_form_error(m) - 2.0 * kRoundoff);
    }
    return half;
}

Movements centre_movements(const std::vector<double>& centres, const AssignmentBounds& bounds,
                           std::size_t k, std::size_t m) {
    std::vector<double> moved(k);
    double largest = 0.0;
    double second = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
        double squared = 0.0;
        for (std::size_t f = 0; f < m; ++f) {
            const double difference = centres[c * m + f] - bounds.previous_centres[c * m + f];
            squared += difference * difference;
        }
        // Rounded up past the rounding of the sum and the root.
        moved[c] =
            std::sqrt(squared) * (1.0 + exact_form_error(m)) + std::numeric_limits<double>::min();
        second = moved[c] > largest ? largest : std::max(second, moved[c]);
        largest = std::max(largest, moved[c]);
    }
    Movements movements;
    movements.past_label.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        const double others = moved[c] == largest ? second : largest;
        movements.past_label[c] = (moved[c] + others) * (1.0 + 4.0 * kRoundoff);
    }
    movements.margin = 4.0 * exact_form_error(m);
    if (bounds.reaches != nullptr) {
        movements.moved = moved;
        movements.half_gaps = half_centre_gaps(centres, k, m);
    }
    return movements;
}

// A double as a float no larger: lowered by more than a float's rounding
// before it is rounded (infinities stay).
inline float rounded_down(double value) {
    const double magnitude = value < 0.0 ? -value : value;
    return static_cast<float>(value - (1e-6 * magnitude + 1e-30));
}

// A double as a float no smaller (infinities stay).
inline float rounded_up(double value) {
    const double magnitude = value < 0.0 ? -value : value;
    return static_cast<float>(value + (1e-6 * magnitude + 1e-30));
}

// Assigns rows begin ... end - 1 to the nearest of the k centres and, with
// sums, adds their weighted sums to totals in row order; with inertia, the
// weighted exact-form distances too.
template <class T>
__attribute__((always_inline)) inline void assign_rows(
    const DenseRows<T>& X, const double* sample_weight, const ScreenedCentres& centres,
    std::size_t k, std::size_t begin, std::size_t end, int* labels, bool with_sums,
    bool with_inertia, bool check_finite, const Movements* movements,
    const AssignmentBounds* bounds, LloydTotals& totals) {
    const std::size_t m = X.columns;
    const std::size_t width = centres.width;
    float* gaps = bounds == nullptr ? nullptr : bounds->gaps;
    float* reaches = bounds == nullptr ? nullptr : bounds->reaches;
    const int* previous = movements == nullptr ? nullptr : bounds->previous_labels;
    const bool separations = previous != nullptr && reaches != nullptr;
    const T* measured_rows[kScreenRows];
    std::size_t measured_slots[kScreenRows];
    double gaps_now[kScreenRows];
    double reaches_now[kScreenRows];
    double squares[2 * kScreenRows];
    std::vector<double> products(kScreenRows * width);
    std::vector<double> screened(width);
    const T* rows[kScreenRows];
    double norms[kScreenRows];
    double distances[kScreenRows];
    const T* pair_rows[kScreenRows];
    const double* pair_points[kScreenRows];
    std::size_t pair_slots[kScreenRows];
    double pair_distances[kScreenRows];
    for (std::size_t block = begin; block < end; block += kScreenRows) {
        if ((block - begin) % kCheckRows == 0) check_interruption();
        const std::size_t count = std::min(kScreenRows, end - block);
        for (std::size_t r = 0; r < count; ++r) rows[r] = X.row(block + r);
        const std::size_t next = std::min(end, block + count + kScreenRows);
        for (const char* line = reinterpret_cast<const char*>(X.row(block + count));
             line < reinterpret_cast<const char*>(X.row(next)); line += 64) {
            __builtin_prefetch(line);
        }
        row_squared_norms(rows, count, m, norms);
        // With bounds, only the samples whose gap may have closed are
        // measured; the others keep their label.
        std::size_t measured = 0;
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t i = block + r;
            bool keep = false;
            if (previous != nullptr) {
                const std::size_t label = static_cast<std::size_t>(previous[i]);
                double lowered = static_cast<double>(gaps[i]) - movements->past_label[label];
                const double margin =
                    movements->margin * (std::sqrt(norms[r]) + centres.largest_radius);
                if (separations) {
                    const double reach =
                        (static_cast<double>(reaches[i]) + movements->moved[label]) *
                        (1.0 + 2.0 * kRoundoff);
                    reaches_now[r] = reach;
                    const double separated =
                        2.0 * (movements->half_gaps[label] - reach) * (1.0 - 2.0 * kRoundoff);
                    lowered = std::max(lowered, separated);
                }
                gaps_now[r] = lowered;
                labels[i] = previous[i];
                distances[r] = std::numeric_limits<double>::quiet_NaN();
                keep = lowered > margin;
            }
            measured_rows[measured] = rows[r];
            measured_slots[measured] = r;
            measured += keep ? 0 : 1;
        }
        row_products(measured_rows, measured, centres.columns.data(), width, m, products.data());
        if (check_finite) {
            // A norm is finite when every value of its row is; an infinite
            // norm of finite values (overflow) is told apart by the values.
            for (std::size_t r = 0; r < count; ++r) {
                if (std::isfinite(norms[r])) continue;
                for (std::size_t f = 0; f < m; ++f) {
                    totals.finite = totals.finite && std::isfinite(static_cast<double>(rows[r][f]));
                }
            }
        }
        for (std::size_t slot = 0; slot < measured; ++slot) {
            const std::size_t r = measured_slots[slot];
            labels[block + r] = static_cast<int>(nearest_screened(
                rows[r], norms[r], products.data() + slot * width, centres, k, m, screened.data(),
                distances + r, gaps == nullptr ? nullptr : squares + 2 * slot));
        }
        if (gaps != nullptr) {
            for (std::size_t slot = 0; slot < measured; ++slot) {
                const std::size_t r = measured_slots[slot];
                gap_and_reach(squares + 2 * slot, gaps_now + r, reaches_now + r);
            }
        }
        if (gaps != nullptr) {
            for (std::size_t r = 0; r < count; ++r) gaps[block + r] = rounded_down(gaps_now[r]);
        }
        if (reaches != nullptr) {
            for (std::size_t r = 0; r < count; ++r) {
                reaches[block + r] = rounded_up(reaches_now[r]);
            }
        }
        if (with_inertia) {
            // The rows the screening decided alone still need their distance.
            std::size_t pairs = 0;
            for (std::size_t r = 0; r < count; ++r) {
                if (distances[r] == distances[r]) continue;
                pair_rows[pairs] = rows[r];
                pair_points[pairs] =
                    centres.points + static_cast<std::size_t>(labels[block + r]) * m;
                pair_slots[pairs++] = r;
            }
            pairs_squared_distances(pair_rows, pair_points, pairs, m, pair_distances);
            for (std::size_t p = 0; p < pairs; ++p) distances[pair_slots[p]] = pair_distances[p];
        }
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t i = block + r;
            const std::size_t nearest = static_cast<std::size_t>(labels[i]);
            const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
            if (with_inertia) totals.inertia += weight * distances[r];
            if (!with_sums) continue;
            totals.weights[nearest] += weight;
            double* sum = totals.sums.data() + nearest * m;
            for (std::size_t f = 0; f < m; ++f) sum[f] += static_cast<double>(rows[r][f]) * weight;
        }
    }
}

TARNBOK_VECTOR_CLONES void assign_chunk(const DenseRows<double>& X, const double* sample_weight,
                                        const ScreenedCentres& centres, std::size_t k,
                                        std::size_t begin, std::size_t end, int* labels,
                                        bool with_sums, bool with_inertia, bool check_finite,
                                        const Movements* movements, const AssignmentBounds* bounds,
                                        LloydTotals& totals) {
    assign_rows(X, sample_weight, centres, k, begin, end, labels, with_sums, with_inertia,
                check_finite, movements, bounds, totals);
}

TARNBOK_VECTOR_CLONES void assign_chunk(const DenseRows<float>& X, const double* sample_weight,
                                        const ScreenedCentres& centres, std::size_t k,
                                        std::size_t begin, std::size_t end, int* labels,
                                        bool with_sums, bool with_inertia, bool check_finite,
                                        const Movements* movements, const AssignmentBounds* bounds,
                                        LloydTotals& totals) {
    assign_rows(X, sample_weight, centres, k, begin, end, labels, with_sums, with_inertia,
                check_finite, movements, bounds, totals);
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
__attribute__((always_inline)) inline void distance_any(const DenseRows<T>& X, const double* points,
                                                        std::size_t width, std::size_t k,
                                                        std::size_t begin, std::size_t end,
                                                        double* out) {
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

}  // namespace

template <class T>
LloydTotals assign_to_centres(const DenseRows<T>& X, const double* sample_weight,
                              const std::vector<double>& centres, std::size_t k, int* labels,
                              bool with_sums, bool with_inertia, bool check_finite) {
    const std::size_t m = X.columns;
    const std::size_t partial_values = with_sums ? k * m + k + 1 : 1;
    const RowChunks chunks = row_chunks(X.rows, m, partial_values);
    const ScreenedCentres screened = screened_centres(centres, k, m);
    std::vector<LloydTotals> partials(chunks.count);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        LloydTotals& partial = partials[chunk];
        if (with_sums) {
            partial.sums.assign(k * m, 0.0);
            partial.weights.assign(k, 0.0);
        }
        assign_chunk(X, sample_weight, screened, k, chunks.begin(chunk), chunks.end(chunk, X.rows),
                     labels, with_sums, with_inertia, check_finite, nullptr, nullptr, partial);
    });
    LloydTotals totals;
    if (with_sums) {
        totals.sums.assign(k * m, 0.0);
        totals.weights.assign(k, 0.0);
    }
    for (const LloydTotals& partial : partials) {
        totals.inertia += partial.inertia;
        totals.finite = totals.finite && partial.finite;
        if (!with_sums) continue;
        for (std::size_t v = 0; v < k * m; ++v) totals.sums[v] += partial.sums[v];
        for (std::size_t c = 0; c < k; ++c) totals.weights[c] += partial.weights[c];
    }
    return totals;
}

template <class T>
LloydTotals assign_with_bounds(const DenseRows<T>& X, const double* sample_weight,
                               const std::vector<double>& centres, std::size_t k, int* labels,
                               bool with_inertia, const AssignmentBounds& bounds) {
    const bool with_sums = true;
    const bool check_finite = false;
    const std::size_t m = X.columns;
    const std::size_t partial_values = with_sums ? k * m + k + 1 : 1;
    const RowChunks chunks = row_chunks(X.rows, m, partial_values);
    const ScreenedCentres screened = screened_centres(centres, k, m);
    const Movements movements =
        bounds.previous_labels == nullptr ? Movements{} : centre_movements(centres, bounds, k, m);
    std::vector<LloydTotals> partials(chunks.count);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        LloydTotals& partial = partials[chunk];
        if (with_sums) {
            partial.sums.assign(k * m, 0.0);
            partial.weights.assign(k, 0.0);
        }
        assign_chunk(X, sample_weight, screened, k, chunks.begin(chunk), chunks.end(chunk, X.rows),
                     labels, with_sums, with_inertia, check_finite,
                     bounds.previous_labels == nullptr ? nullptr : &movements, &bounds, partial);
    });
    LloydTotals totals;
    if (with_sums) {
        totals.sums.assign(k * m, 0.0);
        totals.weights.assign(k, 0.0);
    }
    for (const LloydTotals& partial : partials) {
        totals.inertia += partial.inertia;
        totals.finite = totals.finite && partial.finite;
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
        // Rows measured a block at a time, as independent chains; the
        // weighted distances are still added in row order.
        double sum = 0.0;
        const std::size_t begin = chunks.begin(chunk);
        const std::size_t end = chunks.end(chunk, X.rows);
        const T* rows[kScreenRows];
        const double* points[kScreenRows];
        double distances[kScreenRows];
        for (std::size_t block = begin; block < end; block += kScreenRows) {
            if ((block - begin) % kCheckRows == 0) check_interruption();
            const std::size_t count = std::min(kScreenRows, end - block);
            for (std::size_t r = 0; r < count; ++r) {
                rows[r] = X.row(block + r);
                points[r] =
                    centres.data() + static_cast<std::size_t>(labels[block + r]) * X.columns;
            }
            pairs_squared_distances(rows, points, count, X.columns, distances);
            for (std::size_t r = 0; r < count; ++r) {
                const std::size_t i = block + r;
                sum += (sample_weight == nullptr ? 1.0 : sample_weight[i]) * distances[r];
            }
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

template <class T>
double mean_feature_variance(const DenseRows<T>& X) {
    const std::size_t n = X.rows;
    const std::size_t m = X.columns;
    if (n == 0 || m == 0) return 0.0;
    const RowChunks chunks = row_chunks(n, m, m);
    std::vector<double> partials(chunks.count * m, 0.0);
    // Two passes: the sum of squared deviations about the mean keeps the
    // precision that the difference of squares would lose.
    auto per_chunk = [&](const double* centre) {
        std::fill(partials.begin(), partials.end(), 0.0);
        for_each_chunk(chunks, [&](std::size_t chunk) {
            double* sums = partials.data() + chunk * m;
            for (std::size_t i = chunks.begin(chunk); i < chunks.end(chunk, n); ++i) {
                const T* row = X.row(i);
                for (std::size_t f = 0; f < m; ++f) {
                    const double value = static_cast<double>(row[f]);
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
        for (double& total : totals) total /= static_cast<double>(n);
        return totals;
    };
    const std::vector<double> mean = per_chunk(nullptr);
    const std::vector<double> variances = per_chunk(mean.data());
    double sum = 0.0;
    for (const double variance : variances) sum += variance;
    return sum / static_cast<double>(m);
}

#define TARNBOK_LLOYD_STEPS(T)                                                                     \
    template LloydTotals assign_to_centres(const DenseRows<T>&, const double*,                     \
                                           const std::vector<double>&, std::size_t, int*, bool,    \
                                           bool, bool);                                            \
    template LloydTotals assign_with_bounds(const DenseRows<T>&, const double*,                    \
                                            const std::vector<double>&, std::size_t, int*, bool,   \
                                            const AssignmentBounds&);                              \
    template double labelled_inertia(const DenseRows<T>&, const double*,                           \
                                     const std::vector<double>&, std::size_t, const int*);         \
    template void labelled_distances(const DenseRows<T>&, const std::vector<double>&, std::size_t, \
                                     const int*, double*);                                         \
    template void centre_distances(const DenseRows<T>&, const std::vector<double>&, std::size_t,   \
                                   double*);                                                       \
    template double mean_feature_variance(const DenseRows<T>&);
TARNBOK_LLOYD_STEPS(float)
TARNBOK_LLOYD_STEPS(double)
#undef TARNBOK_LLOYD_STEPS
