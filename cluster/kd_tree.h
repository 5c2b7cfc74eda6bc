#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

// A median-split k-d tree with one point per node, for nearest-point queries
// over a small set (the centroids of k-means). The tree keeps pointers into the
// caller's point array: points are point-major (point p at p * dim ...
// p * dim + dim - 1), and the array must outlive the tree unchanged.
struct KdNode {
    const double* point = nullptr;
    int index = -1;                 // the point's position in the caller's array
    int axis = 0;                   // splitting coordinate, depth mod dim
    std::unique_ptr<KdNode> left;   // points placed before the median on axis
    std::unique_ptr<KdNode> right;  // points placed after the median on axis
};

class KdTree {
public:
    // Replaces the content with a tree over count points of dim coordinates.
    // Throws std::length_error when count does not fit a 32-bit index.
    void build(const double* points, std::size_t count, std::size_t point_dim);

    // Nearest-point search below node for query (dim values). best_index and
    // best_distance (a squared distance) are in-out; start them at -1 and the
    // largest finite double. A point replaces the best only when strictly
    // closer, so among equally near points the first visited wins.
    void search(const KdNode* node, const double* query, int& best_index,
                double& best_distance) const;

    // The index of the point nearest to query, or -1 for an empty tree (or a
    // query with no comparable distance, such as one holding NaN).
    int nearest(const double* query) const;

    const KdNode* root_node() const { return root.get(); }
    std::size_t dimension() const { return dim; }

private:
    using IndexedPoint = std::pair<int, const double*>;
    std::unique_ptr<KdNode> build_subtree(IndexedPoint* first, IndexedPoint* last,
                                          std::size_t depth) const;

    std::unique_ptr<KdNode> root;
    std::size_t dim = 0;
};
