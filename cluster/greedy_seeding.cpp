#include "cluster/greedy_seeding.h"

#include <algorithm>

#include "core/interruption.h"
#include "core/vector_clones.h"

namespace {

constexpr std::size_t kCheckRows = 512;

// A candidate c cannot come closer to sample x than x's nearest centre a
// when |c - a|^2 exceeds 4 |x - a|^2 (triangle inequality); the margin
// covers the rounding of both squared distances, so a skipped distance is
// one whose minimum with |x - a|^2 would have been |x - a|^2 anyway, and
// skipping never changes a value.
constexpr double kSeparationMargin = 4.0 * (1.0 + 1e-6);

// Rows measured together: independent sums for the processor to overlap.
constexpr std::size_t kRowQuad = 4;
constexpr std::size_t kRowOctet = 8;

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
    std::vector<double> distances(kRowQuad * width);
    auto may_come_closer = [&](std::size_t i) {
        const double bound = kSeparationMargin * closest[i];
        const std::size_t centre = static_cast<std::size_t>(nearest[i]);
        bool closer = false;
        for (std::size_t j = 0; j < trials; ++j) {
            closer = closer || !(separations[j * centres + centre] > bound);
        }
        return closer;
    };
    auto add_unchanged = [&](std::size_t i) {
        const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
        for (std::size_t j = 0; j < trials; ++j) potentials[j] += weight * closest[i];
    };
    auto add_measured = [&](std::size_t i, const double* row_distances) {
        const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
        for (std::size_t j = 0; j < trials; ++j) {
            potentials[j] += weight * std::min(closest[i], row_distances[j]);
        }
    };
    std::size_t i = begin;
    for (; i + kRowQuad <= end; i += kRowQuad) {
        if ((i - begin) % kCheckRows == 0) check_interruption();
        bool any = false;
        for (std::size_t r = 0; r < kRowQuad; ++r) any = any || may_come_closer(i + r);
        if (!any) {
            for (std::size_t r = 0; r < kRowQuad; ++r) add_unchanged(i + r);
            continue;
        }
        const T* rows[kRowQuad] = {X.row(i), X.row(i + 1), X.row(i + 2), X.row(i + 3)};
        rows_squared_distances<kRowQuad, Group>(rows, candidates, width, X.columns,
                                                distances.data());
        for (std::size_t r = 0; r < kRowQuad; ++r) add_measured(i + r, distances.data() + r * width);
    }
    for (; i < end; ++i) {
        if (!may_come_closer(i)) {
            add_unchanged(i);
            continue;
        }
        const T* rows[1] = {X.row(i)};
        rows_squared_distances<1, Group>(rows, candidates, width, X.columns, distances.data());
        add_measured(i, distances.data());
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
    auto settle = [&](std::size_t i, double distance) {
        if (separations == nullptr || distance < closest[i]) {
            closest[i] = distance;
            nearest[i] = index;
        }
    };
    double potential = 0.0;
    auto add = [&](std::size_t i) {
        potential += (sample_weight == nullptr ? 1.0 : sample_weight[i]) * closest[i];
    };
    double distances[kRowOctet];
    std::size_t i = begin;
    for (; i + kRowOctet <= end; i += kRowOctet) {
        if ((i - begin) % kCheckRows == 0) check_interruption();
        bool any = false;
        for (std::size_t r = 0; r < kRowOctet; ++r) any = any || may_come_closer(i + r);
        if (any) {
            const T* rows[kRowOctet];
            for (std::size_t r = 0; r < kRowOctet; ++r) rows[r] = X.row(i + r);
            rows_squared_distances<kRowOctet, 1>(rows, centre, 1, X.columns, distances);
            for (std::size_t r = 0; r < kRowOctet; ++r) {
                if (may_come_closer(i + r)) settle(i + r, distances[r]);
            }
        }
        for (std::size_t r = 0; r < kRowOctet; ++r) add(i + r);
    }
    for (; i < end; ++i) {
        if (may_come_closer(i)) {
            const T* rows[1] = {X.row(i)};
            rows_squared_distances<1, 1>(rows, centre, 1, X.columns, distances);
            settle(i, distances[0]);
        }
        add(i);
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
                separations[j * c + a] = point_distance(centres.data() + a * m, candidate.data(), m);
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
