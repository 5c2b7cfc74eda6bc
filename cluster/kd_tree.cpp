#include "cluster/kd_tree.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/squared_distance.h"

namespace {

// Less-than on one coordinate, made a strict weak ordering even when a point
// holds NaN (NaN sorts after every number): selection with a comparator that
// is not one may run outside the range.
struct CoordinateLess {
    std::size_t axis;
    bool operator()(const std::pair<int, const double*>& a,
                    const std::pair<int, const double*>& b) const {
        const double x = a.second[axis];
        const double y = b.second[axis];
        return x < y || (!std::isnan(x) && std::isnan(y));
    }
};

}  // namespace

void KdTree::build(const double* points, std::size_t count, std::size_t point_dim) {
    if (count > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("KdTree: too many points for 32-bit indices");
    }
    root.reset();
    dim = point_dim;
    std::vector<IndexedPoint> pairs(count);
    for (std::size_t p = 0; p < count; ++p) {
        pairs[p] = {static_cast<int>(p), points + p * dim};
    }
    root = build_subtree(pairs.data(), pairs.data() + count, 0);
}

std::unique_ptr<KdNode> KdTree::build_subtree(IndexedPoint* first, IndexedPoint* last,
                                              std::size_t depth) const {
    if (first == last) return nullptr;
    const std::size_t length = static_cast<std::size_t>(last - first);
    IndexedPoint* middle = first + length / 2;
    auto node = std::make_unique<KdNode>();
    // With no coordinates there is nothing to split on: every point is as
    // near as any other, and the median position simply stays where it is.
    const std::size_t axis = dim == 0 ? 0 : depth % dim;
    if (dim != 0) std::nth_element(first, middle, last, CoordinateLess{axis});
    node->point = middle->second;
    node->index = middle->first;
    node->axis = static_cast<int>(axis);
    node->left = build_subtree(first, middle, depth + 1);
    node->right = build_subtree(middle + 1, last, depth + 1);
    return node;
}

void KdTree::search(const KdNode* node, const double* query, int& best_index,
                    double& best_distance) const {
    if (node == nullptr) return;
    const double distance = squared_distance(node->point, query, dim);
    if (distance < best_distance) {
        best_distance = distance;
        best_index = node->index;
    }
    // Without coordinates every point lies at distance 0, and no later point
    // can be strictly closer than the first one visited.
    if (dim == 0) return;
    const std::size_t axis = static_cast<std::size_t>(node->axis);
    const double split = node->point[axis];
    const bool near_is_right = split <= query[axis];
    const KdNode* near_side = near_is_right ? node->right.get() : node->left.get();
    const KdNode* far_side = near_is_right ? node->left.get() : node->right.get();
    search(near_side, query, best_index, best_distance);
    // The far side can only hold a closer point when the splitting plane is
    // closer than the best point found so far.
    const double plane = query[axis] - split;
    if (plane * plane < best_distance) search(far_side, query, best_index, best_distance);
}

int KdTree::nearest(const double* query) const {
    int best_index = -1;
    double best_distance = std::numeric_limits<double>::max();
    search(root.get(), query, best_index, best_distance);
    return best_index;
}
