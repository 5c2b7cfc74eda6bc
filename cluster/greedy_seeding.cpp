#include "cluster/greedy_seeding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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
// Candidates measured together, one per vector lane.
constexpr std::size_t kQuad = 4;
// Candidates per step at most, 2 + ln k for any k a machine can hold.
constexpr std::size_t kMaximumTrials = 64;
constexpr std::size_t kMaximumWidth = (kMaximumTrials + kQuad - 1) / kQuad * kQuad;
// Rows whose need of measuring is decided before any is measured; a block
// is still in cache when its candidates are measured after its update.
constexpr std::size_t kBlockRows = 64;

// One step's candidates.
struct Candidates {
    std::size_t count = 0;
    std::size_t width = 0;        // count padded to a multiple of 4
    std::vector<double> columns;  // feature-major, width columns
    std::vector<double> points;   // point-major, count x m
    // Squared distance of centre a to candidate j at a * width + j; the
    // padding is infinitely far, so it never makes a row worth measuring.
    std::vector<double> separations;
    // Per centre, the smallest of its separations (NaN if any is NaN): a row
    // is measured when any candidate may come closer, that is when the
    // nearest one may.
    std::vector<double> nearest_separations;
};

// Which candidates of the last step came strictly closer to each row than
// its nearest centre, one bit per candidate: the chosen one's bits say
// which rows move to it, without screening or measuring the others again.
struct CloserMarks {
    std::size_t bytes = 0;  // per row
    std::vector<unsigned char> bits;

    bool marked(std::size_t i, std::size_t candidate) const {
        return (bits[i * bytes + candidate / 8] >> (candidate % 8)) & 1U;
    }
};

// The centre chosen last, taken in by every chunk in the pass that measures
// the next candidates, or before a draw reads the chunk, so that X is read
// once per step.
struct PendingCentre {
    std::vector<double> point;
    std::size_t candidate = 0;  // its place among the last step's candidates
    int index = 0;
};

// Moves the rows of block begin ... end - 1 that the pending centre came
// strictly closer to onto it. Their distances are measured again rather
// than kept: the same sums in the same order give the same bits, and
// keeping them would cost a double per row and candidate.
template <class T>
__attribute__((always_inline)) inline void take_in_block(const DenseRows<T>& X,
                                                         const PendingCentre& pending,
                                                         const CloserMarks& marks,
                                                         std::size_t begin, std::size_t end,
                                                         double* closest, int* nearest) {
    double distances[kBlockRows];
    std::size_t moved[kBlockRows];
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
        moved[count] = i;
        count += marks.marked(i, pending.candidate) ? 1 : 0;
    }
    std::size_t slot = 0;
    for (; slot + kRowOctet <= count; slot += kRowOctet) {
        const T* rows[kRowOctet];
        for (std::size_t r = 0; r < kRowOctet; ++r) rows[r] = X.row(moved[slot + r]);
        rows_squared_distances<kRowOctet, 1>(rows, pending.point.data(), 1, X.columns,
                                             distances + slot);
    }
    for (; slot < count; ++slot) {
        const T* rows[1] = {X.row(moved[slot])};
        rows_squared_distances<1, 1>(rows, pending.point.data(), 1, X.columns, distances + slot);
    }
    for (slot = 0; slot < count; ++slot) {
        closest[moved[slot]] = distances[slot];
        nearest[moved[slot]] = pending.index;
    }
}

// Four doubles, one per vector lane; the element-wise operations round as
// the scalar ones do.
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));

// Squared distances of Rows samples to the feature-major candidates, four
// candidates a vector: out[r * width + j]. Each is summed in feature order,
// bit for bit the value of the other distance kernels.
template <std::size_t Rows, class T>
__attribute__((always_inline)) inline void quad_squared_distances(const T* const* rows,
                                                                  const double* columns,
                                                                  std::size_t width, std::size_t m,
                                                                  double* out) {
    for (std::size_t first = 0; first < width; first += kQuad) {
        Quad sums[Rows];
        for (std::size_t r = 0; r < Rows; ++r) sums[r] = Quad{0.0, 0.0, 0.0, 0.0};
        for (std::size_t f = 0; f < m; ++f) {
            Quad column;
            std::memcpy(&column, columns + f * width + first, sizeof column);
            for (std::size_t r = 0; r < Rows; ++r) {
                const Quad difference = static_cast<double>(rows[r][f]) - column;
                sums[r] += difference * difference;
            }
        }
        for (std::size_t r = 0; r < Rows; ++r) {
            std::memcpy(out + r * width + first, &sums[r], sizeof sums[r]);
        }
    }
}

