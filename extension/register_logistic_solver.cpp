/*
 * Validates a logistic regression problem, chooses a solver for it and returns the fit as a dict.
 * fit and fit_sparse each describe X in a LogisticProblem, dense or compressed, after checking
 * that its values are finite; solve then fills in and checks the rest, chooses Newton or
 * quasi-Newton and runs it through run_released. The problem borrows its data by pointer, so the
 * arrays must outlive the solve. Checks come before the uses that depend on them, and NumPy
 * results are created only after the solver returns.
 */
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <tbb/task_arena.h>

#include "core/finite_values.h"
#include "core/interruption.h"
#include "core/serial_blas.h"
#include "core/sparse_products.h"
#include "extension/compressed_arrays.h"
#include "extension/registrations.h"
#include "extension/released_call.h"
#include "logistic/preconditioned_lbfgs.h"
#include "logistic/proximal_newton.h"
#include "logistic/sparse_design.h"

// The package's logistic regression: scikit-learn's objective (weighted
// mean loss, intercept unpenalised unless liblinear's, softmax over all
// classes), solved natively without the interpreter lock.

namespace {

using DenseArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using LabelArray = py::array_t<int, py::array::c_style | py::array::forcecast>;

// The message is constructed before the condition is tested, even when it holds, so a call inside
// a per-sample loop would pay for a string each time.
void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// Newton's Hessian costs about n w^2 K (K + 1) / 2 per iteration, where the
// quasi-Newton method pays n w^2 once and about 4 n w K per iteration; with
// the iteration counts they typically take (7 against 30), Newton is chosen
// where its Hessians cost less, and wherever they are cheap outright: at a
// tight tolerance Newton's iterations stay few where the quasi-Newton ones
// multiply. An l1 penalty always takes the proximal Newton method.
constexpr double cheap_hessian_flops = 2e7;

// A sparse row costs its own entries (and the intercept) squared; the
// Newton system, dense whatever X is, its factorisation on top.
bool prefers_newton(const LogisticProblem& problem) {
    // The quasi-Newton solver takes no l1 term, so this answer is a requirement and not a matter
    // of cost.
    if (problem.l1 > 0.0) return true;
    const double width = static_cast<double>(problem.width());
    const double outputs = static_cast<double>(problem.outputs);
    // Blocks of the symmetric Hessian, counted once per pair of outputs: 3 outputs give 6 blocks
    // instead of 9.
    const double pairs = outputs * (outputs + 1.0) / 2.0;
    if (!problem.sparse) {
        // The second test below is 7 n w^2 pairs <= n w^2 + 30 * 4 n w K with n w divided out. For
        // one output it reads 7 w <= w + 120, so Newton wins up to w = 20 whatever n is; beyond
        // that it needs a small n, such as 2000 samples or fewer at w = 100.
        const double hessian_flops = static_cast<double>(problem.samples) * width * width * pairs;
        return hessian_flops <= cheap_hessian_flops ||
               7.0 * width * pairs <= width + 120.0 * outputs;
    }
    // Mean stored entries per row, plus one for the intercept. The division relies on solve having
    // rejected an empty X first.
    const double samples = static_cast<double>(problem.samples);
    const double entries =
        static_cast<double>(sparse_entries(*problem.sparse, 0, problem.samples)) / samples +
        (problem.fit_intercept ? 1.0 : 0.0);
    const double parameters = static_cast<double>(problem.parameters());
    // The cubic term dominates for wide X. Take 100000 rows of 10 entries, an intercept and one
    // output: the rows cost 1.21e7. With 101 parameters the factorisation adds about 3.4e5 and the
    // total stays under 2e7, so Newton is chosen; with 1001 it adds about 3.3e8 and both tests
    // fail.
    const double factor_flops = parameters * parameters * parameters / 3.0;
    const double hessian_flops = samples * entries * entries * pairs + factor_flops;
    return hessian_flops <= cheap_hessian_flops ||
           7.0 * hessian_flops <= 30.0 * 4.0 * samples * entries * outputs;
}

// Stops at the first NaN or infinity; an empty range counts as finite.
bool all_finite(const double* values, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (!std::isfinite(values[k])) return false;
    }
    return true;
}

