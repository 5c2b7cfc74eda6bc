/*
 * Builds trees over row-major points and checks both their structure and the answers of their
 * searches. Structure is checked by walking the nodes and comparing coordinates with each
 * ancestor's split, answers by comparing distances with a linear scan over the points. Searches
 * run either through nearest, which returns just an index, or through search, which updates an
 * index and a distance supplied by the caller. The remaining tests pin down tie order, empty
 * input, zero dimensions and NaN coordinates.
 */
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "cluster/kd_tree.h"
#include "core/squared_distance.h"
#include "tests/native/check.h"

namespace {

const double kLargest = std::numeric_limits<double>::max();

double brute_force_minimum(const std::vector<double>& points, std::size_t count, std::size_t dim,
                           const double* query) {
    double best = kLargest;
    for (std::size_t p = 0; p < count; ++p) {
        // Calls the same distance function with the same argument order as the check on the tree's
        // answer, so the two results can be compared with == and no tolerance.
        const double d = squared_distance(points.data() + p * dim, query, dim);
        if (d < best) best = d;
    }
    return best;
}

// Every node's point lies on the correct side of each ancestor's split.
bool ordered(const KdNode* node, std::size_t& visited) {
    if (node == nullptr) return true;
    // The count accumulates over the recursion, so the caller must start it at zero. It equals the
    // tree size only when the result is true, because a failed check cuts the recursion short.
    ++visited;
    const int axis = node->axis;
    const double split = node->point[axis];
    std::vector<const KdNode*> stack;
    bool ok = true;
    // Compares a whole subtree with this one split, not just the direct child: a grandchild can be
    // right for its parent and still be on the wrong side here. The recursion below repeats this
    // for every deeper split.
    auto check_side = [&](const KdNode* side, bool left) {
        stack.assign(1, side);
        while (!stack.empty()) {
            const KdNode* current = stack.back();
            stack.pop_back();
            if (current == nullptr) continue;
            const double value = current->point[axis];
            // Equality is allowed on both sides because points sharing the split coordinate may
            // land on either. A NaN fails both comparisons, so this check suits only trees without
            // NaN.
            ok = ok && (left ? value <= split : value >= split);
            stack.push_back(current->left.get());
            stack.push_back(current->right.get());
        }
    };
    check_side(node->left.get(), true);
    check_side(node->right.get(), false);
    return ok && ordered(node->left.get(), visited) && ordered(node->right.get(), visited);
}

std::size_t count_nodes(const KdNode* node) {
    return node == nullptr ? 0 : 1 + count_nodes(node->left.get()) + count_nodes(node->right.get());
}

}  // namespace

NATIVE_TEST(kd_tree_empty_and_single_point) {
    KdTree empty;
    empty.build(nullptr, 0, 3);
    CHECK(empty.root_node() == nullptr);
    const double query[3] = {1.0, 2.0, 3.0};
    int best_index = -1;
    double best_distance = kLargest;
    // The index and distance are in-out values: with no node to visit they must keep what the
    // caller put in, which makes -1 the mark for nothing found.
    empty.search(empty.root_node(), query, best_index, best_distance);
    CHECK(best_index == -1);
    CHECK(best_distance == kLargest);

    const std::vector<double> point = {5.0, -1.0, 0.5};
    KdTree single;
    single.build(point.data(), 1, 3);
    CHECK(single.root_node() != nullptr && single.root_node()->index == 0);
    CHECK(single.nearest(query) == 0);
    CHECK(single.nearest(point.data()) == 0);
}

NATIVE_TEST(kd_tree_median_split_and_axis_cycling) {
    // Seven points on a line in x: the root is the median (x = 3, index 4),
    // its children split on y at depth 1.
    const std::vector<double> points = {6, 0, 1, 1, 5, 2, 0, 3, 3, 4, 2, 5, 4, 6};
    KdTree tree;
    tree.build(points.data(), 7, 2);
    const KdNode* root = tree.root_node();
    // The index is the point's row in the input, not its rank: sorted by x the rows are 3, 1, 5,
    // 4, 6, 2, 0, and row 4 is in the middle.
    CHECK(root->index == 4 && root->axis == 0);
    CHECK(root->left->axis == 1 && root->right->axis == 1);
    // Two dimensions give axes 0, 1 and then 0 again at depth 2.
    CHECK(root->left->left->axis == 0);
    std::size_t visited = 0;
    CHECK(ordered(root, visited));
    CHECK(visited == 7);
}

