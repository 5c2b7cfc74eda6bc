#include "cluster/greedy_seeding.h"

#include <algorithm>

#include "cluster/product_screening.h"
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
constexpr std::size_t kRowOctet = 8;
// Candidates per step at most, 2 + ln k for any k a machine can hold.
constexpr std::size_t kMaximumTrials = 64;
// Rows whose need of measuring is decided before any is measured; a block
// is still in cache when its candidates are measured after its update.
constexpr std::size_t kBlockRows = 64;

// One step's candidates, as the screening and the exact form read them.
struct Candidates {
    std::size_t count = 0;
    std::size_t width = 0;            // count padded to a multiple of 4
    std::vector<double> columns;      // feature-major, width columns
    std::vector<double> points;       // point-major, count x m
    std::vector<double> norms;        // squared norms
    double largest_norm = 0.0;        // of the candidates and the pending centre
    double pending_norm = 0.0;        // the pending centre's, in column count
    std::vector<double> separations;  // count x centres squared distances to the centres
    std::size_t centres = 0;
};

// Buffers of one task's blocks.
template <class T>
struct BlockWorkspace {
    explicit BlockWorkspace(std::size_t width)
        : products(kBlockRows * width),
          values(kBlockRows * width),
          pair_rows(kBlockRows * width),
          pair_points(kBlockRows * width),
          pair_values(kBlockRows * width),
          exact(kBlockRows * width) {}

    std::vector<double> products;
    std::vector<double> values;
    // The pairs the screening leaves undecided, measured together.
    std::vector<const T*> pair_rows;
    std::vector<const double*> pair_points;
    std::vector<double*> pair_values;
    std::vector<double> exact;
};

// The centre chosen last: every chunk takes in its distances, in the pass
// that measures the next candidates or before a draw reads the chunk, so
// that X is read once per step. separations[a]: its squared distance to
// centre a < index.
struct PendingCentre {
    std::vector<double> point;
    std::vector<double> separations;
    int index = 0;
};

// Squared distance of a row to a point-major point in the exact form, bit
// for bit the value of the distance kernels.
template <class T>
double exact_distance(const T* row, const double* point, std::size_t m) {
    double distance = 0.0;
    const T* rows[1] = {row};
    rows_squared_distances<1, 1>(rows, point, 1, m, &distance);
    return distance;
}

// Moves the rows of block begin ... end - 1 that the pending centre may come
// closer to onto it when it is strictly closer.
template <class T>
__attribute__((always_inline)) inline void update_block(const DenseRows<T>& X,
                                                        const PendingCentre& pending,
                                                        std::size_t begin, std::size_t end,
                                                        double* closest, int* nearest) {
    double distances[kBlockRows];
    std::size_t measured[kBlockRows];
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double separation = pending.separations[static_cast<std::size_t>(nearest[i])];
        measured[count] = i;
        count += separation > kSeparationMargin * closest[i] ? 0 : 1;
    }
    std::size_t slot = 0;
    for (; slot + kRowOctet <= count; slot += kRowOctet) {
        const T* rows[kRowOctet];
        for (std::size_t r = 0; r < kRowOctet; ++r) rows[r] = X.row(measured[slot + r]);
        rows_squared_distances<kRowOctet, 1>(rows, pending.point.data(), 1, X.columns,
                                             distances + slot);
    }
    for (; slot < count; ++slot) {
        const T* rows[1] = {X.row(measured[slot])};
        rows_squared_distances<1, 1>(rows, pending.point.data(), 1, X.columns, distances + slot);
    }
    // Selects rather than branches: which rows move is as good as random.
    for (slot = 0; slot < count; ++slot) {
        const std::size_t i = measured[slot];
        const bool closer = distances[slot] < closest[i];
        closest[i] = closer ? distances[slot] : closest[i];
        nearest[i] = closer ? pending.index : nearest[i];
    }
}

