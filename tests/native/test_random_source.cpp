/*
 * Checks when random draws repeat, from RandomSource itself up to decision trees, random forests
 * and k-means. A model seeded through random_draws() before fit must give the same result on a new
 * instance, on a refit and under another thread limit, while unseeded models may differ between
 * fits. Results are compared exactly, node by node or centroid by centroid, so a changed order of
 * draws or additions shows up. Each seeded model test also tries a second seed, which proves that
 * the seed has an effect at all.
 */
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <tbb/global_control.h>

#include "cluster/kmeans.h"
#include "core/random_draws.h"
#include "tests/native/check.h"
#include "tree/decision_tree.h"
#include "tree/random_forest.h"

namespace {

// A feature-major n x m matrix of uniform noise and labels from its first
// two features, so that every feature subset changes the tree.
struct NoisyProblem {
    std::size_t n = 300;
    std::size_t m = 12;
    std::vector<double> X;
    std::vector<double> y;

    // The engine seed is fixed, so each instance holds the same data and differences between
    // fitted models come from the models' own draws.
    NoisyProblem() {
        std::mt19937 engine(2024);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        X.resize(n * m);
        for (double& value : X) value = uniform(engine);
        // X[i] and X[n + i] are features 0 and 1 of sample i; the other ten features are pure
        // noise.
        for (std::size_t i = 0; i < n; ++i) y.push_back(X[i] + X[n + i] > 0.0 ? 1.0 : 0.0);
    }
};

// Compares nodes by their position in the list, with exact thresholds and class distributions. Two
// trees with equal splits stored in a different order count as different.
bool same_nodes(const DecisionTreeClassification& a, const DecisionTreeClassification& b) {
    const std::vector<TreeNode>& left = a.get_nodes();
    const std::vector<TreeNode>& right = b.get_nodes();
    if (left.size() != right.size()) return false;
    for (std::size_t k = 0; k < left.size(); ++k) {
        if (left[k].feature_index != right[k].feature_index ||
            left[k].threshold != right[k].threshold || left[k].left != right[k].left ||
            left[k].class_distribution != right[k].class_distribution) {
            return false;
        }
    }
    return true;
}

// Trees are matched by position, so a forest that stored the same trees in another order would
// count as different.
bool same_forests(const RandomForestClassification& a, const RandomForestClassification& b) {
    if (a.get_trees().size() != b.get_trees().size()) return false;
    for (std::size_t t = 0; t < a.get_trees().size(); ++t) {
        if (!same_nodes(*a.get_trees()[t], *b.get_trees()[t])) return false;
    }
    return true;
}

// Builds a forest that is seeded but not yet fitted, which lets the caller set a thread limit
// around the fit.
std::unique_ptr<RandomForestClassification> seeded_forest(std::uint64_t seed) {
    auto forest = std::make_unique<RandomForestClassification>(12, 6, 1, 2, 0.0, 1 << 30, 32, Gini,
                                                               Standard, 3, 1, -1);
    forest->random_draws().seed(seed);
    return forest;
}

}  // namespace

NATIVE_TEST(random_source_streams_depend_on_seed_site_and_index) {
    RandomSource source;
    source.seed(7);
    RandomSource same;
    same.seed(7);
    // Each check compares the first number drawn. The two after this one change a single argument
    // at a time, so both must enter the stream.
    CHECK(source.engine(0, 3)() == same.engine(0, 3)());
    CHECK(source.engine(0, 3)() != source.engine(1, 3)());
    CHECK(source.engine(0, 3)() != source.engine(0, 4)());
    CHECK(source.derived(1).engine(0)() == same.derived(1).engine(0)());
    CHECK(source.derived(1).engine(0)() != source.derived(2).engine(0)());
    // Deriving from an unseeded source must not make it seeded, or a model's parts would repeat
    // draws nobody asked to repeat.
    CHECK(!RandomSource().derived(1).seeded());
}

NATIVE_TEST(seeded_tree_repeats_its_feature_subsets) {
    const NoisyProblem problem;
    DecisionTreeClassification first(8, 2, 32, Gini, Standard, 1, 1 << 30, 0.0, 3);
    DecisionTreeClassification second(8, 2, 32, Gini, Standard, 1, 1 << 30, 0.0, 3);
    first.random_draws().seed(11);
    second.random_draws().seed(11);
    first.fit(problem.X, problem.y, problem.n, problem.m);
    second.fit(problem.X, problem.y, problem.n, problem.m);
    CHECK(same_nodes(first, second));
    // A refit restarts the draws.
    DecisionTreeClassification refit(8, 2, 32, Gini, Standard, 1, 1 << 30, 0.0, 3);
    refit.random_draws().seed(11);
    // The first fit uses up draws; the second must still match a tree fitted once, so fit has to
    // begin its draws anew.
    refit.fit(problem.X, problem.y, problem.n, problem.m);
    refit.fit(problem.X, problem.y, problem.n, problem.m);
    CHECK(same_nodes(first, refit));
    DecisionTreeClassification other(8, 2, 32, Gini, Standard, 1, 1 << 30, 0.0, 3);
    other.random_draws().seed(12);
    other.fit(problem.X, problem.y, problem.n, problem.m);
    // Another seed must change the tree; otherwise the equalities above would also hold if the
    // seed were ignored.
    CHECK(!same_nodes(first, other));
}

