/*
 * Binds sparse linear-model kernels to Python. Each binding wraps the caller's compressed arrays
 * in a SparseInput, checks shapes and ranges while throwing is still cheap, then does the
 * numerical work, mostly inside run_released on raw pointers and C++ vectors. Results are turned
 * into NumPy arrays, tuples or dicts only after that call returns. Targets are held as n x k
 * row-major, coefficients as k x p, so one target is a strided column on the way in and a
 * contiguous row on the way out. The array handles stay alive as locals or arguments for as long
 * as their pointers are in use.
 */
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "bindings/array_adapters.h"
#include "core/interruption.h"
#include "core/serial_blas.h"
#include "extension/compressed_arrays.h"
#include "extension/registrations.h"
#include "extension/released_call.h"
#include "linear/sparse_coordinate_descent.h"
#include "linear/sparse_design.h"
#include "linear/sparse_gram.h"
#include "linear/sparse_iterative_solvers.h"
#include "linear/sparse_prediction.h"

// The linear models' fits and prediction on a scipy CSR or CSC X, read in
// place from its arrays (compressed_arrays.h) and never densified: the Gram
// statistics of the closed forms, the iterative ridge and least-squares
// solvers, the elastic net's coordinate descent and X Wᵀ + b.

namespace {

using ContiguousArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Reports bad arguments as std::invalid_argument, which pybind11 translates to a Python
// ValueError. The bindings call it before run_released, so a rejected call has done no fitting.
void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// A compressed X and the sample count and feature count it stands for.
struct SparseInput {
    CompressedMatrix X;
    bool rows_major = true;
    std::size_t n = 0;
    std::size_t p = 0;
};

// The compressed arrays only know a major and a minor axis; which of them is samples depends on
// the layout. After this call the bindings use n and p for shapes and pass rows_major on to the
// kernels.
SparseInput read_input(const py::object& offsets, const py::object& indices,
                       const py::object& values, std::size_t major, std::size_t minor,
                       bool rows_major) {
    SparseInput input;
    input.X = read_compressed(offsets, indices, values, major, minor);
    input.rows_major = rows_major;
    // With major 4 and minor 3, a CSR input gives n = 4 and p = 3, while a CSC input gives n = 3
    // and p = 4.
    input.n = rows_major ? major : minor;
    input.p = rows_major ? minor : major;
    return input;
}

// y as n x k row-major float64 (a 1-D y is one target).
ContiguousArray read_targets_matrix(const py::object& y, std::size_t n, std::size_t& k) {
    // The returned handle owns or shares the buffer, which may be a converted copy of y, so
    // callers must keep it for as long as they use targets.data().
    auto targets = ContiguousArray::ensure(y);
    if (!targets) throw py::error_already_set();
    // The dimension test has to precede the shape test, because shape(0) needs at least one axis.
    require(targets.ndim() == 1 || targets.ndim() == 2, "y must be 1- or 2-dimensional");
    require(static_cast<std::size_t>(targets.shape(0)) == n, "y must hold one row per sample of X");
    // A 1-D y of length n has the same memory layout as an n x 1 matrix, so no reshape is needed.
    // A 2-D y with no columns passes with k = 0; a caller that needs a target must check for it.
    k = targets.ndim() == 1 ? 1 : static_cast<std::size_t>(targets.shape(1));
    return targets;
}

// Maps None to nullopt, which the callers turn into a null weight pointer. In centred_targets,
// null means a weight of 1 for each sample.
std::optional<ContiguousArray> read_weights(const py::object& sample_weight, std::size_t n) {
    if (sample_weight.is_none()) return std::nullopt;
    auto weights = ContiguousArray::ensure(sample_weight);
    if (!weights) throw py::error_already_set();
    require(weights.ndim() == 1 && static_cast<std::size_t>(weights.shape(0)) == n,
            "sample_weight must hold one value per sample of X");
    for (py::ssize_t i = 0; i < weights.shape(0); ++i) {
        // Written as "at least zero" so that NaN, which fails every comparison, is refused along
        // with negative values; centred_targets later takes the square root of each weight. Zero
        // weights are accepted.
        require(weights.data()[i] >= 0.0, "sample_weight must be non-negative");
    }
    return weights;
}

// Hands a result buffer to NumPy with a 2-D shape. The vector must hold rows * columns values in
// row-major order, and the caller must not read it afterwards.
NumpyArray row_major(std::vector<double>&& values, std::size_t rows, std::size_t columns) {
    return adopt_values(std::move(values),
                        {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
}

NumpyArray scores(const py::object& offsets, const py::object& indices, const py::object& values,
                  std::size_t major, std::size_t minor, bool rows_major, const py::object& coef,
                  const py::object& intercept) {
    const SparseInput input = read_input(offsets, indices, values, major, minor, rows_major);
    auto weights = ContiguousArray::ensure(coef);
    auto offsets_b = ContiguousArray::ensure(intercept);
    if (!weights || !offsets_b) throw py::error_already_set();
    // Checking the second axis against p makes sure the kernel gets one weight per feature in each
    // row; the first axis then defines the target count that intercept has to match.
    require(weights.ndim() == 2 && static_cast<std::size_t>(weights.shape(1)) == input.p,
            "coef must be (n_targets, n_features)");
    const auto k = static_cast<std::size_t>(weights.shape(0));
    require(offsets_b.ndim() == 1 && static_cast<std::size_t>(offsets_b.shape(0)) == k,
            "intercept must hold one value per target");
    // The shapes were read above, so the lambda needs nothing from Python beyond the two data
    // pointers, whose arrays outlive the call.
    std::vector<double> answer = run_released([&] {
        return sparse_linear_scores(input.X, input.rows_major, weights.data(), k, offsets_b.data());
    });
    return row_major(std::move(answer), input.n, k);
}

// Gathers the statistics a closed-form fit needs. Both matrices in the result have one row per
// feature: the Gram matrix is p x p and the moments are p x k, the transpose of the k x p layout
// used for coefficients elsewhere.
py::tuple gram_statistics(const py::object& offsets, const py::object& indices,
                          const py::object& values, std::size_t major, std::size_t minor,
                          bool rows_major, const py::object& y, const py::object& sample_weight,
                          bool fit_intercept) {
    const SparseInput input = read_input(offsets, indices, values, major, minor, rows_major);
    std::size_t k = 0;
    const ContiguousArray targets = read_targets_matrix(y, input.n, k);
    const auto weights = read_weights(sample_weight, input.n);
    SparseGram gram = run_released([&] {
        return sparse_gram(input.X, input.rows_major, targets.data(), k,
                           weights ? weights->data() : nullptr, fit_intercept);
    });
    return py::make_tuple(row_major(std::move(gram.gram), input.p, input.p),
                          row_major(std::move(gram.moments), input.p, k),
                          to_vector_array(gram.X_offset, input.p),
                          to_vector_array(gram.y_offset, k), gram.cancellation);
}

// Needs only the structure arguments and X, so a caller can ask for the cost before supplying
// targets or weights. It runs directly, without run_released.
double gram_work(const py::object& offsets, const py::object& indices, const py::object& values,
                 std::size_t major, std::size_t minor, bool rows_major) {
    const SparseInput input = read_input(offsets, indices, values, major, minor, rows_major);
    return sparse_gram_work(input.X, input.rows_major);
}

// The weighted means of the targets and √w (t − ȳ), n x k row-major.
std::vector<double> centred_targets(const double* targets, std::size_t n, std::size_t k,
                                    const double* weights, bool fit_intercept,
                                    std::vector<double>& y_offset) {
    // The means start at zero and stay zero without an intercept, so the subtraction below then
    // leaves the targets unshifted and the caller still gets k offsets.
    y_offset.assign(k, 0.0);
    if (fit_intercept) {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double weight = weights == nullptr ? 1.0 : weights[i];
            total += weight;
            for (std::size_t c = 0; c < k; ++c) y_offset[c] += weight * targets[i * k + c];
        }
        // If the weights sum to zero, the mean is set to 0 instead of dividing by zero. For
        // targets 2 and 7 with weights 1 and 4, the total is 5, the weighted sum is 30 and the
        // mean is 6.
        for (double& value : y_offset) value = total > 0.0 ? value / total : 0.0;
    }
    std::vector<double> centred(n * k);
    for (std::size_t i = 0; i < n; ++i) {
        // Scaling by the root of the weight turns a weighted squared error into a plain one.
        // Continuing the example, the rows become 1 * (2 - 6) = -4 and 2 * (7 - 6) = 2.
        const double root = weights == nullptr ? 1.0 : std::sqrt(weights[i]);
        for (std::size_t c = 0; c < k; ++c) {
            centred[i * k + c] = root * (targets[i * k + c] - y_offset[c]);
        }
    }
    return centred;
}

// Copies one target out of the interleaved matrix, since the solvers take a contiguous vector.
// With k = 3 and c = 1 it reads elements 1, 4, 7 and so on.
std::vector<double> target_column(const std::vector<double>& targets, std::size_t n, std::size_t k,
                                  std::size_t c) {
    std::vector<double> column(n);
    for (std::size_t i = 0; i < n; ++i) column[i] = targets[i * k + c];
    return column;
}

// Fits the targets one after another against a single design, which is built once because the
// centring and weighting of X do not depend on the target. Only alpha and the right-hand side
// change between solves.
py::dict iterative_fit(const py::object& offsets, const py::object& indices,
                       const py::object& values, std::size_t major, std::size_t minor,
                       bool rows_major, const py::object& y, const py::object& sample_weight,
                       bool fit_intercept, const std::vector<double>& alpha,
                       const std::string& solver, double tol, std::size_t max_iter) {
    const SparseInput input = read_input(offsets, indices, values, major, minor, rows_major);
    std::size_t k = 0;
    const ContiguousArray targets = read_targets_matrix(y, input.n, k);
    const auto weights = read_weights(sample_weight, input.n);
    require(alpha.size() == k, "alpha must hold one value per target");
    require(solver == "sparse_cg" || solver == "lsqr", "solver must be 'sparse_cg' or 'lsqr'");
    // The comparison also rejects NaN. A negative alpha has to be stopped here because the LSQR
    // branch takes its square root.
    for (const double a : alpha) require(a >= 0.0, "alpha must be non-negative");
    require(tol >= 0.0, "tol must be non-negative");
    std::vector<double> y_offset;
    std::vector<double> coef(k * input.p);
    std::vector<std::size_t> iterations(k);
    std::vector<bool> converged(k);
    SparseDesign design;
    // Results leave through the captured vectors and design; the returned 0 only gives
    // run_released a value to pass back.
    run_released([&] {
        const double* w = weights ? weights->data() : nullptr;
        design = make_sparse_design(input.X, input.rows_major, w, fit_intercept);
        const std::vector<double> centred =
            centred_targets(targets.data(), input.n, k, w, fit_intercept, y_offset);
        for (std::size_t c = 0; c < k; ++c) {
            const std::vector<double> target = target_column(centred, input.n, k, c);
            IterativeSolution solution;
            if (solver == "sparse_cg") {
                // The last argument is true when there are more features than samples, for example
                // 500 features and 100 samples, and false for a square or tall X.
                solution = ridge_conjugate_gradient(design, target.data(), alpha[c], tol, max_iter,
                                                    input.p > input.n);
            } else {
                LsqrSettings settings;
                // LSQR minimises the squared residual plus damp² times the squared norm of the
                // weights, so the ridge penalty enters as its root: alpha 9 becomes damp 3, and
                // alpha 0 gives plain least squares.
                settings.damp = std::sqrt(alpha[c]);
                settings.atol = settings.btol = tol;
                settings.iteration_limit = max_iter;
                solution = sparse_lsqr(design, target.data(), settings);
            }
            // Target c owns the row starting at c * p. The solution must have exactly p weights,
            // or the copy would spill into the next target's row.
            std::copy(solution.weights.begin(), solution.weights.end(),
                      coef.begin() + static_cast<std::ptrdiff_t>(c * input.p));
            iterations[c] = solution.iterations;
            converged[c] = solution.converged;
        }
        return 0;
    });
    py::dict answer;
    answer["coef"] = row_major(std::move(coef), k, input.p);
    // The iteration counts and flags reach Python as lists through the pybind11 STL casters, while
    // the other entries are NumPy arrays.
    answer["n_iter"] = iterations;
    answer["converged"] = converged;
    answer["X_offset"] = to_vector_array(design.mean, input.p);
    answer["y_offset"] = to_vector_array(y_offset, k);
    return answer;
}

// Fits each target independently from its own starting row in coef_init and with its own seed.
// Unlike iterative_fit it runs the targets in parallel and accepts X only by columns.
py::dict enet_fit(const py::object& offsets, const py::object& indices, const py::object& values,
                  std::size_t n_features, std::size_t n_samples, const py::object& y,
                  const py::object& sample_weight, bool fit_intercept, double l1, double l2,
                  std::size_t max_iter, double tol, bool positive, bool random,
                  const std::vector<std::uint32_t>& seeds, const py::object& coef_init) {
    // Features are the major axis of a CSC matrix, so n_features is passed as major and n_samples
    // as minor, and read_input maps them back to p and n.
    const SparseInput input = read_input(offsets, indices, values, n_features, n_samples, false);
    std::size_t k = 0;
    const ContiguousArray targets = read_targets_matrix(y, input.n, k);
    const auto weights = read_weights(sample_weight, input.n);
    auto initial = ContiguousArray::ensure(coef_init);
    if (!initial) throw py::error_already_set();
    require(k > 0, "y must hold at least one target");
    require(seeds.size() == k, "seeds must hold one seed per target");
    require(initial.ndim() == 2 && static_cast<std::size_t>(initial.shape(0)) == k &&
                static_cast<std::size_t>(initial.shape(1)) == input.p,
            "coef_init must be an (n_targets, n_features) array");
    // Zero is refused here, whereas iterative_fit passes a max_iter of 0 on to its solver.
    require(max_iter >= 1, "max_iter must be at least 1");
    require(!std::isnan(l1) && !std::isnan(l2) && !std::isnan(tol),
            "l1, l2 and tol must not be NaN");

    CoordinateDescentSettings settings;
    settings.l1 = l1;
    settings.l2 = l2;
    settings.max_iter = max_iter;
    settings.tol = tol;
    settings.positive = positive;
    settings.random = random;
    std::vector<double> X_offset;
    std::vector<double> y_offset;
    std::vector<CoordinateDescentResult> results(k);
    run_released([&] {
        const double* w = weights ? weights->data() : nullptr;
        X_offset = fit_intercept ? sparse_column_means(input.X, false, w)
                                 : std::vector<double>(input.p, 0.0);
        // The descent takes y − ȳ unweighted: the weights enter its residual.
        std::vector<double> centred =
            centred_targets(targets.data(), input.n, k, nullptr, false, y_offset);
        if (fit_intercept) {
            // Called only for the weighted means it leaves in y_offset; its matrix is dropped
            // because those rows carry the √w factor. The loop below subtracts the means from the
            // unscaled copy instead.
            centred_targets(targets.data(), input.n, k, w, true, y_offset);
            for (std::size_t i = 0; i < input.n; ++i) {
                for (std::size_t c = 0; c < k; ++c) centred[i * k + c] -= y_offset[c];
            }
        }
        // Tasks share X, the means, the weights and the centred targets read-only, and each writes
        // only results[c], so no locking is needed.
        tbb::parallel_for(std::size_t{0}, k, [&](std::size_t c) {
            const std::vector<double> target = target_column(centred, input.n, k, c);
            SparseDescentProblem problem;
            problem.columns = input.X;
            problem.mean = X_offset;
            problem.weights = w;
            // The problem holds a bare pointer into target, which lives in this task until the
            // descent has returned.
            problem.target = target.data();
            // Each task takes its own copy of the settings, because the seed differs by target and
            // writing it to the shared object would be a race.
            CoordinateDescentSettings own = settings;
            own.seed = seeds[c];
            const double* first = initial.data() + c * input.p;
            results[c] = sparse_coordinate_descent(
                problem, std::vector<double>(first, first + input.p), own);
        });
        return 0;
    });
    std::vector<double> coef;
    std::vector<double> gaps;
    std::vector<double> tolerances;
    std::vector<std::size_t> iterations;
    // Filled after the parallel loop, not inside it: vector<bool> packs its flags into shared
    // words, so concurrent writes to neighbouring targets would race.
    std::vector<bool> converged;
    bool finite = true;
    // Walks the results in target order, whatever order the tasks finished in, so the appended
    // weights form a k x p row-major matrix.
    for (const CoordinateDescentResult& result : results) {
        coef.insert(coef.end(), result.weights.begin(), result.weights.end());
        gaps.push_back(result.gap);
        tolerances.push_back(result.tolerance);
        iterations.push_back(result.iterations);
        converged.push_back(result.converged);
    }
    // Must run before coef is moved into the answer. A non-finite coefficient is reported through
    // the flag instead of an exception, leaving the caller to decide.
    for (const double value : coef) finite = finite && std::isfinite(value);
    py::dict answer;
    answer["coef"] = row_major(std::move(coef), k, input.p);
    answer["X_offset"] = to_vector_array(X_offset, input.p);
    answer["y_offset"] = to_vector_array(y_offset, k);
    answer["dual_gap"] = to_vector_array(gaps, k);
    answer["tolerance"] = to_vector_array(tolerances, k);
    answer["n_iter"] = iterations;
    answer["converged"] = converged;
    answer["finite"] = finite;
    return answer;
}

// Takes neither weights nor an intercept switch, and y must have a single column, so the moments
// are returned as a vector.
py::tuple normal_equations(const py::object& offsets, const py::object& indices,
                           const py::object& values, std::size_t major, std::size_t minor,
                           bool rows_major, const py::object& y) {
    const SparseInput input = read_input(offsets, indices, values, major, minor, rows_major);
    std::size_t k = 0;
    const ContiguousArray targets = read_targets_matrix(y, input.n, k);
    require(k == 1, "y must hold one target");
    NormalEquations equations = run_released(
        [&] { return sparse_normal_equations(input.X, input.rows_major, targets.data()); });
    // The size is taken from the result, not from input.p, because the design has a bias column
    // after the features: a 3-feature X gives a 4 x 4 matrix and 4 moments.
    const auto p = static_cast<std::size_t>(equations.p);
    return py::make_tuple(row_major(std::move(equations.gram), p, p),
                          to_vector_array(equations.moments, p));
}

}  // namespace

// The py::arg names are the Python keywords and are matched to the C++ parameters by position, so
// a parameter that is added or moved must be changed in both places.
void register_sparse_linear(py::module_& module) {
    module.def("sparse_normal_equations", &normal_equations, py::arg("offsets"), py::arg("indices"),
               py::arg("values"), py::arg("major"), py::arg("minor"), py::arg("rows_major"),
               py::arg("y"),
               "(AᵀA, Aᵀy) of the design A = [X | 1] (bias last) for the CSR (rows_major) or "
               "CSC X given by its arrays: the statistic the distributed fits merge.");
    module.def("sparse_linear_scores", &scores, py::arg("offsets"), py::arg("indices"),
               py::arg("values"), py::arg("major"), py::arg("minor"), py::arg("rows_major"),
               py::arg("coef"), py::arg("intercept"),
               "X coefᵀ + intercept (n x n_targets) for the CSR (rows_major) or CSC X given by "
               "its arrays; coef is (n_targets, n_features).");
    module.def("sparse_gram_statistics", &gram_statistics, py::arg("offsets"), py::arg("indices"),
               py::arg("values"), py::arg("major"), py::arg("minor"), py::arg("rows_major"),
               py::arg("y"), py::arg("sample_weight"), py::arg("fit_intercept"),
               "(gram, moments, X_offset, y_offset, cancellation): the Gram matrix and the "
               "products with the targets of the centred, weighted sparse X, the weighted means, "
               "and the largest share of a diagonal entry the centring removed.");
    module.def("sparse_gram_work", &gram_work, py::arg("offsets"), py::arg("indices"),
               py::arg("values"), py::arg("major"), py::arg("minor"), py::arg("rows_major"),
               "The count of entry products sparse_gram_statistics would form.");
    module.def("sparse_ridge_iterative", &iterative_fit, py::arg("offsets"), py::arg("indices"),
               py::arg("values"), py::arg("major"), py::arg("minor"), py::arg("rows_major"),
               py::arg("y"), py::arg("sample_weight"), py::arg("fit_intercept"), py::arg("alpha"),
               py::arg("solver"), py::arg("tol"), py::arg("max_iter"),
               "Ridge (or, with alpha 0 and 'lsqr', least squares) on the implicitly centred, "
               "weighted sparse X by conjugate gradients ('sparse_cg') or LSQR ('lsqr'), target "
               "by target; max_iter 0 takes the solver's default. Returns a dict of coef "
               "(n_targets x p), n_iter, converged, X_offset and y_offset.");
    // Takes n_features and n_samples where the other functions take major, minor and rows_major,
    // since the layout is fixed to CSC.
    module.def("sparse_enet_coordinate_descent", &enet_fit, py::arg("offsets"), py::arg("indices"),
               py::arg("values"), py::arg("n_features"), py::arg("n_samples"), py::arg("y"),
               py::arg("sample_weight"), py::arg("fit_intercept"), py::arg("l1"), py::arg("l2"),
               py::arg("max_iter"), py::arg("tol"), py::arg("positive"), py::arg("random"),
               py::arg("seeds"), py::arg("coef_init"),
               "Elastic-net coordinate descent on every target of y for the CSC X given by its "
               "arrays, implicitly centred. Returns a dict of coef (n_targets x p), X_offset, "
               "y_offset, dual_gap, tolerance, n_iter, converged and finite.");
}
