/*
 * Exposes block-wise computations to Python so that data split into blocks can be fitted by
 * reduction: a block gives a tuple of statistics, tuples are merged two at a time, and the merged
 * tuple stands for all the samples behind it. Normal equations, triangular factors, scatter
 * matrices and cluster sums follow this pattern, the first three with a final solve or
 * decomposition. Prediction, projection, assignment, distances and seeding work directly on one
 * block. The read_ and write_ helpers convert between tuples and C++ structs, so the slot order
 * must agree within each pair.
 */
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include "cluster/block_assignment.h"
#include "cluster/kmeans_plusplus.h"
#include "cluster/scatter_statistics.h"
#include "core/gram_statistics.h"
#include "core/triangular_factor.h"
#include "extension/block_arrays.h"
#include "extension/registrations.h"
#include "linear/block_prediction.h"

// The per-partition statistics of the distributed estimators, their merges
// and the solves on the merged result. Every function reads its block in
// place and runs without the interpreter lock, so Dask's threads overlap.
// Statistics cross into Python as tuples of arrays and numbers, which Dask
// moves between workers as ordinary task results.

namespace {

// p is taken from the length of the moments, and the Gram matrix is checked against it by total
// size: 4 moments need 16 values.
NormalEquations read_normal_equations(const py::tuple& statistics) {
    NormalEquations equations;
    equations.gram = to_vector(statistics[0].cast<DoubleArray>());
    equations.moments = to_vector(statistics[1].cast<DoubleArray>());
    equations.p = static_cast<int>(equations.moments.size());
    if (equations.gram.size() != equations.moments.size() * equations.moments.size()) {
        throw std::invalid_argument("normal equations: the Gram matrix must be p x p");
    }
    return equations;
}

py::tuple write_normal_equations(const NormalEquations& equations) {
    const std::size_t p = static_cast<std::size_t>(equations.p);
    return py::make_tuple(matrix_array(equations.gram, p, p), vector_array(equations.moments));
}

// The projected targets in slot 1 fix p, and R in slot 0 must then hold p * p values.
TriangularFactor read_triangular_factor(const py::tuple& statistics) {
    TriangularFactor factor;
    factor.projected_targets = to_vector(statistics[1].cast<DoubleArray>());
    factor.p = static_cast<int>(factor.projected_targets.size());
    const std::vector<double> rows = to_vector(statistics[0].cast<DoubleArray>());
    const std::size_t p = factor.projected_targets.size();
    if (rows.size() != p * p) throw std::invalid_argument("triangular factor: R must be p x p");
    // Python holds R row-major, the solver column-major.
    factor.upper.resize(p * p);
    // With p = 2, rows [a, b, 0, d] become upper [a, 0, b, d]: entry (0, 1) moves from index 1 to
    // index 0 + 1 * 2 = 2.
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) factor.upper[i + j * p] = rows[i * p + j];
    }
    return factor;
}

py::tuple write_triangular_factor(const TriangularFactor& factor) {
    const std::size_t p = static_cast<std::size_t>(factor.p);
    std::vector<double> rows(p * p);
    // The inverse of the reordering in read_triangular_factor; both must change together, or a
    // factor passed through Python would come back transposed.
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) rows[i * p + j] = factor.upper[i + j * p];
    }
    return py::make_tuple(matrix_array(rows, p, p), vector_array(factor.projected_targets));
}

// The count is carried as a double, the mean gives m, and the matrix must have m * m values: a
// mean of length 3 needs 9.
ScatterStatistics read_scatter(const py::tuple& statistics) {
    ScatterStatistics scatter;
    scatter.count = statistics[0].cast<double>();
    scatter.mean = to_vector(statistics[1].cast<DoubleArray>());
    scatter.scatter = to_vector(statistics[2].cast<DoubleArray>());
    if (scatter.scatter.size() != scatter.mean.size() * scatter.mean.size()) {
        throw std::invalid_argument("scatter statistics: the scatter matrix must be m x m");
    }
    return scatter;
}