// For block begin ... end - 1: the pending centre taken in (unless null),
// then the potential each candidate would leave, added to potentials[j] in
// row order. A row whose nearest centre is far enough from the pending
// centre and every candidate keeps its distance; the others are screened by
// their products with them, and a centre the screening cannot prove to be
// no closer is measured in the exact form.
template <class T>
__attribute__((always_inline)) inline void candidate_block(
    const DenseRows<T>& X, const double* sample_weight, const PendingCentre* pending,
    const Candidates& candidates, std::size_t begin, std::size_t end, double* closest, int* nearest,
    BlockWorkspace<T>& work, double* potentials) {
    const std::size_t m = X.columns;
    const std::size_t trials = candidates.count;
    const std::size_t width = candidates.width;
    const T* rows[kBlockRows];
    std::size_t measured[kBlockRows];
    std::size_t slot_of[kBlockRows];
    bool may_move[kBlockRows];
    std::size_t count = 0;
    // Either centre test may use the row's nearest centre before the pending
    // one is taken in: that centre is still at that distance, and the row's
    // distance can only fall.
    for (std::size_t i = begin; i < end; ++i) {
        const double bound = kSeparationMargin * closest[i];
        const std::size_t centre = static_cast<std::size_t>(nearest[i]);
        const double* separations = candidates.separations.data() + centre;
        // Without early exits or branches on the rows: whether a row is
        // measured is as good as random, and a mispredicted branch costs
        // more than the comparisons it would skip.
        bool closer = false;
        for (std::size_t j = 0; j < trials; ++j) {
            closer |= !(separations[j * candidates.centres] > bound);
        }
        const bool moves = pending != nullptr && !(pending->separations[centre] > bound);
        closer |= moves;
        slot_of[i - begin] = closer ? count : kBlockRows;
        may_move[count] = moves;
        measured[count] = i;
        rows[count] = X.row(i);
        count += closer ? 1 : 0;
    }
    double* products = work.products.data();
    double* values = work.values.data();
    const double* candidate_norms = candidates.norms.data();
    row_products(rows, count, candidates.columns.data(), width, m, products);
    double norms[kBlockRows];
    row_squared_norms(rows, count, m, norms);
    const T** pair_rows = work.pair_rows.data();
    const double** pair_points = work.pair_points.data();
    double** pair_values = work.pair_values.data();
    double* exact = work.exact.data();
    std::size_t pairs = 0;
    if (pending != nullptr) {
        // The pending centre first: a row it is strictly closer to moves.
        for (std::size_t slot = 0; slot < count; ++slot) {
            const std::size_t i = measured[slot];
            const double bound = screening_bound(norms[slot], candidates.largest_norm, m);
            const double screened =
                (norms[slot] - 2.0 * products[slot * width + trials]) + candidates.pending_norm;
            pair_rows[pairs] = rows[slot];
            pair_points[pairs] = pending->point.data();
            pair_values[pairs] = closest + i;
            const bool undecided =
                may_move[slot] && !proven_not_below(screened, bound, closest[i], m);
            pairs += undecided ? 1 : 0;
        }
        pairs_squared_distances(pair_rows, pair_points, pairs, m, exact);
        for (std::size_t p = 0; p < pairs; ++p) {
            const std::size_t i = static_cast<std::size_t>(pair_values[p] - closest);
            const bool closer = exact[p] < closest[i];
            closest[i] = closer ? exact[p] : closest[i];
            nearest[i] = closer ? pending->index : nearest[i];
        }
        pairs = 0;
    }
    for (std::size_t slot = 0; slot < count; ++slot) {
        const double distance = closest[measured[slot]];
        const double norm = norms[slot];
        const double bound = screening_bound(norm, candidates.largest_norm, m);
        const double* row_products = products + slot * width;
        double* row_values = values + slot * width;
        for (std::size_t j = 0; j < trials; ++j) {
            const double screened = (norm - 2.0 * row_products[j]) + candidate_norms[j];
            row_values[j] = distance;
            pair_rows[pairs] = rows[slot];
            pair_points[pairs] = candidates.points.data() + j * m;
            pair_values[pairs] = row_values + j;
            pairs += proven_not_below(screened, bound, distance, m) ? 0 : 1;
        }
    }
    pairs_squared_distances(pair_rows, pair_points, pairs, m, exact);
    for (std::size_t p = 0; p < pairs; ++p) *pair_values[p] = std::min(*pair_values[p], exact[p]);
    // Sums in registers rather than through memory that may alias the rows'
    // distances; the values are added in row order all the same.
    double sums[kMaximumTrials];
    for (std::size_t j = 0; j < trials; ++j) sums[j] = potentials[j];
    for (std::size_t i = begin; i < end; ++i) {
        const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
        const std::size_t slot = slot_of[i - begin];
        const bool kept = slot == kBlockRows;
        const double distance = closest[i];
        const double* row_values = values + (kept ? 0 : slot) * width;
        for (std::size_t j = 0; j < trials; ++j) {
            sums[j] += weight * (kept ? distance : row_values[j]);
        }
    }
    for (std::size_t j = 0; j < trials; ++j) potentials[j] = sums[j];
}

