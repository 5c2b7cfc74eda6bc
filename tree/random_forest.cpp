#include "tree/random_forest.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <tbb/parallel_for.h>

#include "core/interruption.h"
#include "tree/class_labels.h"
#include "tree/majority_vote.h"

namespace {

constexpr const char* not_fitted_message =
    "RandomForestClassification is not fitted: call fit first";

// The draw site of a seeded forest's bootstrap samples (see RandomSource).
constexpr std::uint32_t bootstrap_draws = 0;

// Samples are predicted in blocks, every tree in turn, so no n-sized list
// per tree is kept. A block is first copied sample-major: a descent then
// reads one or two cache lines of its sample instead of one line per tested
// feature. Blocks hold about this many values.
constexpr std::size_t block_values = 1 << 16;

struct SampleBlocks {
    std::size_t size;
    std::size_t count;
};

SampleBlocks sample_blocks(std::size_t n, std::size_t m) {
    const std::size_t size = std::max<std::size_t>(16, block_values / std::max<std::size_t>(m, 1));
    return {size, (n + size - 1) / size};
}

// Rows begin .. end - 1 of the feature-major X (n rows, m columns), sample-major.
void copy_rows(const std::vector<double>& X, std::size_t n, std::size_t m, std::size_t begin,
               std::size_t end, std::vector<double>& rows) {
    rows.resize((end - begin) * m);
    for (std::size_t j = 0; j < m; ++j) {
        const double* column = X.data() + j * n;
        for (std::size_t i = begin; i < end; ++i) rows[(i - begin) * m + j] = column[i];
    }
}

// The rows of one bootstrap sample, replayed from the engine state the draws
// started from. The rows are returned in increasing order: a tree depends
// only on which rows it gets how often, and ordered rows read X sequentially.
std::vector<int> bootstrap_rows(std::mt19937 engine, std::size_t n) {
    std::vector<int> rows(n);
    if (n == 0) return rows;
    std::vector<int> draws_per_row(n, 0);
    std::uniform_int_distribution<int> draw(0, static_cast<int>(n) - 1);
    for (std::size_t j = 0; j < n; ++j) ++draws_per_row[static_cast<std::size_t>(draw(engine))];
    std::size_t position = 0;
    for (std::size_t row = 0; row < n; ++row) {
        std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>(position), draws_per_row[row],
                    static_cast<int>(row));
        position += static_cast<std::size_t>(draws_per_row[row]);
    }
    return rows;
}

}  // namespace

RandomForestClassification::RandomForestClassification(
    int n_trees, int max_depth, int min_samples_leaf, int min_samples_split,
    double min_impurity_decrease, int max_leaf_nodes, int max_bins, Criterion tree_mode,
    SplitAlgorithm tree_split_mode, int max_features, int n_jobs, int random_seed)
    : n_trees(n_trees),
      max_depth(max_depth),
      min_samples_leaf(min_samples_leaf),
      min_samples_split(min_samples_split),
      min_impurity_decrease(min_impurity_decrease),
      max_leaf_nodes(max_leaf_nodes),
      max_bins(max_bins),
      max_features(max_features),
      tree_mode(tree_mode),
      tree_split_mode(tree_split_mode),
      n_jobs(n_jobs),
      random_seed(random_seed) {
    if (random_seed == -1) {
        std::random_device device("default");
        rng.seed(device());
    } else {
        rng.seed(static_cast<std::uint32_t>(random_seed));
    }
}

RandomForestClassification::~RandomForestClassification() {
    delete_trees();
}

void RandomForestClassification::delete_trees() {
    for (DecisionTreeClassification* tree : trees) delete tree;
    trees.clear();
}

void RandomForestClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                                     std::size_t n, std::size_t m) {
    // Rejected input leaves the current forest as it was.
    check_tree_fit_input(X, y, n, m, max_bins);
    const std::vector<int> classes = class_indices(y, n);
    const int labels_class_count = ::class_count(classes);

    fitted = false;
    n_features = static_cast<std::int32_t>(m);
    delete_trees();
    // The count is taken as unsigned, as resizing the tree list would.
    if (n_trees < 0) throw std::length_error("vector::_M_default_append");
    trees.assign(static_cast<std::size_t>(n_trees), nullptr);
    initialized = true;
    class_count = labels_class_count;

    // Every draw is made here, on the calling thread, in tree order, so a
    // fixed seed gives the same samples whatever the scheduling. Only the
    // engine state at the start of each tree's draws is kept; the task
    // replays them, so no n_trees x n index table is held.
    // A seeded forest restarts its bootstrap engine at every fit, so refits
    // repeat themselves; an unseeded one keeps drawing from its engine.
    if (random_source.seeded()) rng = random_source.engine(bootstrap_draws);
    std::vector<std::mt19937> draw_starts;
    draw_starts.reserve(static_cast<std::size_t>(n_trees));
    if (n > 0) {
        std::uniform_int_distribution<int> draw(0, static_cast<int>(n) - 1);
        for (int t = 0; t < n_trees; ++t) {
            draw_starts.push_back(rng);
            for (std::size_t j = 0; j < n; ++j) draw(rng);
        }
    } else {
        draw_starts.assign(static_cast<std::size_t>(n_trees), rng);
    }

    // A tree reads its bootstrap rows straight from X: growing on row indices
    // gives the same tree as growing on a copy of those rows.
    run_parallel_steps(static_cast<std::size_t>(n_trees), [&](std::size_t t) {
        auto* tree = new DecisionTreeClassification(
            max_depth, min_samples_split, max_bins, tree_mode, tree_split_mode, min_samples_leaf,
            max_leaf_nodes, min_impurity_decrease, max_features);
        trees[t] = tree;
        // Each tree's draws depend on its index alone, not on which thread
        // grows it or when.
        tree->random_draws() = random_source.derived(static_cast<std::uint64_t>(t));
        tree->growth_rules() = rules;
        tree->fit_samples(X, n, m, classes, bootstrap_rows(draw_starts[t], n));
    });
    fitted = true;
}

