/*
 * Splits the samples into blocks that run in parallel and measures each block against the
 * centroids. Assignment goes either through a vectorised linear scan, picked at run time by what
 * the processor supports, or through a k-d tree built once beforehand. Other entry points fill
 * plain distances with the same block loop. Blocks write disjoint ranges of the output, so they
 * share only read-only inputs and need no locks.
 */
#include "cluster/centroid_assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cluster/kd_tree.h"
#include "core/interruption.h"
#include "core/squared_distance.h"

namespace {

// Samples per block: the block's features stay in cache while every centroid
// is compared against them.
constexpr std::size_t kBlock = 256;

// Runs body(begin, end) over consecutive blocks of kBlock samples (the last
// one shorter), on as many threads as the scheduler offers.
template <class BlockBody>
void for_each_sample_block(std::size_t n, const BlockBody& body) {
    // Rounds up so a partial block is counted: n = 600 gives (600 + 255) / 256 = 3 blocks. n = 0
    // gives none, and body is never called.
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t b = range.begin(); b != range.end(); ++b) {
                              // Polled once per block, which bounds the work a thread does between
                              // two polls without slowing the inner loops.
                              check_interruption();
                              // The end is clipped to n. With n = 600 the third block is 512 to
                              // 600, 88 samples.
                              body(b * kBlock, std::min(n, (b + 1) * kBlock));
                          }
                      });
}

// The reference scan: per centroid, the block's squared distances, then the
// first strictly smaller one wins.
void scan_samples(const double* X, std::size_t n, std::size_t m, const double* centroid_points,
                  std::size_t k, std::size_t begin, std::size_t end, int* labels) {
    const std::size_t count = end - begin;
    // These buffers are indexed from the start of the range, not of X, so end - begin must not
    // exceed kBlock.
    double best[kBlock];
    double distance[kBlock];
    // Starting at the largest finite double means a NaN or infinite distance fails the strict test
    // below and leaves the label at -1.
    std::fill(best, best + count, std::numeric_limits<double>::max());
    std::fill(labels + begin, labels + end, -1);
    for (std::size_t c = 0; c < k; ++c) {
        squared_distances_to_point(X, n, m, begin, end, centroid_points + c * m, distance);
        const int label = static_cast<int>(c);
        for (std::size_t i = 0; i < count; ++i) {
            // Being strict keeps the earlier centroid on a tie: distances 4 and 4 to centroids 0
            // and 1 leave label 0.
            if (distance[i] < best[i]) {
                best[i] = distance[i];
                labels[begin + i] = label;
            }
        }
    }
}

// The same scan with a tile of samples held in vector registers against two
// centroids at a time. Each lane sums its own sample's terms in feature order
// and the centroids are compared in index order with the same strict test, so
// every distance and every label is exactly the reference scan's.
typedef double DoublePair __attribute__((vector_size(16)));
// Comparing two double vectors gives 64-bit integer lanes, -1 for true and 0 for false. Labels use
// lanes of the same width so that one mask can select both distances and labels.
typedef long long IndexPair __attribute__((vector_size(16)));
typedef double DoubleQuad __attribute__((vector_size(32)));
typedef long long IndexQuad __attribute__((vector_size(32)));