// Checks the arguments shared by the dense and the sparse fit, X's shape
// already in problem, and solves.
py::dict solve(LogisticProblem& problem, const LabelArray& labels, const DenseArray& weights,
               std::size_t outputs, bool fit_intercept, double intercept_value,
               bool penalise_intercept, double l2, double l1, const DenseArray& initial, double tol,
               int max_iter, const std::string& method) {
    // Dimensions are checked first, since the length checks read shape(0).
    require(labels.ndim() == 1 && weights.ndim() == 1, "labels and weights must be 1-dimensional");
    require(problem.samples > 0, "X must hold at least one sample");
    require(static_cast<std::size_t>(labels.shape(0)) == problem.samples &&
                static_cast<std::size_t>(weights.shape(0)) == problem.samples,
            "labels and weights must hold one value per row of X");
    require(outputs >= 1, "outputs must be at least 1");
    // outputs, fit_intercept and the feature count must be in place before width() and
    // parameters() are used to check initial and to size the copies.
    problem.outputs = outputs;
    problem.fit_intercept = fit_intercept;
    problem.penalise_intercept = penalise_intercept;
    require(std::isfinite(intercept_value) && intercept_value > 0.0,
            "intercept_value must be positive and finite");
    problem.intercept_value = intercept_value;
    require(std::isfinite(l2) && l2 >= 0.0 && std::isfinite(l1) && l1 >= 0.0,
            "penalties must be non-negative and finite");
    problem.l2 = l2;
    problem.l1 = l1;
    require(std::isfinite(tol) && tol >= 0.0, "tol must be non-negative");
    require(max_iter >= 0, "max_iter must be non-negative");
    // Checked here because the choice below compares names only, and an unknown one would quietly
    // select the quasi-Newton method.
    require(method == "auto" || method == "newton" || method == "quasi-newton",
            "method must be 'auto', 'newton' or 'quasi-newton'");
    // Must precede the sign count: NaN < 0.0 is false, so a NaN weight would pass that test
    // unnoticed.
    require(all_finite(weights.data(), problem.samples), "weights must be finite");
    // A single output still separates two classes, so labels 0 and 1 are valid for outputs = 1,
    // and 0 to 2 for outputs = 3.
    const int classes = outputs == 1 ? 2 : static_cast<int>(outputs);
    // Counted without a branch, and the message built only on failure.
    std::size_t outside = 0;
    std::size_t negative = 0;
    for (std::size_t i = 0; i < problem.samples; ++i) {
        // Each comparison adds 0 or 1, so the whole array is scanned and only the totals are
        // judged afterwards.
        outside += static_cast<std::size_t>(labels.data()[i] < 0 || labels.data()[i] >= classes);
        negative += static_cast<std::size_t>(weights.data()[i] < 0.0);
    }
    require(outside == 0, "labels must lie in [0, " + std::to_string(classes) + ")");
    require(negative == 0, "weights must be non-negative");
    require(initial.ndim() == 2 && static_cast<std::size_t>(initial.shape(0)) == outputs &&
                static_cast<std::size_t>(initial.shape(1)) == problem.width(),
            "initial must be (outputs, n_features + fit_intercept)");
    // Reads parameters() values from the buffer, which is sound only once the shape check above
    // has passed.
    require(all_finite(initial.data(), problem.parameters()), "initial must be finite");
    problem.labels = labels.data();
    problem.weights = weights.data();
    // A private copy, so the solver can take over the vector while the caller's initial array
    // stays unchanged.
    std::vector<double> start(initial.data(), initial.data() + problem.parameters());
    // Only an explicit request can conflict with l1: under 'auto' a positive l1 makes
    // prefers_newton return true, so the quasi-Newton solver is reached with l1 = 0 alone.
    require(method != "quasi-newton" || l1 == 0.0, "the quasi-Newton method takes no l1 penalty");
    const bool newton = method == "newton" || (method == "auto" && prefers_newton(problem));

    // Just one branch runs, so start is moved from once. The lambda works on the problem's raw
    // pointers and plain C++ values, as it has no interpreter lock.
    const LogisticSolution solution = run_released([&] {
        return newton ? fit_logistic(problem, std::move(start), tol, max_iter)
                      : fit_logistic_quasi_newton(problem, std::move(start), tol, max_iter);
    });
    py::array_t<double> coef(
        {static_cast<py::ssize_t>(outputs), static_cast<py::ssize_t>(problem.width())});
    // Fills the new array in order, so W has to hold outputs * width values, row after row; with
    // an intercept, width counts one more than the features.
    std::copy(solution.W.begin(), solution.W.end(), coef.mutable_data());
    py::dict result;
    result["coef"] = coef;
    result["objective"] = solution.objective;
    result["n_iter"] = solution.iterations;
    result["converged"] = solution.converged;
    return result;
}