// Buffers of one task's blocks.
struct BlockWorkspace {
    explicit BlockWorkspace(std::size_t width)
        : distances(kBlockRows * width), values(kBlockRows * width) {}

    std::vector<double> distances;  // of the measured rows, in measuring order
    std::vector<double> values;     // of every row, in row order
};

// For block begin ... end - 1: the distance each candidate would leave each
// row (the smaller of its distance to the candidate and to its nearest
// centre), the candidates that come strictly closer marked, and the weighted
// values added to sums[j] in row order. A row whose nearest centre is far
// enough from every candidate keeps its distance unmeasured.
template <class T>
__attribute__((always_inline)) inline void candidate_block(
    const DenseRows<T>& X, const double* sample_weight, const Candidates& candidates,
    std::size_t begin, std::size_t end, const double* closest, const int* nearest,
    CloserMarks& marks, BlockWorkspace& work, double* sums) {
    const std::size_t m = X.columns;
    const std::size_t width = candidates.width;
    const T* rows[kBlockRows];
    std::size_t measured[kBlockRows];
    std::size_t count = 0;
    const double* nearest_separations = candidates.nearest_separations.data();
    for (std::size_t i = begin; i < end; ++i) {
        // Without branches on the rows: whether a row is measured is as good
        // as random.
        const double separation = nearest_separations[static_cast<std::size_t>(nearest[i])];
        const bool near = !(separation > kSeparationMargin * closest[i]);
        measured[count] = i - begin;
        rows[count] = X.row(i);
        count += near ? 1 : 0;
    }
    double* distances = work.distances.data();
    std::size_t slot = 0;
    for (; slot + kRowOctet <= count; slot += kRowOctet) {
        quad_squared_distances<kRowOctet>(rows + slot, candidates.columns.data(), width, m,
                                          distances + slot * width);
    }
    for (; slot < count; ++slot) {
        quad_squared_distances<1>(rows + slot, candidates.columns.data(), width, m,
                                  distances + slot * width);
    }
    double* values = work.values.data();
    const std::size_t rows_in_block = end - begin;
    // A row not measured keeps its distance for every candidate, and none
    // comes closer.
    for (std::size_t r = 0; r < rows_in_block; ++r) {
        const double distance = closest[begin + r];
        const Quad current = Quad{distance, distance, distance, distance};
        for (std::size_t first = 0; first < width; first += kQuad) {
            std::memcpy(values + r * width + first, &current, sizeof current);
        }
    }
    std::memset(marks.bits.data() + begin * marks.bytes, 0, rows_in_block * marks.bytes);
    for (slot = 0; slot < count; ++slot) {
        const std::size_t r = measured[slot];
        const std::size_t i = begin + r;
        const double distance = closest[i];
        const double* row_distances = distances + slot * width;
        const Quad current = Quad{distance, distance, distance, distance};
        for (std::size_t first = 0; first < width; first += kQuad) {
            Quad candidate;
            std::memcpy(&candidate, row_distances + first, sizeof candidate);
            const Quad value = candidate < current ? candidate : current;
            std::memcpy(values + r * width + first, &value, sizeof value);
        }
        // Gathered in a register: bytes or-ed in memory one candidate at a
        // time would wait on each other.
        std::uint64_t closer = 0;
        for (std::size_t j = 0; j < candidates.count; ++j) {
            closer |= static_cast<std::uint64_t>(row_distances[j] < distance ? 1U : 0U) << j;
        }
        unsigned char* bits = marks.bits.data() + i * marks.bytes;
        for (std::size_t byte = 0; byte < marks.bytes; ++byte) {
            bits[byte] = static_cast<unsigned char>(closer >> (8 * byte));
        }
    }
    // Four candidates' sums at a time in registers, each taking the rows in
    // row order.
    for (std::size_t first = 0; first < width; first += kQuad) {
        Quad quad;
        std::memcpy(&quad, sums + first, sizeof quad);
        for (std::size_t r = 0; r < rows_in_block; ++r) {
            const double weight = sample_weight == nullptr ? 1.0 : sample_weight[begin + r];
            Quad value;
            std::memcpy(&value, values + r * width + first, sizeof value);
            quad += weight * value;
        }
        std::memcpy(sums + first, &quad, sizeof quad);
    }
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
// done), then the candidates' potentials over the chunk in potentials[j].
template <class T>
__attribute__((always_inline)) inline void step_rows(
    const DenseRows<T>& X, const double* sample_weight, const PendingCentre* pending,
    const Candidates& candidates, std::size_t begin, std::size_t end, double* closest, int* nearest,
    CloserMarks& marks, double* potentials) {
    BlockWorkspace work(candidates.width);
    double sums[kMaximumWidth] = {};
    for (std::size_t block = begin; block < end; block += kBlockRows) {
        check_interruption();
        const std::size_t block_end = std::min(end, block + kBlockRows);
        prefetch_rows(X, block_end, std::min(end, block_end + kBlockRows));
        if (pending != nullptr)
            take_in_block(X, *pending, marks, block, block_end, closest, nearest);
        candidate_block(X, sample_weight, candidates, block, block_end, closest, nearest, marks,
                        work, sums);
    }
    std::copy(sums, sums + candidates.count, potentials);
}

template <class T>
__attribute__((always_inline)) inline void take_in_rows(const DenseRows<T>& X,
                                                        const PendingCentre& pending,
                                                        const CloserMarks& marks, std::size_t begin,
                                                        std::size_t end, double* closest,
                                                        int* nearest) {
    for (std::size_t block = begin; block < end; block += kBlockRows) {
        check_interruption();
        take_in_block(X, pending, marks, block, std::min(end, block + kBlockRows), closest,
                      nearest);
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

#define TARNBOK_SEEDING_CHUNKS(T)                                                                 \
    TARNBOK_VECTOR_CLONES void step_chunk(                                                        \
        const DenseRows<T>& X, const double* sample_weight, const PendingCentre* pending,         \
        const Candidates& candidates, std::size_t begin, std::size_t end, double* closest,        \
        int* nearest, CloserMarks& marks, double* potentials) {                                   \
        step_rows(X, sample_weight, pending, candidates, begin, end, closest, nearest, marks,     \
                  potentials);                                                                    \
    }                                                                                             \
    TARNBOK_VECTOR_CLONES void take_in_chunk(const DenseRows<T>& X, const PendingCentre& pending, \
                                             const CloserMarks& marks, std::size_t begin,         \
                                             std::size_t end, double* closest, int* nearest) {    \
        take_in_rows(X, pending, marks, begin, end, closest, nearest);                            \
    }                                                                                             \
    TARNBOK_VECTOR_CLONES double first_centre_chunk(                                              \
        const DenseRows<T>& X, const double* sample_weight, const double* centre,                 \
        std::size_t begin, std::size_t end, double* closest, int* nearest) {                      \
        return first_centre_rows(X, sample_weight, centre, begin, end, closest, nearest);         \
    }
TARNBOK_SEEDING_CHUNKS(float)
TARNBOK_SEEDING_CHUNKS(double)
#undef TARNBOK_SEEDING_CHUNKS

// Squared distance of two contiguous points, as the passes compute it.
double point_distance(const double* a, const double* b, std::size_t m) {
    double distance = 0.0;
    const double* rows[1] = {a};
    rows_squared_distances<1, 1>(rows, b, 1, m, &distance);
    return distance;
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
    CloserMarks marks;
    if (k > 1) {
        marks.bytes = (trials + 7) / 8;
        marks.bits.resize(n * marks.bytes);
    }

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
    candidates.width = padded_width(trials, kQuad);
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
                take_in_chunk(X, pending, marks, chunks.begin(chunk), chunks.end(chunk, n),
                              closest.data(), nearest.data());
                updated[chunk] = 1;
            }
            drawn[j] =
                pick_sample(prefixes, chunks, chunk, n, sample_weight, closest.data(), target);
        }
        for (std::size_t j = 0; j < trials; ++j) {
            const T* row = X.row(drawn[j]);
            std::copy(row, row + m, candidates.points.begin() + j * m);
        }
        candidates.columns =
            feature_major_points(candidates.points.data(), trials, m, candidates.width);
        candidates.separations.assign(c * candidates.width,
                                      std::numeric_limits<double>::infinity());
        for (std::size_t a = 0; a < c; ++a) {
            for (std::size_t j = 0; j < trials; ++j) {
                candidates.separations[a * candidates.width + j] =
                    point_distance(centres.data() + a * m, candidates.points.data() + j * m, m);
            }
        }
        candidates.nearest_separations.resize(c);
        for (std::size_t a = 0; a < c; ++a) {
            const double* separations = candidates.separations.data() + a * candidates.width;
            double smallest = separations[0];
            for (std::size_t j = 1; j < trials && !std::isnan(smallest); ++j) {
                if (std::isnan(separations[j]) || separations[j] < smallest) {
                    smallest = separations[j];
                }
            }
            candidates.nearest_separations[a] = smallest;
        }
        for_each_chunk(chunks, [&](std::size_t chunk) {
            const PendingCentre* taken = updated[chunk] ? nullptr : &pending;
            step_chunk(X, sample_weight, taken, candidates, chunks.begin(chunk),
                       chunks.end(chunk, n), closest.data(), nearest.data(), marks,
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
        pending.candidate = best;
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