// Labels four vectors of consecutive samples from first on: 8 samples with pairs, 16 with quads.
// The caller must make sure that many remain. Inlining is forced so that the body is compiled for
// the instruction set of the function it ends up in.
template <class Doubles, class Indices>
__attribute__((always_inline)) inline void scan_tile(const double* X, std::size_t n, std::size_t m,
                                                     const double* centroid_points, std::size_t k,
                                                     std::size_t first, int* labels) {
    constexpr std::size_t lanes = sizeof(Doubles) / sizeof(double);
    constexpr std::size_t width = 4;  // vectors per tile
    Doubles best[width];
    Indices best_label[width];
    for (std::size_t v = 0; v < width; ++v) {
        // Adding a scalar to a zero vector copies it into each lane; the same idiom spreads
        // coordinates and labels below.
        best[v] = Doubles{} + std::numeric_limits<double>::max();
        best_label[v] = Indices{} - 1;
    }
    for (std::size_t c = 0; c < k; c += 2) {
        // An odd last centroid is paired with itself; its second copy can
        // never be strictly closer than the first.
        const std::size_t second = c + 1 < k ? c + 1 : c;
        const double* point_a = centroid_points + c * m;
        const double* point_b = centroid_points + second * m;
        Doubles sum_a[width] = {};
        Doubles sum_b[width] = {};
        for (std::size_t f = 0; f < m; ++f) {
            // X is column-major, so neighbouring samples' values of one feature are adjacent and
            // load straight into a vector.
            const double* column = X + f * n + first;
            const Doubles coordinate_a = Doubles{} + point_a[f];
            const Doubles coordinate_b = Doubles{} + point_b[f];
            for (std::size_t v = 0; v < width; ++v) {
                Doubles x;
                // The copy acts as an unaligned load. The address depends on n and first, so it
                // need not be a multiple of the vector size, which a plain vector dereference
                // would assume.
                __builtin_memcpy(&x, column + v * lanes, sizeof(Doubles));
                const Doubles difference_a = x - coordinate_a;
                const Doubles difference_b = x - coordinate_b;
                sum_a[v] += difference_a * difference_a;
                sum_b[v] += difference_b * difference_b;
            }
        }
        const Indices label_a = Indices{} + static_cast<long long>(c);
        const Indices label_b = Indices{} + static_cast<long long>(second);
        for (std::size_t v = 0; v < width; ++v) {
            // Comparison and selection run lane by lane without branches, so each sample keeps its
            // own best distance and label.
            const Indices closer_a = sum_a[v] < best[v];
            best[v] = closer_a ? sum_a[v] : best[v];
            best_label[v] = closer_a ? label_a : best_label[v];
            // This must come after the update for a, because it tests against the new best. If
            // best is 9 and both sums are 4, a lowers best to 4 and b then fails 4 < 4, so the
            // lower index stays.
            const Indices closer_b = sum_b[v] < best[v];
            best[v] = closer_b ? sum_b[v] : best[v];
            best_label[v] = closer_b ? label_b : best_label[v];
        }
    }
    for (std::size_t v = 0; v < width; ++v) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            labels[first + v * lanes + lane] = static_cast<int>(best_label[v][lane]);
        }
    }
}

template <class Doubles, class Indices>
__attribute__((always_inline)) inline void scan_block_in_tiles(const double* X, std::size_t n,
                                                               std::size_t m,
                                                               const double* centroid_points,
                                                               std::size_t k, std::size_t begin,
                                                               std::size_t end, int* labels) {
    // Must equal the number of samples scan_tile labels, or tiles would overlap or leave gaps: 4 *
    // 16 / 8 = 8 for pairs, 4 * 32 / 8 = 16 for quads.
    constexpr std::size_t tile = 4 * sizeof(Doubles) / sizeof(double);
    std::size_t first = begin;
    for (; first + tile <= end; first += tile) {
        scan_tile<Doubles, Indices>(X, n, m, centroid_points, k, first, labels);
    }
    // Samples short of a full tile go through the scalar scan, since a vector load could run past
    // the block. A block of 88 samples in tiles of 16 makes five tiles and leaves 8 here.
    if (first < end) scan_samples(X, n, m, centroid_points, k, first, end, labels);
}

// Needs no target attribute on x86-64, where SSE2 is part of the baseline.
void scan_block_sse2(const double* X, std::size_t n, std::size_t m, const double* centroid_points,
                     std::size_t k, std::size_t begin, std::size_t end, int* labels) {
    scan_block_in_tiles<DoublePair, IndexPair>(X, n, m, centroid_points, k, begin, end, labels);
}