py::dict fit(const DenseArray& X, const LabelArray& labels, const DenseArray& weights,
             std::size_t outputs, bool fit_intercept, double intercept_value,
             bool penalise_intercept, double l2, double l1, const DenseArray& initial, double tol,
             int max_iter, const std::string& method) {
    require(X.ndim() == 2, "X must be a 2-dimensional array");
    LogisticProblem problem;
    problem.samples = static_cast<std::size_t>(X.shape(0));
    problem.features = static_cast<std::size_t>(X.shape(1));
    // Tested before solve, as solve never looks at X's values. An X without rows has nothing to
    // test here and is rejected by solve.
    require(finite_values_in_parallel(X.data(), problem.samples * problem.features),
            "X must be finite");
    problem.X = X.data();
    return solve(problem, labels, weights, outputs, fit_intercept, intercept_value,
                 penalise_intercept, l2, l1, initial, tol, max_iter, method);
}

py::dict fit_sparse(const py::object& offsets, const py::object& indices, const py::object& values,
                    std::size_t rows, std::size_t columns, const LabelArray& labels,
                    const DenseArray& weights, std::size_t outputs, bool fit_intercept,
                    double intercept_value, bool penalise_intercept, double l2, double l1,
                    const DenseArray& initial, double tol, int max_iter,
                    const std::string& method) {
    // This local must stay in scope until solve returns, because problem.sparse points at it.
    const CompressedMatrix X = read_compressed(offsets, indices, values, rows, columns);
    require(compressed_values_finite(X), "X must be finite");
    LogisticProblem problem;
    problem.samples = rows;
    problem.features = columns;
    // A non-null sparse pointer is also what makes prefers_newton use the sparse cost estimate.
    problem.sparse = &X;
    return solve(problem, labels, weights, outputs, fit_intercept, intercept_value,
                 penalise_intercept, l2, l1, initial, tol, max_iter, method);
}

}  // namespace

void register_logistic_solver(py::module_& module) {
    module.def("logistic_fit", &fit, py::arg("X"), py::arg("labels"), py::arg("weights"),
               py::arg("outputs"), py::arg("fit_intercept"), py::arg("intercept_value"),
               py::arg("penalise_intercept"), py::arg("l2"), py::arg("l1"), py::arg("initial"),
               py::arg("tol"), py::arg("max_iter"), py::arg("method") = "auto",
               "Minimises sum_i w_i loss_i + l2/2 ||W||^2 + l1 ||W||_1 (binary log-loss for one "
               "output, softmax otherwise) from initial; returns coef (outputs, n_features + "
               "fit_intercept), n_iter and converged.");
    // Apart from how X is given, the arguments, their checks and the returned dict match
    // logistic_fit, both going through solve. The dict also carries the final objective.
    module.def("logistic_fit_sparse", &fit_sparse, py::arg("offsets"), py::arg("indices"),
               py::arg("values"), py::arg("rows"), py::arg("columns"), py::arg("labels"),
               py::arg("weights"), py::arg("outputs"), py::arg("fit_intercept"),
               py::arg("intercept_value"), py::arg("penalise_intercept"), py::arg("l2"),
               py::arg("l1"), py::arg("initial"), py::arg("tol"), py::arg("max_iter"),
               py::arg("method") = "auto",
               "logistic_fit on a CSR X given by its arrays (indptr, indices, data), read in "
               "place: int32 or int64 indices, float64 or float32 values.");
}