// Asks for the next block's rows while this one is measured: the rows a
// block measures are scattered, which the processor's own prefetching
// does not foresee.
template <class T>
__attribute__((always_inline)) inline void prefetch_rows(const DenseRows<T>& X, std::size_t begin,
                                                         std::size_t end) {
    if (begin >= end) return;
    const char* first = reinterpret_cast<const char*>(X.row(begin));
    const char* last = reinterpret_cast<const char*>(X.row(end));
    for (const char* line = first; line < last; line += 64) __builtin_prefetch(line);
}

// One chunk of a step: the pending centre taken in (unless null: already
// done), then the candidates' potentials added to potentials[j].
template <class T>
__attribute__((always_inline)) inline void step_rows(
    const DenseRows<T>& X, const double* sample_weight, const PendingCentre* pending,
    const Candidates& candidates, std::size_t begin, std::size_t end, double* closest, int* nearest,
    double* potentials) {
    BlockWorkspace<T> work(candidates.width);
    for (std::size_t block = begin; block < end; block += kBlockRows) {
        check_interruption();
        const std::size_t block_end = std::min(end, block + kBlockRows);
        prefetch_rows(X, block_end, std::min(end, block_end + kBlockRows));
        candidate_block(X, sample_weight, pending, candidates, block, block_end, closest, nearest,
                        work, potentials);
    }
}

template <class T>
__attribute__((always_inline)) inline void update_rows(const DenseRows<T>& X,
                                                       const PendingCentre& pending,
                                                       std::size_t begin, std::size_t end,
                                                       double* closest, int* nearest) {
    for (std::size_t block = begin; block < end; block += kBlockRows) {
        check_interruption();
        update_block(X, pending, block, std::min(end, block + kBlockRows), closest, nearest);
    }
}

// Distances of rows begin ... end - 1 to the first centre, and their
// potential summed in row order.
template <class T>
__attribute__((always_inline)) inline double first_centre_rows(const DenseRows<T>& X,
                                                               const double* sample_weight,
                                                               const double* centre,
                                                               std::size_t begin, std::size_t end,
                                                               double* closest, int* nearest) {
    double potential = 0.0;
    std::size_t i = begin;
    for (; i + kRowOctet <= end; i += kRowOctet) {
        if ((i - begin) % (8 * kBlockRows) == 0) check_interruption();
        const T* rows[kRowOctet];
        for (std::size_t r = 0; r < kRowOctet; ++r) rows[r] = X.row(i + r);
        rows_squared_distances<kRowOctet, 1>(rows, centre, 1, X.columns, closest + i);
    }
    for (; i < end; ++i) {
        const T* rows[1] = {X.row(i)};
        rows_squared_distances<1, 1>(rows, centre, 1, X.columns, closest + i);
    }
    for (i = begin; i < end; ++i) {
        nearest[i] = 0;
        potential += (sample_weight == nullptr ? 1.0 : sample_weight[i]) * closest[i];
    }
    return potential;
}

