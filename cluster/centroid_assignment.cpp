#include "cluster/centroid_assignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "cluster/kd_tree.h"
#include "core/squared_distance.h"

namespace {

// Samples per block: the block's features stay in cache while every centroid
// is compared against them.
constexpr std::size_t kBlock = 256;

template <class BlockBody>
void for_each_sample_block(std::size_t n, const BlockBody& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kBlock),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t begin = range.begin(); begin < range.end();
                               begin += kBlock) {
                              body(begin, std::min(begin + kBlock, range.end()));
                          }
                      });
}

void scan_block(const double* X, std::size_t n, std::size_t m, const double* centroid_points,
                std::size_t k, std::size_t begin, std::size_t end, int* labels) {
    const std::size_t count = end - begin;
    double best[kBlock];
    double distance[kBlock];
    std::fill(best, best + count, std::numeric_limits<double>::max());
    std::fill(labels + begin, labels + end, -1);
    for (std::size_t c = 0; c < k; ++c) {
        squared_distances_to_point(X, n, m, begin, end, centroid_points + c * m, distance);
        const int label = static_cast<int>(c);
        for (std::size_t i = 0; i < count; ++i) {
            if (distance[i] < best[i]) {
                best[i] = distance[i];
                labels[begin + i] = label;
            }
        }
    }
}

}  // namespace

std::vector<double> point_major_centroids(const std::vector<double>& centroids, std::size_t k,
                                          std::size_t m) {
    std::vector<double> points(k * m);
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t f = 0; f < m; ++f) points[c * m + f] = centroids[f * k + c];
    }
    return points;
}

void assign_nearest_centroids(const std::vector<double>& X, std::size_t n, std::size_t m,
                              const std::vector<double>& centroid_points, std::size_t k,
                              bool use_kdtree, int* labels) {
    if (!use_kdtree) {
        for_each_sample_block(n, [&](std::size_t begin, std::size_t end) {
            scan_block(X.data(), n, m, centroid_points.data(), k, begin, end, labels);
        });
        return;
    }
    KdTree tree;
    tree.build(centroid_points.data(), k, m);
    for_each_sample_block(n, [&](std::size_t begin, std::size_t end) {
        std::vector<double> query(m);
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t f = 0; f < m; ++f) query[f] = X[f * n + i];
            labels[i] = tree.nearest(query.data());
        }
    });
}

std::vector<double> centroid_distances(const std::vector<double>& X, std::size_t n, std::size_t m,
                                       const std::vector<double>& centroid_points, std::size_t k) {
    std::vector<double> result(n * k, 0.0);
    for_each_sample_block(n, [&](std::size_t begin, std::size_t end) {
        double distance[kBlock];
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