void RandomForestClassification::check_predict_input(const std::vector<double>& X, std::size_t n,
                                                     std::size_t m, const char* operation) const {
    if (n_trees < 0) {
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    if (!fitted) throw std::runtime_error(not_fitted_message);
    if (m != 0 && n > std::numeric_limits<std::size_t>::max() / m) {
        throw std::invalid_argument(std::string(operation) + ": n * m is too large");
    }
    if (X.size() < n * m) {
        throw std::invalid_argument(std::string(operation) + ": X must hold n * m values");
    }
    if (m < static_cast<std::size_t>(n_features)) {
        throw std::invalid_argument(std::string(operation) + ": X has " + std::to_string(m) +
                                    " features, but the model was fitted with " +
                                    std::to_string(n_features));
    }
}

std::vector<double> RandomForestClassification::predict(const std::vector<double>& X, std::size_t n,
                                                        std::size_t m) {
    check_predict_input(X, n, m, "predict");
    std::vector<double> predictions(n, 0.0);
    const std::size_t tree_count = trees.size();
    if (tree_count == 0) return predictions;
    const SampleBlocks blocks = sample_blocks(n, m);
    tbb::parallel_for(std::size_t{0}, blocks.count, [&](std::size_t block) {
        check_interruption();
        const std::size_t begin = block * blocks.size;
        const std::size_t end = std::min(n, begin + blocks.size);
        std::vector<double> rows;
        copy_rows(X, n, m, begin, end, rows);
        // votes[(i - begin) * tree_count + t]: tree t's class for sample i.
        std::vector<int> votes((end - begin) * tree_count);
        std::vector<const TreeNode*> leaves(end - begin);
        for (std::size_t t = 0; t < tree_count; ++t) {
            trees[t]->descend_rows(rows.data(), m, end - begin, leaves.data());
            for (std::size_t i = begin; i < end; ++i) {
                votes[(i - begin) * tree_count + t] = leaves[i - begin]->predicted_class;
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            predictions[i] = static_cast<double>(majority_vote(
                votes.data() + (i - begin) * tree_count, static_cast<int>(tree_count)));
        }
    });
    return predictions;
}

std::vector<double> RandomForestClassification::predict_proba(const std::vector<double>& X,
                                                              std::size_t n, std::size_t m) {
    check_predict_input(X, n, m, "predict_proba");
    if (X.size() != n * m) {
        throw std::invalid_argument("predict_proba: X has " + std::to_string(X.size()) +
                                    " values, expected n * m = " + std::to_string(n * m));
    }
    const std::size_t tree_count = trees.size();
    const std::size_t K = tree_count == 0 ? 1 : static_cast<std::size_t>(class_count);
    std::vector<double> probabilities(n * K, 0.0);
    // With no trees this is 1 / 0, as the average of nothing.
    const double inverse_count = 1.0 / static_cast<double>(n_trees);
    const SampleBlocks blocks = sample_blocks(n, m);
    tbb::parallel_for(std::size_t{0}, blocks.count, [&](std::size_t block) {
        check_interruption();
        const std::size_t begin = block * blocks.size;
        const std::size_t end = std::min(n, begin + blocks.size);
        std::vector<double> rows;
        copy_rows(X, n, m, begin, end, rows);
        // Each position sums the trees in tree order; a tree that saw fewer
        // classes adds nothing for the classes it lacks.
        std::vector<const TreeNode*> leaves(end - begin);
        for (std::size_t t = 0; t < tree_count; ++t) {
            trees[t]->descend_rows(rows.data(), m, end - begin, leaves.data());
            for (std::size_t i = begin; i < end; ++i) {
                const std::vector<double>& distribution = leaves[i - begin]->class_distribution;
                double* row = probabilities.data() + i * K;
                const std::size_t classes = std::min(K, distribution.size());
                for (std::size_t c = 0; c < classes; ++c) row[c] += distribution[c];
            }
        }
        for (std::size_t k = begin * K; k < end * K; ++k) probabilities[k] *= inverse_count;
    });
    return probabilities;
}

std::vector<double> RandomForestClassification::feature_importances() const {
    if (!fitted) throw std::runtime_error(not_fitted_message);
    std::vector<double> importances(static_cast<std::size_t>(n_features), 0.0);
    for (const DecisionTreeClassification* tree : trees) {
        const std::vector<double> tree_importances = tree->feature_importances();
        for (std::size_t f = 0; f < importances.size(); ++f) importances[f] += tree_importances[f];
    }
    const double inverse_count = 1.0 / static_cast<double>(trees.size());
    for (double& importance : importances) importance *= inverse_count;
    return importances;
}
