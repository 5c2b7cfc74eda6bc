#include "cluster/greedy_seeding.h"

#include <algorithm>

#include "core/interruption.h"
#include "core/vector_clones.h"

namespace {


// A candidate c cannot come closer to sample x than x's nearest centre a
// when |c - a|^2 exceeds 4 |x - a|^2 (triangle inequality); the margin
// covers the rounding of both squared distances, so a skipped distance is
// one whose minimum with |x - a|^2 would have been |x - a|^2 anyway, and
// skipping never changes a value.
constexpr double kSeparationMargin = 4.0 * (1.0 + 1e-6);

// Rows measured together: independent sums for the processor to overlap.
constexpr std::size_t kRowQuad = 4;
constexpr std::size_t kRowOctet = 8;
// Rows whose need of measuring is decided before any is measured.
constexpr std::size_t kBlockRows = 64;

std::size_t candidate_group(std::size_t trials) { return trials <= 4 ? 4 : 8; }

// For rows begin ... end - 1: the potential each candidate would leave,
// added to potentials[j] in row order. separations[j * centres + a] is the
// squared distance of candidate j to centre a; candidates are feature-major,
// padded to width columns.
template <std::size_t Group, class T>
__attribute__((always_inline)) inline void candidate_rows(
    const DenseRows<T>& X, const double* sample_weight, const double* closest,
    const int* nearest, const double* separations, std::size_t centres, const double* candidates,
    std::size_t width, std::size_t trials, std::size_t begin, std::size_t end,
    double* potentials) {
    // The rows of a block that must be measured are gathered and measured
    // kRowQuad at a time, whichever rows they are; the potentials then add
    // the rows' contributions in row order.
    std::vector<double> distances(kBlockRows * width);
    std::size_t measured[kBlockRows];
    std::size_t slot_of[kBlockRows];
    auto may_come_closer = [&](std::size_t i) {
        const double bound = kSeparationMargin * closest[i];
        const std::size_t centre = static_cast<std::size_t>(nearest[i]);
        bool closer = false;
        for (std::size_t j = 0; j < trials; ++j) {
            closer = closer || !(separations[j * centres + centre] > bound);
        }
        return closer;
    };
    for (std::size_t block = begin; block < end; block += kBlockRows) {
        check_interruption();
        const std::size_t block_end = std::min(end, block + kBlockRows);
        std::size_t count = 0;
        for (std::size_t i = block; i < block_end; ++i) {
            const bool measure = may_come_closer(i);
            slot_of[i - block] = measure ? count : kBlockRows;
            if (measure) measured[count++] = i;
        }
        std::size_t slot = 0;
        for (; slot + kRowQuad <= count; slot += kRowQuad) {
            const T* rows[kRowQuad];
            for (std::size_t r = 0; r < kRowQuad; ++r) rows[r] = X.row(measured[slot + r]);
            rows_squared_distances<kRowQuad, Group>(rows, candidates, width, X.columns,
                                                    distances.data() + slot * width);
        }
        for (; slot < count; ++slot) {
            const T* rows[1] = {X.row(measured[slot])};
            rows_squared_distances<1, Group>(rows, candidates, width, X.columns,
                                             distances.data() + slot * width);
        }
        for (std::size_t i = block; i < block_end; ++i) {
            const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
            const std::size_t row_slot = slot_of[i - block];
            if (row_slot == kBlockRows) {
                for (std::size_t j = 0; j < trials; ++j) potentials[j] += weight * closest[i];
                continue;
            }
            const double* row_distances = distances.data() + row_slot * width;
            for (std::size_t j = 0; j < trials; ++j) {
                potentials[j] += weight * std::min(closest[i], row_distances[j]);
            }
        }
    }
}

template <class T>
__attribute__((always_inline)) inline void candidate_any(
    const DenseRows<T>& X, const double* sample_weight, const double* closest,
    const int* nearest, const double* separations, std::size_t centres, const double* candidates,
    std::size_t width, std::size_t trials, std::size_t begin, std::size_t end,
    double* potentials) {
    if (candidate_group(trials) == 4) {
        candidate_rows<4>(X, sample_weight, closest, nearest, separations, centres, candidates,
                          width, trials, begin, end, potentials);
    } else {
        candidate_rows<8>(X, sample_weight, closest, nearest, separations, centres, candidates,
                          width, trials, begin, end, potentials);
    }
}

TARNBOK_VECTOR_CLONES void candidate_chunk(const DenseRows<double>& X,
                                           const double* sample_weight, const double* closest,
                                           const int* nearest, const double* separations,
                                           std::size_t centres, const double* candidates,
                                           std::size_t width, std::size_t trials,
                                           std::size_t begin, std::size_t end,
                                           double* potentials) {
    candidate_any(X, sample_weight, closest, nearest, separations, centres, candidates, width,
                  trials, begin, end, potentials);
}

TARNBOK_VECTOR_CLONES void candidate_chunk(const DenseRows<float>& X, const double* sample_weight,
                                           const double* closest, const int* nearest,
                                           const double* separations, std::size_t centres,
                                           const double* candidates, std::size_t width,
                                           std::size_t trials, std::size_t begin,
                                           std::size_t end, double* potentials) {
    candidate_any(X, sample_weight, closest, nearest, separations, centres, candidates, width,
                  trials, begin, end, potentials);
}

// Moves rows begin ... end - 1 to the new centre `centre` (index index) or,
// with no separations, sets their distances to the first centre, and
// returns their potential, summed in row order. Distances are computed as
// the candidate pass computed them, so the potential is the very one that
// pass found for this centre.
template <class T>
__attribute__((always_inline)) inline double update_rows(
    const DenseRows<T>& X, const double* sample_weight, const double* centre, int index,
    const double* separations, std::size_t begin, std::size_t end, double* closest,
    int* nearest) {
    auto may_come_closer = [&](std::size_t i) {
        return separations == nullptr ||
               !(separations[nearest[i]] > kSeparationMargin * closest[i]);
    };
    double distances[kBlockRows];
    std::size_t measured[kBlockRows];
    double potential = 0.0;
    for (std::size_t block = begin; block < end; block += kBlockRows) {
        check_interruption();
        const std::size_t block_end = std::min(end, block + kBlockRows);
        std::size_t count = 0;
        for (std::size_t i = block; i < block_end; ++i) {
            if (may_come_closer(i)) measured[count++] = i;
        }
        std::size_t slot = 0;
        for (; slot + kRowOctet <= count; slot += kRowOctet) {
            const T* rows[kRowOctet];
            for (std::size_t r = 0; r < kRowOctet; ++r) rows[r] = X.row(measured[slot + r]);
            rows_squared_distances<kRowOctet, 1>(rows, centre, 1, X.columns, distances + slot);
        }
        for (; slot < count; ++slot) {
            const T* rows[1] = {X.row(measured[slot])};
            rows_squared_distances<1, 1>(rows, centre, 1, X.columns, distances + slot);
        }
        for (slot = 0; slot < count; ++slot) {
            const std::size_t i = measured[slot];
            if (separations == nullptr || distances[slot] < closest[i]) {
                closest[i] = distances[slot];
                nearest[i] = index;
            }
        }
        for (std::size_t i = block; i < block_end; ++i) {
            potential += (sample_weight == nullptr ? 1.0 : sample_weight[i]) * closest[i];
        }
    }
    return potential;
}

TARNBOK_VECTOR_CLONES double update_chunk(const DenseRows<double>& X, const double* sample_weight,
                                          const double* centre, int index,
                                          const double* separations, std::size_t begin,
                                          std::size_t end, double* closest, int* nearest) {
    return update_rows(X, sample_weight, centre, index, separations, begin, end, closest, nearest);
}

TARNBOK_VECTOR_CLONES double update_chunk(const DenseRows<float>& X, const double* sample_weight,
                                          const double* centre, int index,
                                          const double* separations, std::size_t begin,
                                          std::size_t end, double* closest, int* nearest) {
    return update_rows(X, sample_weight, centre, index, separations, begin, end, closest, nearest);
}

// Squared distance of two contiguous points, as the passes compute it.
double point_distance(const double* a, const double* b, std::size_t m) {
    double distance = 0.0;
    const double* rows[1] = {a};
    rows_squared_distances<1, 1>(rows, b, 1, m, &distance);
    return distance;
}

// The sample a uniform picks: the first whose cumulative weighted distance
// reaches target. The cumulative sum is the chunk's prefix plus the sum
// within the chunk, which never decreases and ends each chunk at the next
// prefix, so the chunk whose end reaches the target holds the sample.
std::size_t pick_sample(const std::vector<double>& prefixes, const RowChunks& chunks,
                        std::size_t n, const double* sample_weight, const double* closest,
                        double target) {
    for (std::size_t chunk = 0; chunk < chunks.count; ++chunk) {
        if (!(prefixes[chunk + 1] >= target)) continue;
        double within = 0.0;
        const std::size_t end = chunks.end(chunk, n);
        for (std::size_t i = chunks.begin(chunk); i < end; ++i) {
            const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
            within += weight * closest[i];
            if (prefixes[chunk] + within >= target) return i;
        }
        return end - 1;
    }
    return n - 1;
}

template <class T>
std::vector<double> sample_point(const DenseRows<T>& X, std::size_t i) {
    const T* row = X.row(i);
    return std::vector<double>(row, row + X.columns);
}

}  // namespace