NATIVE_TEST(kd_tree_query_on_splitting_coordinate_goes_right_first) {
    // Root (index 1) splits x at 2. The query lies on x = 2, equally far from
    // (1, 0) on the left and (3, 0) on the right: the right side is searched
    // first and keeps the tie.
    const std::vector<double> points = {1, 0, 2, 10, 3, 0};
    KdTree tree;
    tree.build(points.data(), 3, 2);
    CHECK(tree.root_node()->index == 1);
    CHECK(tree.root_node()->right->index == 2);
    const double query[2] = {2.0, 0.0};
    int best_index = -1;
    double best_distance = kLargest;
    tree.search(tree.root_node(), query, best_index, best_distance);
    // The squared distances are 100 to the root and 1 to both children. Index 2 survives only if a
    // later equal distance does not replace the one already held.
    CHECK(best_index == 2);
    CHECK(best_distance == 1.0);
}

NATIVE_TEST(kd_tree_point_itself_is_found_at_distance_zero) {
    std::mt19937 engine(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> points(40 * 4);
    for (double& value : points) value = normal(engine);
    KdTree tree;
    tree.build(points.data(), 40, 4);
    for (std::size_t p = 0; p < 40; ++p) {
        // Reset for each query, since a distance left from the previous one would act as a bound
        // that no new point could beat.
        int best_index = -1;
        double best_distance = kLargest;
        tree.search(tree.root_node(), points.data() + p * 4, best_index, best_distance);
        // An exact index can be expected because the normal draws are distinct; a duplicate point
        // would also be at distance zero and could win instead.
        CHECK(best_index == static_cast<int>(p));
        CHECK(best_distance == 0.0);
    }
}

NATIVE_TEST(kd_tree_matches_brute_force_at_every_scale) {
    std::mt19937 engine(11);
    // The extremes keep squares within double range: 1e150 squared is 1e300, and eight grid
    // differences of at most 6 sum to 2.88e302, still below kLargest.
    const double scales[] = {1e-150, 1e-6, 1.0, 1e6, 1e150};
    const std::size_t counts[] = {2, 5, 16, 33, 200};
    const std::size_t dims[] = {1, 2, 3, 8};
    for (double scale : scales) {
        std::normal_distribution<double> normal(0.0, scale);
        // Integer grids give many exact ties and points on splitting planes.
        std::uniform_int_distribution<int> grid(-3, 3);
        for (std::size_t count : counts) {
            for (std::size_t dim : dims) {
                for (int tied = 0; tied < 2; ++tied) {
                    std::vector<double> points(count * dim);
                    for (double& value : points) {
                        // The grid has seven values per axis, so 200 points in one dimension must
                        // contain duplicates.
                        value = tied ? scale * grid(engine) : normal(engine);
                    }
                    KdTree tree;
                    tree.build(points.data(), count, dim);
                    std::size_t visited = 0;
                    CHECK(ordered(tree.root_node(), visited));
                    CHECK(visited == count);
                    std::vector<double> query(dim);
                    for (int q = 0; q < 50; ++q) {
                        for (double& value : query) {
                            value = tied ? scale * grid(engine) : normal(engine);
                        }
                        const int index = tree.nearest(query.data());
                        CHECK(index >= 0 && index < static_cast<int>(count));
                        const double found =
                            squared_distance(points.data() + index * dim, query.data(), dim);
                        // Compares distances and not indices, because with ties several points are
                        // equally correct answers.
                        CHECK(found == brute_force_minimum(points, count, dim, query.data()));
                    }
                }
            }
        }
    }
}

NATIVE_TEST(kd_tree_without_coordinates_returns_the_root) {
    const double dummy = 0.0;
    KdTree tree;
    tree.build(&dummy, 5, 0);
    CHECK(tree.root_node() != nullptr);
    // With zero coordinates every distance is an empty sum, so all five points tie at 0 and the
    // root keeps the tie.
    const int index = tree.nearest(&dummy);
    CHECK(index == tree.root_node()->index);
    CHECK(index >= 0 && index < 5);
}

NATIVE_TEST(kd_tree_survives_nan_coordinates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> points = {0, 0, nan, 1, 2, nan, 3, 3, 4, 4, nan, nan};
    KdTree tree;
    tree.build(points.data(), 6, 2);
    // Only the node count is checked, since the ordering check would fail on any NaN coordinate.
    // No point may be lost although NaN has no place in a sort order.
    CHECK(count_nodes(tree.root_node()) == 6);
    const double query[2] = {3.1, 2.9};
    // Point 3 is at squared distance 0.02 and the next finite one, (4, 4), at 2.02.
    CHECK(tree.nearest(query) == 3);
    const double nan_query[2] = {nan, 0.0};
    // Every distance to this query is NaN, which never compares less than the current best, so no
    // index is ever recorded.
    CHECK(tree.nearest(nan_query) == -1);
}