#define TARNBOK_SEEDING_CHUNKS(T)                                                                \
    TARNBOK_VECTOR_CLONES void step_chunk(                                                       \
        const DenseRows<T>& X, const double* sample_weight, const PendingCentre* pending,        \
        const Candidates& candidates, std::size_t begin, std::size_t end, double* closest,       \
        int* nearest, double* potentials) {                                                      \
        step_rows(X, sample_weight, pending, candidates, begin, end, closest, nearest,           \
                  potentials);                                                                   \
    }                                                                                            \
    TARNBOK_VECTOR_CLONES void update_chunk(const DenseRows<T>& X, const PendingCentre& pending, \
                                            std::size_t begin, std::size_t end, double* closest, \
                                            int* nearest) {                                      \
        update_rows(X, pending, begin, end, closest, nearest);                                   \
    }                                                                                            \
    TARNBOK_VECTOR_CLONES double first_centre_chunk(                                             \
        const DenseRows<T>& X, const double* sample_weight, const double* centre,                \
        std::size_t begin, std::size_t end, double* closest, int* nearest) {                     \
        return first_centre_rows(X, sample_weight, centre, begin, end, closest, nearest);        \
    }
TARNBOK_SEEDING_CHUNKS(float)
TARNBOK_SEEDING_CHUNKS(double)
#undef TARNBOK_SEEDING_CHUNKS

// Squared distance of two contiguous points, as the passes compute it.
double point_distance(const double* a, const double* b, std::size_t m) {
    return exact_distance(a, b, m);
}

// The chunk holding the sample a uniform picks: the first whose cumulative
// potential reaches target (the last if none does).
std::size_t pick_chunk(const std::vector<double>& prefixes, std::size_t chunks, double target) {
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        if (prefixes[chunk + 1] >= target) return chunk;
    }
    return chunks;
}

// The sample a uniform picks: the first whose cumulative weighted distance
// reaches target. The cumulative sum is the chunk's prefix plus the sum
// within the chunk, which never decreases and ends each chunk at the next
// prefix, so the chunk whose end reaches the target holds the sample.
std::size_t pick_sample(const std::vector<double>& prefixes, const RowChunks& chunks,
                        std::size_t chunk, std::size_t n, const double* sample_weight,
                        const double* closest, double target) {
    if (chunk == chunks.count) return n - 1;
    double within = 0.0;
    const std::size_t end = chunks.end(chunk, n);
    for (std::size_t i = chunks.begin(chunk); i < end; ++i) {
        const double weight = sample_weight == nullptr ? 1.0 : sample_weight[i];
        within += weight * closest[i];
        if (prefixes[chunk] + within >= target) return i;
    }
    return end - 1;
}

template <class T>
std::vector<double> sample_point(const DenseRows<T>& X, std::size_t i) {
    const T* row = X.row(i);
    return std::vector<double>(row, row + X.columns);
}

}  // namespace

