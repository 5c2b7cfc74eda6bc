/*
 * Gives Python the two-class support vector solver, its decision function and the sigmoids that
 * turn decision values into probabilities, the first two for dense and CSR input alike. Each
 * binding checks shapes under the interpreter lock, because the numeric core receives raw pointers
 * and counts. The solves and kernel expansions then run with the lock released, and results are
 * built once it is held again. A fit's dual_coef and intercept follow the sign convention that the
 * decision functions expect. A running solve reaches back to Python through a checkpoint, which
 * can end it with an exception.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "extension/csr_arrays.h"
#include "extension/registrations.h"
#include "svm/dual_solver.h"
#include "svm/kernel_expansion.h"
#include "svm/platt_scaling.h"
#include "svm/sparse_kernel_expansion.h"

namespace {
// C-contiguous float64 views; anything else NumPy can read is converted.
using DenseArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// How often a running solve looks for a pending signal (Ctrl-C).
constexpr std::chrono::milliseconds signal_poll_interval(100);

// pybind11 turns std::invalid_argument into a Python ValueError, so a failed check reaches the
// caller as an ordinary argument error. Call it only with the interpreter lock held or before any
// release, as the bindings here do.
void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// Run this before reading shape(0) or shape(1): the later size checks assume that those axes
// exist.
void require_dimensions(const DenseArray& array, py::ssize_t dimensions, const char* name) {
    require(array.ndim() == dimensions,
            std::string(name) + " must be " + std::to_string(dimensions) + "-dimensional");
}

// The checks apply whatever the kernel, so a NaN gamma or a negative degree is refused even where
// the chosen kernel has no use for it. The sign of gamma is not restricted here.
SvcKernelParameters kernel_parameters(const std::string& kernel, double gamma, double coef0,
                                      int degree) {
    SvcKernelParameters parameters;
    parameters.kind = svc_kernel_kind(kernel);
    require(std::isfinite(gamma) && std::isfinite(coef0), "gamma and coef0 must be finite");
    require(degree >= 0, "degree must be non-negative");
    parameters.gamma = gamma;
    parameters.coef0 = coef0;
    parameters.degree = degree;
    return parameters;
}

// True for a count of zero. One NaN or infinity is enough to return false, and the scan stops
// there.
bool all_finite(const double* values, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (!std::isfinite(values[k])) return false;
    }
    return true;
}

// Both fits share these checks. In the sparse fit n is the number of selected rows, not the number
// of rows in X, so y and upper_bounds run parallel to the selection.
void require_labels_and_bounds(const DenseArray& y, const DenseArray& upper_bounds, std::size_t n) {
    require_dimensions(y, 1, "y");
    require_dimensions(upper_bounds, 1, "upper_bounds");
    // The lengths must be settled before the loop below, which reads n values from each raw
    // pointer.
    require(static_cast<std::size_t>(y.shape(0)) == n &&
                static_cast<std::size_t>(upper_bounds.shape(0)) == n,
            "X, y and upper_bounds must have the same number of samples");
    for (std::size_t k = 0; k < n; ++k) {
        // The comparison is exact, so 0/1 class codes and NaN are refused. The labels later
        // multiply the alphas, which is why they have to be signs.
        require(y.data()[k] == 1.0 || y.data()[k] == -1.0, "y must hold only +1 and -1");
        // A bound of zero is refused too, so a sample with no weight has to be left out by the
        // caller.
        require(upper_bounds.data()[k] > 0.0 && std::isfinite(upper_bounds.data()[k]),
                "upper_bounds must be positive and finite");
    }
}

// The checkpoint refers to stop and last_poll, which must outlive the solve;
// holding them by reference keeps the settings copyable without the
// interpreter lock.
DualSolverSettings solver_settings(double tol, double cache_size, bool shrinking,
                                   long long max_iter, const py::object& stop,
                                   std::chrono::steady_clock::time_point& last_poll) {
    // NaN fails the first comparison, so it needs no test of its own; the same holds for
    // cache_size below.
    require(tol > 0.0 && std::isfinite(tol), "tol must be positive");
    // The upper limit keeps the conversion to bytes in range of a 64-bit size_t: 1e9 megabytes is
    // about 1.05e15 bytes.
    require(cache_size > 0.0 && cache_size < 1e9, "cache_size must be positive (megabytes)");
    DualSolverSettings settings;
    settings.tol = tol;
    settings.shrinking = shrinking;
    // Megabytes here are binary: a cache_size of 200 gives 209715200 bytes.
    settings.cache_bytes = static_cast<std::size_t>(cache_size * 1024.0 * 1024.0);
    settings.max_iter = max_iter;
    // Signal handlers run on the main thread only; a solve on a worker
    // thread stops when the caller sets its stop event (the main thread
    // was interrupted, so its answer is no longer wanted).
    settings.checkpoint = [&last_poll, &stop]() {
        // The clock is read before the interpreter lock is requested, so frequent calls stay
        // cheap. With last_poll at 0 ms, calls at 40 and 90 ms return at once, and one at 100 ms
        // polls and moves last_poll to 100. Since last_poll has no lock of its own, the checkpoint
        // calls of one solve must not overlap.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_poll < signal_poll_interval) return;
        last_poll = now;
        // The solve runs with the lock released, so it must be taken before any Python call below.
        // It is given back when the lambda is left, by return or by exception.
        py::gil_scoped_acquire gil;
        // A nonzero result means that a signal handler raised, for example KeyboardInterrupt.
        // error_already_set carries that Python exception through the solver's C++ frames and back
        // to the caller.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // None means that the caller gave no event. Otherwise is_set() is looked up on each poll,
        // so any object with such a method will do.
        if (!stop.is_none() && stop.attr("is_set")().cast<bool>()) {
            PyErr_SetString(PyExc_RuntimeError, "svc_fit_binary: stopped by the caller");
            throw py::error_already_set();
        }
    };
    return settings;
}

// Keeps only the samples with a positive alpha, in ascending order. Alphas {0, 0.5, 0, 1} with
// labels {1, -1, 1, 1} give support {1, 3} and dual_coef {-0.5, 1}. It creates Python objects, so
// the interpreter lock must be held.
py::dict solution_record(const DualSolution& solution, const double* labels, std::size_t n) {
    std::vector<std::int64_t> support;
    for (std::size_t k = 0; k < n; ++k) {
        // The test is against exactly zero, so a tiny positive alpha still counts as a support
        // vector.
        if (solution.alphas[k] > 0.0) support.push_back(static_cast<std::int64_t>(k));
    }
    py::array_t<std::int64_t> support_array(static_cast<py::ssize_t>(support.size()));
    py::array_t<double> coefficients(static_cast<py::ssize_t>(support.size()));
    for (std::size_t s = 0; s < support.size(); ++s) {
        const std::size_t k = static_cast<std::size_t>(support[s]);
        support_array.mutable_data()[s] = support[s];
        // The label's sign is folded in here, so the decision functions need no labels.
        coefficients.mutable_data()[s] = solution.alphas[k] * labels[k];
    }
    py::dict result;
    result["support"] = support_array;
    result["dual_coef"] = coefficients;
    // The decision functions add the intercept, so rho is negated once here and nowhere later.
    result["intercept"] = -solution.rho;
    result["objective"] = solution.objective;
    result["n_iter"] = solution.iterations;
    result["hit_iteration_limit"] = solution.hit_iteration_limit;
    return result;
}

// Validates everything first, then solves with the lock released. The array arguments stay
// referenced for the whole call, which keeps the raw pointers given to the solver valid.
py::dict fit_binary(const DenseArray& X, const DenseArray& y, const DenseArray& upper_bounds,
                    const std::string& kernel, double gamma, double coef0, int degree, double tol,
                    double cache_size, bool shrinking, long long max_iter, const py::object& stop) {
    require_dimensions(X, 2, "X");
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const std::size_t dimension = static_cast<std::size_t>(X.shape(1));
    require_labels_and_bounds(y, upper_bounds, n);
    require(all_finite(X.data(), n * dimension), "X must be finite");
    // Declared before settings because the checkpoint keeps a reference to it. Starting at the
    // current time puts the first poll at least one interval after this point.
    auto last_poll = std::chrono::steady_clock::now();
    const DualSolverSettings settings =
        solver_settings(tol, cache_size, shrinking, max_iter, stop, last_poll);
    const SvcKernelParameters parameters = kernel_parameters(kernel, gamma, coef0, degree);
    DualSolution solution;
    {
        // The scope ends before solution_record, which needs the lock. If the checkpoint throws,
        // unwinding this scope takes the lock back before pybind11 hands the exception to Python.
        py::gil_scoped_release release;
        solution = solve_svc_dual(X.data(), n, dimension, y.data(), upper_bounds.data(), parameters,
                                  settings);
    }
    return solution_record(solution, y.data(), n);
}

// Trains on the rows of X listed in rows, without building a submatrix. Support indices count
// positions in that list: with rows {5, 2, 9}, a support index of 1 means row 2 of X. A repeated
// row is accepted and counts as a separate sample with its own label and bound.
py::dict fit_binary_sparse(const py::object& matrix, const IndexArray& rows, const DenseArray& y,
                           const DenseArray& upper_bounds, const std::string& kernel, double gamma,
                           double coef0, int degree, double tol, double cache_size, bool shrinking,
                           long long max_iter, const py::object& stop) {
    const CsrArrays X(matrix, "X");
    require(rows.ndim() == 1, "rows must be 1-dimensional");
    const std::size_t n = static_cast<std::size_t>(rows.shape(0));
    for (std::size_t k = 0; k < n; ++k) {
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one.
        require(rows.data()[k] >= 0 && static_cast<std::size_t>(rows.data()[k]) < X.rows(),
                "rows must index rows of X");
    }
    require_labels_and_bounds(y, upper_bounds, n);
    auto last_poll = std::chrono::steady_clock::now();
    const DualSolverSettings settings =
        solver_settings(tol, cache_size, shrinking, max_iter, stop, last_poll);
    const SvcKernelParameters parameters = kernel_parameters(kernel, gamma, coef0, degree);
    DualSolution solution;
    // The callback is generic because visit chooses the type of the view. The lock is released
    // inside it, so whatever visit does around the callback still runs with the lock held.
    X.visit([&](const auto& view) {
        py::gil_scoped_release release;
        solution = solve_svc_dual_sparse(view, rows.data(), n, y.data(), upper_bounds.data(),
                                         parameters, settings);
    });
    return solution_record(solution, y.data(), n);
}

// Returns one row per sample and one column per intercept. The number of intercepts fixes the
// number of outputs, and dual_coef must agree with it: 3 support vectors and 2 intercepts need a
// dual_coef of shape (3, 2).
py::array_t<double> decision_function(const DenseArray& X, const DenseArray& support_vectors,
                                      const DenseArray& coefficients, const DenseArray& intercepts,
                                      const std::string& kernel, double gamma, double coef0,
                                      int degree) {
    require_dimensions(X, 2, "X");
    require_dimensions(support_vectors, 2, "support_vectors");
    require_dimensions(coefficients, 2, "dual_coef");
    require_dimensions(intercepts, 1, "intercepts");
    const std::size_t count = static_cast<std::size_t>(X.shape(0));
    const std::size_t dimension = static_cast<std::size_t>(X.shape(1));
    const std::size_t support_count = static_cast<std::size_t>(support_vectors.shape(0));
    const std::size_t outputs = static_cast<std::size_t>(intercepts.shape(0));
    // The expansion takes a single dimension for both matrices, so a mismatch would make it step
    // through one of them at the wrong row length.
    require(static_cast<std::size_t>(support_vectors.shape(1)) == dimension,
            "X has " + std::to_string(dimension) + " features, the support vectors have " +
                std::to_string(support_vectors.shape(1)));
    require(static_cast<std::size_t>(coefficients.shape(0)) == support_count &&
                static_cast<std::size_t>(coefficients.shape(1)) == outputs,
            "dual_coef must be (n_support, n_outputs)");
    const SvcKernelParameters parameters = kernel_parameters(kernel, gamma, coef0, degree);
    py::array_t<double> out({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(outputs)});
    // The pointer is taken while the lock is held; after that the expansion writes to plain memory
    // and touches no Python object.
    double* result = out.mutable_data();
    {
        py::gil_scoped_release release;
        kernel_expansion(X.data(), count, support_vectors.data(), support_count, dimension,
                         coefficients.data(), intercepts.data(), outputs, parameters, result);
    }
    return out;
}

// Same contract as decision_function, with the sizes taken from the two CSR matrices. X and the
// support vectors must declare the same number of columns.
py::array_t<double> decision_function_sparse(const py::object& samples_matrix,
                                             const py::object& support_matrix,
                                             const DenseArray& coefficients,
                                             const DenseArray& intercepts,
                                             const std::string& kernel, double gamma, double coef0,
                                             int degree) {
    const CsrArrays X(samples_matrix, "X");
    const CsrArrays support_vectors(support_matrix, "support_vectors");
    require_dimensions(coefficients, 2, "dual_coef");
    require_dimensions(intercepts, 1, "intercepts");
    const std::size_t count = X.rows();
    const std::size_t support_count = support_vectors.rows();
    const std::size_t outputs = static_cast<std::size_t>(intercepts.shape(0));
    require(support_vectors.columns() == X.columns(),
            "X has " + std::to_string(X.columns()) + " features, the support vectors have " +
                std::to_string(support_vectors.columns()));
    require(static_cast<std::size_t>(coefficients.shape(0)) == support_count &&
                static_cast<std::size_t>(coefficients.shape(1)) == outputs,
            "dual_coef must be (n_support, n_outputs)");
    const SvcKernelParameters parameters = kernel_parameters(kernel, gamma, coef0, degree);
    py::array_t<double> out({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(outputs)});
    double* result = out.mutable_data();
    // The two visits are nested so that the expansion is compiled for each pairing of view types.
    // Only the innermost callback releases the lock, because the inner visit call is itself made
    // with it held.
    X.visit([&](const auto& samples) {
        support_vectors.visit([&](const auto& support) {
            py::gil_scoped_release release;
            sparse_kernel_expansion(samples, support, coefficients.data(), intercepts.data(),
                                    outputs, parameters, result);
        });
    });
    return out;
}

// Returns (a, b) in the order that sigmoid_probabilities takes them, one such pair per column
// there. The lock stays held during the fit.
py::tuple fit_platt_sigmoid(const DenseArray& decision_values, const DenseArray& labels) {
    require_dimensions(decision_values, 1, "decision_values");
    require_dimensions(labels, 1, "labels");
    require(decision_values.shape(0) == labels.shape(0),
            "decision_values and labels must have the same length");
    const SigmoidFit fit = fit_sigmoid(decision_values.data(), labels.data(),
                                       static_cast<std::size_t>(labels.shape(0)));
    return py::make_tuple(fit.a, fit.b);
}

// P(first class | the pair's two classes) for every sample and pair from
// the one-vs-one decision values, by each pair's sigmoid.
py::array_t<double> sigmoid_probabilities(const DenseArray& decision_values,
                                          const DenseArray& sigmoid_a,
                                          const DenseArray& sigmoid_b) {
    require_dimensions(decision_values, 2, "decision_values");
    require_dimensions(sigmoid_a, 1, "sigmoid_a");
    require_dimensions(sigmoid_b, 1, "sigmoid_b");
    const std::size_t count = static_cast<std::size_t>(decision_values.shape(0));
    const std::size_t pairs = static_cast<std::size_t>(decision_values.shape(1));
    require(static_cast<std::size_t>(sigmoid_a.shape(0)) == pairs &&
                static_cast<std::size_t>(sigmoid_b.shape(0)) == pairs,
            "one sigmoid per column of decision_values expected");
    py::array_t<double> out({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(pairs)});
    for (std::size_t t = 0; t < count; ++t) {
        for (std::size_t p = 0; p < pairs; ++p) {
            // Both arrays are row-major with one column per pair: with 3 pairs, sample 2 and pair
            // 1 are at offset 2 * 3 + 1 = 7.
            out.mutable_data()[t * pairs + p] =
                sigmoid_probability(decision_values.data()[t * pairs + p],
                                    SigmoidFit{sigmoid_a.data()[p], sigmoid_b.data()[p]});
        }
    }
    return out;
}
}  // namespace

// The py::arg names are matched to the C++ parameters by position, so a reordered parameter list
// must be reordered here too. They are also the keywords that Python callers use, such as
// dual_coef for the parameter called coefficients.
void register_svc(py::module_& module) {
    module.def("svc_fit_binary", &fit_binary, py::arg("X"), py::arg("y"), py::arg("upper_bounds"),
               py::arg("kernel"), py::arg("gamma"), py::arg("coef0"), py::arg("degree"),
               py::arg("tol"), py::arg("cache_size"), py::arg("shrinking"), py::arg("max_iter"),
               py::arg("stop") = py::none(),
               "Solves the two-class dual; returns support indices, dual coefficients "
               "(alpha * y), intercept, objective, n_iter and whether max_iter stopped it. "
               "A threading.Event as stop ends the solve with RuntimeError once it is set.");
    module.def("svc_decision_function", &decision_function, py::arg("X"),
               py::arg("support_vectors"), py::arg("dual_coef"), py::arg("intercepts"),
               py::arg("kernel"), py::arg("gamma"), py::arg("coef0"), py::arg("degree"),
               "sum_s K(x, sv_s) dual_coef[s, p] + intercepts[p] for every row of X.");
    module.def("svc_fit_binary_sparse", &fit_binary_sparse, py::arg("X"), py::arg("rows"),
               py::arg("y"), py::arg("upper_bounds"), py::arg("kernel"), py::arg("gamma"),
               py::arg("coef0"), py::arg("degree"), py::arg("tol"), py::arg("cache_size"),
               py::arg("shrinking"), py::arg("max_iter"), py::arg("stop") = py::none(),
               "svc_fit_binary on the rows `rows` of a CSR matrix (a scipy.sparse matrix or "
               "its (data, indices, indptr, shape)), read in place; support indices are "
               "positions in rows.");
    module.def("svc_decision_function_sparse", &decision_function_sparse, py::arg("X"),
               py::arg("support_vectors"), py::arg("dual_coef"), py::arg("intercepts"),
               py::arg("kernel"), py::arg("gamma"), py::arg("coef0"), py::arg("degree"),
               "svc_decision_function for CSR X and CSR support vectors.");
    module.def("svc_fit_sigmoid", &fit_platt_sigmoid, py::arg("decision_values"), py::arg("labels"),
               "Platt's sigmoid (A, B) for labels +1/-1.");
    module.def("svc_sigmoid_probabilities", &sigmoid_probabilities, py::arg("decision_values"),
               py::arg("sigmoid_a"), py::arg("sigmoid_b"),
               "P(first class of the pair) from one-vs-one decision values, per pair's sigmoid.");
}
