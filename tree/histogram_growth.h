#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Growth of scikit-learn's classification trees (its DepthFirstTreeBuilder and
// BestFirstTreeBuilder with the best or random dense splitter) for one or
// many trees at once, over features binned once for all of them.
//
// A feature with at most max_bins distinct values is binned by its values, so
// a histogram of a node holds exactly what scikit-learn's sorted scan sees. A
// feature with more values gets quantile bins; nodes with at most max_bins
// samples (every node, when the data has at most small_data_samples) are then
// searched on their sorted values, larger ones on the bins, and every
// threshold is the midpoint of the node's values on either side of the
// boundary, as scikit-learn places it. Features are
// drawn with scikit-learn's own generator (its rand_r replacement seeded with
// the splitter's seed) in its order, and ties go to the first candidate in
// that order, so on data whose features fit in max_bins the tree is
// scikit-learn's, node for node.

// Data of at most this many samples is searched exactly in every node.
constexpr std::size_t small_data_samples = 4096;

struct GrowthSettings {
    bool entropy = false;          // gini otherwise (entropy and log_loss are one criterion)
    bool random_splitter = false;  // scikit-learn's RandomSplitter
    long max_depth = -1;           // -1: unlimited
    long min_samples_split = 2;    // already at least 2 * min_samples_leaf
    long min_samples_leaf = 1;
    double min_weight_fraction_leaf = 0.0;
    long max_features = 1;     // resolved, 1 .. n_features
    long max_leaf_nodes = -1;  // -1: depth-first, otherwise best-first
    double min_impurity_decrease = 0.0;
    int max_bins = 255;
};

// The training data shared by every tree: X read in place through its
// element strides, labels as class codes per output.
template <class T>
struct GrowthData {
    const T* X = nullptr;
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::ptrdiff_t sample_stride = 0;   // elements between rows
    std::ptrdiff_t feature_stride = 0;  // elements between columns
    const std::int64_t* y = nullptr;    // n_samples x n_outputs, row-major
    std::vector<std::int64_t> n_classes;
};

// One tree as scikit-learn's Tree arrays, nodes in its numbering.
struct GrownTree {
    std::vector<std::int64_t> children_left, children_right, feature, n_node_samples;
    std::vector<double> threshold, impurity, weighted_n_node_samples;
    std::vector<std::uint8_t> missing_go_to_left;
    // n_nodes x n_outputs x max_n_classes weighted class fractions.
    std::vector<double> value;
    long max_depth = 0;
};

// The bootstrap of scikit-learn's forest, drawn by each tree as it starts:
// tree t weights every sample by how often NumPy's legacy
// RandomState(seeds[t]).randint(0, n_samples, n_draws) drew it.
struct BootstrapDraws {
    const std::uint32_t* seeds = nullptr;  // none: the weights as given
    std::size_t n_draws = 0;
};

// Grows one tree per seed. weights holds weight_rows rows of n_samples
// weights: one row shared by every tree, or one per tree; with bootstrap
// draws, one row that each tree multiplies by its draw counts. Trees are
// grown in parallel and each depends only on its seed and its weights.
// Throws std::invalid_argument for labels outside their class counts,
// weights that are negative or not finite, a tree without positive weight,
// and settings out of range.
template <class T>
std::vector<GrownTree> grow_trees(const GrowthData<T>& data, const double* weights,
                                  std::size_t weight_rows, const std::vector<std::uint64_t>& seeds,
                                  const GrowthSettings& settings,
                                  const BootstrapDraws& bootstrap = {});