template <class T>
std::vector<std::int64_t> greedy_kmeans_plusplus(const DenseRows<T>& X, const double* sample_weight,
                                                 std::size_t k, std::size_t first,
                                                 const double* uniforms, std::size_t trials) {
    const std::size_t n = X.rows;
    const std::size_t m = X.columns;
    const RowChunks chunks = row_chunks(n, m, trials + 1);
    std::vector<double> closest(n);
    std::vector<int> nearest(n);
    std::vector<double> chunk_potentials(chunks.count);
    std::vector<double> prefixes(chunks.count + 1);
    std::vector<std::int64_t> indices(k);
    std::vector<double> centres = sample_point(X, first);  // point-major, as chosen
    // Whether a chunk has taken in the pending centre.
    std::vector<char> updated(chunks.count, 1);
    PendingCentre pending;

    auto set_prefixes = [&] {
        prefixes[0] = 0.0;
        for (std::size_t chunk = 0; chunk < chunks.count; ++chunk) {
            prefixes[chunk + 1] = prefixes[chunk] + chunk_potentials[chunk];
        }
    };
    indices[0] = static_cast<std::int64_t>(first);
    for_each_chunk(chunks, [&](std::size_t chunk) {
        chunk_potentials[chunk] =
            first_centre_chunk(X, sample_weight, centres.data(), chunks.begin(chunk),
                               chunks.end(chunk, n), closest.data(), nearest.data());
    });
    set_prefixes();

    std::vector<std::size_t> drawn(trials);
    Candidates candidates;
    candidates.count = trials;
    candidates.width = padded_width(trials + 1, 4);
    candidates.norms.resize(trials);
    candidates.points.resize(trials * m);
    std::vector<double> partials(chunks.count * trials);
    for (std::size_t c = 1; c < k; ++c) {
        // The chunk potentials are those after the pending centre, found by
        // the pass that chose it; only the chunks a draw reads need its
        // distances before the next pass.
        const double potential = prefixes[chunks.count];
        for (std::size_t j = 0; j < trials; ++j) {
            const double target = uniforms[(c - 1) * trials + j] * potential;
            const std::size_t chunk = pick_chunk(prefixes, chunks.count, target);
            if (chunk < chunks.count && !updated[chunk]) {
                update_chunk(X, pending, chunks.begin(chunk), chunks.end(chunk, n), closest.data(),
                             nearest.data());
                updated[chunk] = 1;
            }
            drawn[j] =
                pick_sample(prefixes, chunks, chunk, n, sample_weight, closest.data(), target);
        }
        for (std::size_t j = 0; j < trials; ++j) {
            const T* row = X.row(drawn[j]);
            std::copy(row, row + m, candidates.points.begin() + j * m);
            candidates.norms[j] = squared_norm(candidates.points.data() + j * m, m);
        }
        candidates.largest_norm =
            *std::max_element(candidates.norms.begin(), candidates.norms.end());
        // The pending centre rides along as the column after the candidates.
        std::vector<double> screened_points = candidates.points;
        if (c > 1) {
            screened_points.insert(screened_points.end(), pending.point.begin(),
                                   pending.point.end());
            candidates.pending_norm = squared_norm(pending.point.data(), m);
            candidates.largest_norm = std::max(candidates.largest_norm, candidates.pending_norm);
        }
        candidates.columns = feature_major_points(screened_points.data(), trials + (c > 1 ? 1 : 0),
                                                  m, candidates.width);
        candidates.centres = c;
        candidates.separations.resize(trials * c);
        for (std::size_t j = 0; j < trials; ++j) {
            for (std::size_t a = 0; a < c; ++a) {
                candidates.separations[j * c + a] =
                    point_distance(centres.data() + a * m, candidates.points.data() + j * m, m);
            }
        }
        std::fill(partials.begin(), partials.end(), 0.0);
        for_each_chunk(chunks, [&](std::size_t chunk) {
            const PendingCentre* taken = updated[chunk] ? nullptr : &pending;
            step_chunk(X, sample_weight, taken, candidates, chunks.begin(chunk),
                       chunks.end(chunk, n), closest.data(), nearest.data(),
                       partials.data() + chunk * trials);
            updated[chunk] = 1;
        });
        std::vector<double> potentials(trials, 0.0);
        for (std::size_t chunk = 0; chunk < chunks.count; ++chunk) {
            for (std::size_t j = 0; j < trials; ++j) potentials[j] += partials[chunk * trials + j];
        }
        const std::size_t best = first_smallest(potentials.data(), trials);
        indices[c] = static_cast<std::int64_t>(drawn[best]);
        // After the last pick the distances are never read again.
        if (c + 1 == k) break;
        const double* point = candidates.points.data() + best * m;
        pending.point.assign(point, point + m);
        pending.separations.assign(candidates.separations.begin() + best * c,
                                   candidates.separations.begin() + (best + 1) * c);
        pending.index = static_cast<int>(c);
        for (std::size_t chunk = 0; chunk < chunks.count; ++chunk) {
            chunk_potentials[chunk] = partials[chunk * trials + best];
        }
        set_prefixes();
        std::fill(updated.begin(), updated.end(), 0);
        centres.insert(centres.end(), point, point + m);
    }
    return indices;
}

template std::vector<std::int64_t> greedy_kmeans_plusplus(const DenseRows<float>&, const double*,
                                                          std::size_t, std::size_t, const double*,
                                                          std::size_t);
template std::vector<std::int64_t> greedy_kmeans_plusplus(const DenseRows<double>&, const double*,
                                                          std::size_t, std::size_t, const double*,
                                                          std::size_t);