py::tuple write_scatter(const ScatterStatistics& scatter) {
    const std::size_t m = scatter.mean.size();
    return py::make_tuple(scatter.count, vector_array(scatter.mean),
                          matrix_array(scatter.scatter, m, m));
}

// The sums are flattened here, so their k x m shape has to be recovered from the number of counts
// when they are written back.
ClusterSums read_cluster_sums(const py::tuple& statistics) {
    ClusterSums sums;
    const DoubleArray sums_array = statistics[0].cast<DoubleArray>();
    sums.sums = to_vector(sums_array);
    sums.counts = to_vector(statistics[1].cast<DoubleArray>());
    sums.inertia = statistics[2].cast<double>();
    return sums;
}

py::tuple write_cluster_sums(const ClusterSums& sums) {
    const std::size_t k = sums.counts.size();
    // 12 sums with 3 counts give m = 4; without clusters the division is skipped and a 0 x 0 array
    // is written.
    const std::size_t m = k == 0 ? 0 : sums.sums.size() / k;
    return py::make_tuple(matrix_array(sums.sums, k, m), vector_array(sums.counts), sums.inertia);
}

// Point-major centroids as a k x m array of as many features as X has.
std::vector<double> read_centroids(const DoubleArray& centroids, const MatrixView& X,
                                   std::size_t& k) {
    // Checked against X before flattening, because the flat vector returned no longer shows its
    // column count; k goes back through the reference.
    if (centroids.ndim() != 2 || static_cast<std::size_t>(centroids.shape(1)) != X.columns) {
        throw std::invalid_argument(
            "centroids must be a (k, n_features) array with the features of X");
    }
    k = static_cast<std::size_t>(centroids.shape(0));
    return to_vector(centroids);
}

}  // namespace