// Wider registers only; no fused multiply-add, which would round differently.
__attribute__((target("avx2"))) void scan_block_avx2(const double* X, std::size_t n, std::size_t m,
                                                     const double* centroid_points, std::size_t k,
                                                     std::size_t begin, std::size_t end,
                                                     int* labels) {
    scan_block_in_tiles<DoubleQuad, IndexQuad>(X, n, m, centroid_points, k, begin, end, labels);
}

}  // namespace

std::vector<double> point_major_centroids(const std::vector<double>& centroids, std::size_t k,
                                          std::size_t m) {
    std::vector<double> points(k * m);
    for (std::size_t c = 0; c < k; ++c) {
        // With k = 2 and m = 3, feature 0 of centroid 1 moves from index 1 to index 3.
        for (std::size_t f = 0; f < m; ++f) points[c * m + f] = centroids[f * k + c];
    }
    return points;
}

void assign_nearest_centroids(const std::vector<double>& X, std::size_t n, std::size_t m,
                              const std::vector<double>& centroid_points, std::size_t k,
                              bool use_kdtree, int* labels) {
    if (!use_kdtree) {
        // The processor is queried on the first call only, and later calls reuse the answer. The
        // AVX2 version must not run without this check, as its instructions would fault on older
        // processors.
        static const bool wide = __builtin_cpu_supports("avx2");
        const auto scan_block = wide ? scan_block_avx2 : scan_block_sse2;
        for_each_sample_block(n, [&](std::size_t begin, std::size_t end) {
            scan_block(X.data(), n, m, centroid_points.data(), k, begin, end, labels);
        });
        return;
    }
    // Built before the blocks start; the tasks then share it and only query it.
    KdTree tree;
    tree.build(centroid_points.data(), k, m);
    for_each_sample_block(n, [&](std::size_t begin, std::size_t end) {
        // A sample's features lie n apart in X, so they are gathered into a contiguous point
        // first. The buffer belongs to one block, so threads do not share it, and it is reused
        // from sample to sample.
        std::vector<double> query(m);
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t f = 0; f < m; ++f) query[f] = X[f * n + i];
            labels[i] = tree.nearest(query.data());
        }
    });
}

void squared_distances_to_sample(const std::vector<double>& X, std::size_t n, std::size_t m,
                                 const double* point, bool keep_smaller, double* distances) {
    for_each_sample_block(n, [&](std::size_t begin, std::size_t end) {
        if (!keep_smaller) {
            // The kernel writes its first result at index 0 of the output, hence the shift by
            // begin.
            squared_distances_to_point(X.data(), n, m, begin, end, point, distances + begin);
            return;
        }
        // The kernel overwrites its output, so the new distances go to a scratch block and the old
        // ones survive for the comparison. With keep_smaller, distances must therefore already
        // hold values. A NaN fails the test and leaves the old value in place.
        double block[kBlock];
        squared_distances_to_point(X.data(), n, m, begin, end, point, block);
        for (std::size_t i = begin; i < end; ++i) {
            if (block[i - begin] < distances[i]) distances[i] = block[i - begin];
        }
    });
}

std::vector<double> centroid_distances(const std::vector<double>& X, std::size_t n, std::size_t m,
                                       const std::vector<double>& centroid_points, std::size_t k) {
    std::vector<double> result(n * k, 0.0);
    for_each_sample_block(n, [&](std::size_t begin, std::size_t end) {
        double distance[kBlock];
        // Centroids form the outer loop so that the kernel handles a whole block per call. The
        // results are then scattered with stride k into the rows of the block's own samples.
        for (std::size_t c = 0; c < k; ++c) {
            squared_distances_to_point(X.data(), n, m, begin, end, centroid_points.data() + c * m,
                                       distance);
            for (std::size_t i = begin; i < end; ++i) {
                result[i * k + c] = std::sqrt(distance[i - begin]);
            }
        }
    });
    return result;
}