NATIVE_TEST(unseeded_tree_still_draws_from_the_entropy_source) {
    const NoisyProblem problem;
    DecisionTreeClassification first(8, 2, 32, Gini, Standard, 1, 1 << 30, 0.0, 3);
    DecisionTreeClassification second(8, 2, 32, Gini, Standard, 1, 1 << 30, 0.0, 3);
    first.fit(problem.X, problem.y, problem.n, problem.m);
    second.fit(problem.X, problem.y, problem.n, problem.m);
    // Equal trees would need the same choice of features at each split that matters, which is very
    // unlikely with twelve features and 300 noisy samples.
    CHECK(!same_nodes(first, second));
}

NATIVE_TEST(seeded_forest_is_the_same_for_every_refit_and_thread_count) {
    const NoisyProblem problem;
    const auto reference = seeded_forest(5);
    {
        // The limit lasts as long as this object. The inner block ends it before the next forest
        // is fitted, which would otherwise run on one thread too.
        tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
        reference->fit(problem.X, problem.y, problem.n, problem.m);
    }
    const auto parallel = seeded_forest(5);
    parallel->fit(problem.X, problem.y, problem.n, problem.m);
    CHECK(same_forests(*reference, *parallel));
    // A refit under the default thread limit must match as well, so nothing may carry over from
    // the previous fit.
    parallel->fit(problem.X, problem.y, problem.n, problem.m);
    CHECK(same_forests(*reference, *parallel));
    // Trees differ from each other: each has its own derived draws.
    CHECK(!same_nodes(*reference->get_trees()[0], *reference->get_trees()[1]));
    const auto other = seeded_forest(6);
    other->fit(problem.X, problem.y, problem.n, problem.m);
    CHECK(!same_forests(*reference, *other));
}

NATIVE_TEST(unseeded_forest_keeps_drawing_from_its_engine) {
    // Today's behaviour: a fixed random_seed with every feature gives the same
    // bootstrap samples on a new forest, but a refit draws new ones.
    const NoisyProblem problem;
    RandomForestClassification first(6, 6, 1, 2, 0.0, 1 << 30, 32, Gini, Standard, 0, 1, 9);
    RandomForestClassification second(6, 6, 1, 2, 0.0, 1 << 30, 32, Gini, Standard, 0, 1, 9);
    first.fit(problem.X, problem.y, problem.n, problem.m);
    second.fit(problem.X, problem.y, problem.n, problem.m);
    CHECK(same_forests(first, second));
    second.fit(problem.X, problem.y, problem.n, problem.m);
    // The refit continues with the engine where the first fit left it, so its bootstrap samples
    // differ from those of a new forest.
    CHECK(!same_forests(first, second));
}

NATIVE_TEST(seeded_kmeans_gives_the_same_centroids_whatever_the_thread_count) {
    // Many more samples than one grain of the seeding total, so that the
    // total is added up by several tasks.
    std::mt19937 engine(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t n = 20000;
    const std::size_t m = 3;
    std::vector<double> X(n * m);
    for (double& value : X) value = normal(engine);
    KMeans reference(8, 5, 0.0);
    reference.random_draws().seed(21);
    {
        // Limits only the reference fit to one thread; the limit ends with the block.
        tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
        reference.fit(X, n, m);
    }
    KMeans parallel(8, 5, 0.0);
    parallel.random_draws().seed(21);
    parallel.fit(X, n, m);
    // Floating-point sums depend on grouping: (0.1 + 0.2) + 0.3 and 0.1 + (0.2 + 0.3) differ in
    // the last bit. Exact equality therefore requires partial sums to be split and joined the same
    // way for each thread count.
    CHECK(reference.get_centroids() == parallel.get_centroids());
    parallel.fit(X, n, m);
    CHECK(reference.get_centroids() == parallel.get_centroids());
    KMeans other(8, 5, 0.0);
    other.random_draws().seed(22);
    other.fit(X, n, m);
    // The vectors are compared in stored order, so the same centroids in another order would also
    // count as different.
    CHECK(reference.get_centroids() != other.get_centroids());
}