template <class T>
std::vector<std::int64_t> greedy_kmeans_plusplus(const DenseRows<T>& X,
                                                 const double* sample_weight, std::size_t k,
                                                 std::size_t first, const double* uniforms,
                                                 std::size_t trials) {
    const std::size_t n = X.rows;
    const std::size_t m = X.columns;
    const RowChunks chunks = row_chunks(n, m, trials + 1);
    std::vector<double> closest(n);
    std::vector<int> nearest(n);
    std::vector<double> chunk_potentials(chunks.count);
    std::vector<double> prefixes(chunks.count + 1);
    std::vector<std::int64_t> indices(k);
    std::vector<double> centres;  // point-major, as chosen

    auto add_centre = [&](std::size_t index) {
        const std::vector<double> centre = sample_point(X, index);
        const std::size_t count = centres.size() / std::max<std::size_t>(m, 1);
        std::vector<double> separations(count);
        for (std::size_t a = 0; a < count; ++a) {
            separations[a] = point_distance(centres.data() + a * m, centre.data(), m);
        }
        const double* bounds = count == 0 ? nullptr : separations.data();
        for_each_chunk(chunks, [&](std::size_t chunk) {
            chunk_potentials[chunk] = update_chunk(
                X, sample_weight, centre.data(), static_cast<int>(count), bounds,
                chunks.begin(chunk), chunks.end(chunk, n), closest.data(), nearest.data());
        });
        prefixes[0] = 0.0;
        for (std::size_t chunk = 0; chunk < chunks.count; ++chunk) {
            prefixes[chunk + 1] = prefixes[chunk] + chunk_potentials[chunk];
        }
        centres.insert(centres.end(), centre.begin(), centre.end());
    };

    indices[0] = static_cast<std::int64_t>(first);
    add_centre(first);
    std::vector<std::size_t> candidates(trials);
    const std::size_t width = padded_width(trials, candidate_group(trials));
    std::vector<double> points(width * m);
    std::vector<double> partials(chunks.count * trials);
    for (std::size_t c = 1; c < k; ++c) {
        const double potential = prefixes[chunks.count];
        for (std::size_t j = 0; j < trials; ++j) {
            const double target = uniforms[(c - 1) * trials + j] * potential;
            candidates[j] =
                pick_sample(prefixes, chunks, n, sample_weight, closest.data(), target);
        }
        for (std::size_t j = 0; j < width; ++j) {
            // Padding columns repeat the last candidate; their distances are unused.
            const T* row = X.row(candidates[std::min(j, trials - 1)]);
            for (std::size_t f = 0; f < m; ++f) points[f * width + j] = row[f];
        }
        std::vector<double> separations(trials * c);
        for (std::size_t j = 0; j < trials; ++j) {
            const std::vector<double> candidate = sample_point(X, candidates[j]);
            for (std::size_t a = 0; a < c; ++a) {
                separations[j * c + a] =
                    point_distance(centres.data() + a * m, candidate.data(), m);
            }
        }
        std::fill(partials.begin(), partials.end(), 0.0);
        for_each_chunk(chunks, [&](std::size_t chunk) {
            candidate_chunk(X, sample_weight, closest.data(), nearest.data(), separations.data(),
                            c, points.data(), width, trials, chunks.begin(chunk),
                            chunks.end(chunk, n), partials.data() + chunk * trials);
        });
        std::vector<double> potentials(trials, 0.0);
        for (std::size_t chunk = 0; chunk < chunks.count; ++chunk) {
            for (std::size_t j = 0; j < trials; ++j) potentials[j] += partials[chunk * trials + j];
        }
        const std::size_t best = first_smallest(potentials.data(), trials);
        indices[c] = static_cast<std::int64_t>(candidates[best]);
        add_centre(candidates[best]);
    }
    return indices;
}

template std::vector<std::int64_t> greedy_kmeans_plusplus(const DenseRows<float>&, const double*,
                                                          std::size_t, std::size_t, const double*,
                                                          std::size_t);
template std::vector<std::int64_t> greedy_kmeans_plusplus(const DenseRows<double>&,
                                                          const double*, std::size_t, std::size_t,
                                                          const double*, std::size_t);