void register_partition_statistics(py::module_& module) {
    module.def(
        "normal_equations",
        [](DoubleArray X, DoubleArray y) {
            const BlockArray block = read_block(X);
            const std::vector<double> targets = to_vector(y);
            // The native call gets only a pointer to the targets, so their count has to match the
            // rows before it.
            if (targets.size() != block.view.rows) {
                throw std::invalid_argument("y must hold one value per row of X");
            }
            NormalEquations equations;
            {
                // The lock is given up just for the numeric work and is back when this block ends,
                // before the result tuple is built from Python objects.
                py::gil_scoped_release unlocked;
                equations = block_normal_equations(block.view, targets.data());
            }
            return write_normal_equations(equations);
        },
        py::arg("X"), py::arg("y"),
        "(AᵀA, Aᵀy) of the block's design matrix A = [X | 1], bias last");
    module.def(
        "merge_normal_equations",
        [](const py::tuple& first, const py::tuple& second) {
            // total is a C++ copy of first, so adding second into it leaves both Python tuples
            // unchanged.
            NormalEquations total = read_normal_equations(first);
            add_normal_equations(total, read_normal_equations(second));
            return write_normal_equations(total);
        },
        py::arg("first"), py::arg("second"));
    module.def(
        "solve_normal_equations",
        [](const py::tuple& statistics, double penalty, int penalized) {
            NormalEquations equations = read_normal_equations(statistics);
            // p counts the bias, which stands last: with 3 features p is 4, and penalized = 3
            // leaves the bias unpenalised while 4 includes it.
            if (penalized < 0 || penalized > equations.p) {
                throw std::invalid_argument("penalized must lie between 0 and p");
            }
            std::vector<double> beta;
            {
                py::gil_scoped_release unlocked;
                // Moving hands over the p x p matrix without another copy; equations.p has to be
                // read before this point.
                beta = solve_normal_equations(std::move(equations), penalty, penalized);
            }
            return vector_array(beta);
        },
        py::arg("statistics"), py::arg("penalty"), py::arg("penalized"),
        "Coefficients (bias last) of (G + penalty * D) beta = b, D the identity on the first "
        "penalized coefficients");
    module.def(
        "triangular_factor",
        [](DoubleArray X, DoubleArray y, bool with_bias) {
            const BlockArray block = read_block(X);
            const std::vector<double> targets = to_vector(y);
            if (targets.size() != block.view.rows) {
                throw std::invalid_argument("y must hold one value per row of X");
            }
            TriangularFactor factor;
            {
                py::gil_scoped_release unlocked;
                // Without the bias p equals the feature count, with it one more, so only factors
                // built with the same flag belong in one merge.
                factor = block_triangular_factor(block.view, targets.data(), with_bias);
            }
            return write_triangular_factor(factor);
        },
        py::arg("X"), py::arg("y"), py::arg("with_bias"),
        "(R, first p entries of Qᵀy) of the QR factorisation of the block's design matrix "
        "([X | 1] with the bias, else X)");
    module.def(
        "merge_triangular_factors",
        [](const py::tuple& first, const py::tuple& second) {
            const TriangularFactor a = read_triangular_factor(first);
            const TriangularFactor b = read_triangular_factor(second);
            TriangularFactor merged;
            {
                py::gil_scoped_release unlocked;
                merged = merge_triangular_factors(a, b);
            }
            return write_triangular_factor(merged);
        },
        py::arg("first"), py::arg("second"));
    module.def(
        "solve_triangular_factor",
        [](const py::tuple& statistics, const std::string& method) {
            const TriangularFactor factor = read_triangular_factor(statistics);
            if (method != "qr" && method != "svd") {
                throw std::invalid_argument("method must be 'qr' or 'svd'");
            }
            std::vector<double> beta;
            {
                py::gil_scoped_release unlocked;
                // Back substitution divides by the diagonal of R and so needs it free of zeros;
                // with linearly dependent columns the minimum-norm solve is the one that still has
                // a defined answer.
                beta = method == "qr" ? solve_by_triangular_factor(factor)
                                      : solve_by_singular_values(factor);
            }
            return vector_array(beta);
        },
        py::arg("statistics"), py::arg("method"),
        "Least-squares coefficients from a merged triangular factor, by back substitution "
        "('qr') or the minimum-norm SVD solve ('svd')");
    module.def(
        "predict_linear",
        [](DoubleArray X, DoubleArray coef, double intercept) {
            const BlockArray block = read_block(X);
            const std::vector<double> weights = to_vector(coef);
            std::vector<double> out;
            {
                py::gil_scoped_release unlocked;
                // The intercept is a separate argument, whereas solve_normal_equations returns the
                // bias as the last coefficient, so a caller has to split it off first.
                out = predict_block(block.view, weights, intercept);
            }
            return vector_array(out);
        },
        py::arg("X"), py::arg("coef"), py::arg("intercept"));

    module.def(
        "scatter_statistics",
        [](DoubleArray X) {
            const BlockArray block = read_block(X);
            ScatterStatistics statistics;
            {
                py::gil_scoped_release unlocked;
                statistics = block_scatter(block.view);
            }
            return write_scatter(statistics);
        },
        py::arg("X"), "(count, mean, centred scatter matrix) of the block's samples");
    module.def(
        "merge_scatter",
        [](const py::tuple& first, const py::tuple& second) {
            // The count is part of the tuple because the means of two blocks combine by weight:
            // counts 10 and 30 with means 1 and 5 give (10 + 150) / 40 = 4.
            return write_scatter(merge_scatter(read_scatter(first), read_scatter(second)));
        },
        py::arg("first"), py::arg("second"));
    module.def(
        "principal_axes",
        [](const py::tuple& statistics, int n_components) {
            const ScatterStatistics scatter = read_scatter(statistics);
            PrincipalAxes axes;
            {
                py::gil_scoped_release unlocked;
                axes = principal_axes(scatter, n_components);
            }
            // The component rows follow the ascending order of the eigenvalues, so the last row
            // belongs to the largest one; the feature count comes from the mean's length.
            return py::make_tuple(
                vector_array(axes.eigenvalues),
                matrix_array(axes.components, static_cast<std::size_t>(n_components),
                             scatter.mean.size()));
        },
        py::arg("statistics"), py::arg("n_components"),
        "(all eigenvalues ascending, the n_components leading eigenvectors as rows, ascending) "
        "of the sample covariance");
    module.def(
        "project",
        [](DoubleArray X, DoubleArray mean, DoubleArray components) {
            const BlockArray block = read_block(X);
            if (components.ndim() != 2) {
                throw std::invalid_argument("components must be a 2-dimensional array");
            }
            // The component count is read from the shape because flattening loses it: 2 components
            // over 5 features arrive as 10 values.
            const std::size_t d = static_cast<std::size_t>(components.shape(0));
            const std::vector<double> centre = to_vector(mean);
            const std::vector<double> axes = to_vector(components);
            std::vector<double> scores;
            {
                py::gil_scoped_release unlocked;
                scores = project_samples(block.view, centre, axes, d);
            }
            return matrix_array(scores, block.view.rows, d);
        },
        py::arg("X"), py::arg("mean"), py::arg("components"));

    module.def(
        "cluster_sums",
        [](DoubleArray X, DoubleArray centroids) {
            const BlockArray block = read_block(X);
            // Filled in by read_centroids, so k may be used only after that call.
            std::size_t k = 0;
            const std::vector<double> points = read_centroids(centroids, block.view, k);
            ClusterSums sums;
            {
                py::gil_scoped_release unlocked;
                sums = block_cluster_sums(block.view, points, k);
            }
            // Sums and counts are returned instead of means because they can be added across
            // blocks; means can be formed once the merge is complete.
            return write_cluster_sums(sums);
        },
        py::arg("X"), py::arg("centroids"),
        "(per-cluster sums, counts, inertia) of the block under nearest-centroid assignment");
    module.def(
        "merge_cluster_sums",
        [](const py::tuple& first, const py::tuple& second) {
            // Both tuples must stem from the same centroids, or sums of unrelated clusters would
            // be added.
            ClusterSums total = read_cluster_sums(first);
            add_cluster_sums(total, read_cluster_sums(second));
            return write_cluster_sums(total);
        },
        py::arg("first"), py::arg("second"));
    module.def(
        "nearest_centroids",
        [](DoubleArray X, DoubleArray centroids) {
            const BlockArray block = read_block(X);
            std::size_t k = 0;
            const std::vector<double> points = read_centroids(centroids, block.view, k);
            // Python receives 64-bit labels, but the assignment writes plain int, so a vector
            // takes the result and is widened by the copy below once the lock is back.
            py::array_t<std::int64_t> labels(static_cast<py::ssize_t>(block.view.rows));
            std::vector<int> nearest(block.view.rows);
            {
                py::gil_scoped_release unlocked;
                assign_block(block.view, points, k, nearest.data(), nullptr);
            }
            std::copy(nearest.begin(), nearest.end(), labels.mutable_data());
            return labels;
        },
        py::arg("X"), py::arg("centroids"));
    module.def(
        "centroid_distances",
        [](DoubleArray X, DoubleArray centroids) {
            const BlockArray block = read_block(X);
            std::size_t k = 0;
            const std::vector<double> points = read_centroids(centroids, block.view, k);
            std::vector<double> distances;
            {
                py::gil_scoped_release unlocked;
                distances = block_centroid_distances(block.view, points, k);
            }
            // One row per sample and one column per centroid: 100 samples and 8 centroids give 100
            // x 8.
            return matrix_array(distances, block.view.rows, k);
        },
        py::arg("X"), py::arg("centroids"));
    module.def(
        "kmeans_plusplus",
        [](DoubleArray X, int n_clusters, std::uint32_t seed) {
            const BlockArray block = read_block(X);
            // Tested as a signed number, since a negative count would turn into a huge value in
            // the conversion below.
            if (n_clusters < 1) throw std::invalid_argument("n_clusters must be at least 1");
            const std::size_t k = static_cast<std::size_t>(n_clusters);
            std::vector<double> centroids;
            {
                py::gil_scoped_release unlocked;
                // The engine is local to the call, so no random state is shared between threads
                // and the seed alone fixes its sequence.
                std::mt19937 engine(seed);
                centroids = kmeans_plusplus(block.view, k, engine);
            }
            return matrix_array(centroids, k, block.view.columns);
        },
        py::arg("X"), py::arg("n_clusters"), py::arg("seed"),
        "k-means++ seeding from the samples of X with an engine seeded by seed");
}
