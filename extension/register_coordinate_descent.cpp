/*
 * Solves elastic-net problems for Python, one descent per target column of y. enet_fit checks the
 * arguments while it holds the interpreter lock, gathers pointers and settings in a FitRequest,
 * and runs fit_targets inside run_released. fit_targets centres the data, then descends either on
 * a Gram matrix or on the centred columns, and hands back plain C++ values. Python objects are
 * built again only after it returns. The request points into the caller's arrays, so these have to
 * stay alive until then.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tbb/task_arena.h>

#include "bindings/array_adapters.h"
#include "core/interruption.h"
#include "core/serial_blas.h"
#include "extension/registrations.h"
#include "extension/released_call.h"
#include "linear/centred_products.h"
#include "linear/coordinate_descent.h"

// The elastic-net fit of the package's Lasso and ElasticNet: every target of
// a dense problem, from the caller's X read in place to the weights, gaps and
// sweep counts, in one call without the interpreter lock.

namespace {

using ContiguousArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// seeds and initial are copies, while problem and given_gram point into arrays that enet_fit
// holds, so a request must not outlive that call.
struct FitRequest {
    CentredProblem problem;
    CoordinateDescentSettings settings;
    std::vector<std::uint32_t> seeds;
    std::vector<double> initial;         // k x p
    // Null selects the matrix that fit_targets computes itself.
    const double* given_gram = nullptr;  // p x p, used as it is
    bool gram_form = true;
    bool exact_gap = true;
};

struct FitOutcome {
    CentredOffsets offsets;
    // One result per target, in the order of y's columns; enet_fit joins them in this order into
    // the rows of coef.
    std::vector<CoordinateDescentResult> targets;
    // Whether the centred data were finite; the weights are NaN otherwise,
    // and no sweep ran.
    bool finite = true;
};

// 0.0 * value is zero for a finite value and NaN for a NaN or an infinity, and a NaN stays in the
// sum, so one test after the loop covers the whole vector. For {1, inf} the probe goes 0, NaN and
// the answer is false; an empty vector counts as finite. This relies on IEEE arithmetic, so a
// build with -ffast-math could fold the product away.
bool all_finite(const std::vector<double>& values) {
    double probe = 0.0;
    for (const double value : values) probe += 0.0 * value;
    return !std::isnan(probe);
}

// Every target's weights NaN: what descent on data that are not finite ends
// with, without running it.
void not_finite(FitOutcome& outcome, std::size_t targets, std::size_t p) {
    outcome.finite = false;
    CoordinateDescentResult result;
    // The weights keep their length p here too, so that coef still fills its k rows.
    result.weights.assign(p, std::numeric_limits<double>::quiet_NaN());
    result.gap = std::numeric_limits<double>::quiet_NaN();
    outcome.targets.assign(targets, result);
}

FitOutcome fit_targets(const FitRequest& request) {
    const CentredProblem& problem = request.problem;
    const std::size_t p = problem.X.m;
    FitOutcome outcome;
    // Copies the shared settings for each target, so one target's seed never carries over to the
    // next.
    const auto settings_of = [&](std::size_t t) {
        CoordinateDescentSettings settings = request.settings;
        settings.seed = request.seeds[t];
        return settings;
    };
    // initial holds the starting weights target after target: with p = 3, target 2 takes elements
    // 6 to 8.
    const auto initial_of = [&](std::size_t t) {
        const auto first = request.initial.begin() + static_cast<std::ptrdiff_t>(t * p);
        return std::vector<double>(first, first + static_cast<std::ptrdiff_t>(p));
    };
    if (request.gram_form) {
        // Fills outcome.offsets along with the Gram products; the check below and the residual
        // oracle both read them.
        const CentredGram gram = centred_gram(problem, outcome.offsets);
        // A value of X or y that is not finite reaches the Gram matrix or its
        // products with the targets, so this is the data's check as well.
        if (!all_finite(gram.gram) || !all_finite(gram.gram_targets) ||
            !all_finite(gram.target_norms2) || !all_finite(outcome.offsets.features)) {
            not_finite(outcome, problem.k, p);
            return outcome;
        }
        // A given matrix replaces only the computed Gram matrix. The products with the targets and
        // the target norms still come from X and y, so it has to describe the same centred,
        // weighted problem.
        const double* matrix =
            request.given_gram != nullptr ? request.given_gram : gram.gram.data();
        for (std::size_t t = 0; t < problem.k; ++t) {
            ResidualOracle oracle = nullptr;
            // A given Gram matrix is the caller's problem: its gap is its own.
            if (request.exact_gap && request.given_gram == nullptr) {
                // Gets the residual from the data and the offsets instead of the Gram products.
                // The references it captures are locals of this function, so the oracle must not
                // be kept beyond it.
                oracle = [&, t](const std::vector<double>& weights) {
                    return centred_residual(problem, outcome.offsets, t, weights);
                };
            }
            outcome.targets.push_back(gram_coordinate_descent(
                matrix, gram.gram_targets.data() + t * p, p, gram.target_norms2[t], initial_of(t),
                settings_of(t), oracle));
        }
    } else {
        // The offsets come first because centred_columns takes them as input.
        outcome.offsets = centred_offsets(problem);
        std::vector<double> Z;
        std::vector<double> y;
        centred_columns(problem, outcome.offsets, Z, y);
        if (!all_finite(Z) || !all_finite(y)) {
            not_finite(outcome, problem.k, p);
            return outcome;
        }
        const std::size_t n = problem.X.n;
        for (std::size_t t = 0; t < problem.k; ++t) {
            // y now holds the centred targets one after another, n values each: with n = 100,
            // target 2 starts at element 200.
            outcome.targets.push_back(residual_coordinate_descent(Z.data(), n, p, y.data() + t * n,
                                                                  initial_of(t), settings_of(t)));
        }
    }
    return outcome;
}

// pybind11 turns std::invalid_argument into a Python ValueError.
void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

py::dict enet_fit(const NumpyArray& X, const ContiguousArray& y,
                  const std::optional<ContiguousArray>& sample_weight, bool fit_intercept,
                  double l1, double l2, std::size_t max_iter, double tol, bool positive,
                  bool random, const std::vector<std::uint32_t>& seeds,
                  const ContiguousArray& coef_init, bool gram_form,
                  const std::optional<ContiguousArray>& gram, bool exact_gap) {
    // pinned stays in scope to the end of the function, since request.problem.X is a view taken
    // from it.
    const PinnedMatrix pinned =
        pin_feature_matrix(X, "enet_coordinate_descent: X must be a 2-dimensional array");
    const std::size_t n = pinned.view.n;
    const std::size_t p = pinned.view.m;
    require(y.ndim() == 2 && static_cast<std::size_t>(y.shape(0)) == n,
            "y must be a 2-dimensional array with one row per sample of X");
    const std::size_t k = static_cast<std::size_t>(y.shape(1));
    require(k > 0, "y must hold at least one target");
    require(seeds.size() == k, "seeds must hold one seed per target");
    require(coef_init.ndim() == 2 && static_cast<std::size_t>(coef_init.shape(0)) == k &&
                static_cast<std::size_t>(coef_init.shape(1)) == p,
            "coef_init must be an (n_targets, n_features) array");
    // max_iter is unsigned, so this excludes just 0; pybind11 refuses a negative number before the
    // call.
    require(max_iter >= 1, "max_iter must be at least 1");
    require(!std::isnan(l1) && !std::isnan(l2) && !std::isnan(tol),
            "l1, l2 and tol must not be NaN");
    if (sample_weight) {
        require(
            sample_weight->ndim() == 1 && static_cast<std::size_t>(sample_weight->shape(0)) == n,
            "sample_weight must hold one value per sample of X");
    }
    if (gram) {
        require(gram->ndim() == 2 && static_cast<std::size_t>(gram->shape(0)) == p &&
                    static_cast<std::size_t>(gram->shape(1)) == p,
                "the Gram matrix must be an (n_features, n_features) array");
        // Only the Gram branch of fit_targets reads given_gram, so the residual form would
        // silently ignore it.
        require(gram_form, "a given Gram matrix needs the Gram form");
    }

    FitRequest request;
    request.problem.X = pinned.view;
    request.problem.targets = y.data();
    request.problem.k = k;
    request.problem.sample_weight = sample_weight ? sample_weight->data() : nullptr;
    request.problem.fit_intercept = fit_intercept;
    // Has to follow the assignments above, because it is handed the whole problem.
    check_centred_problem(request.problem);
    request.settings.l1 = l1;
    request.settings.l2 = l2;
    request.settings.max_iter = max_iter;
    request.settings.tol = tol;
    request.settings.positive = positive;
    request.settings.random = random;
    request.seeds = seeds;
    // coef_init is C-ordered, so its first k * p values already lie target by target, as
    // initial_of expects.
    request.initial.assign(coef_init.data(), coef_init.data() + k * p);
    request.given_gram = gram ? gram->data() : nullptr;
    request.gram_form = gram_form;
    request.exact_gap = exact_gap;

    // Nothing inside the lambda may create or release a Python object, because the lock is not
    // held there.
    const FitOutcome outcome = run_released([&] { return fit_targets(request); });

    std::vector<double> coef;
    std::vector<double> gaps;
    std::vector<double> tolerances;
    std::vector<std::size_t> iterations;
    std::vector<bool> converged;
    for (const CoordinateDescentResult& result : outcome.targets) {
        coef.insert(coef.end(), result.weights.begin(), result.weights.end());
        gaps.push_back(result.gap);
        tolerances.push_back(result.tolerance);
        iterations.push_back(result.iterations);
        converged.push_back(result.converged);
    }
    py::dict answer;
    answer["coef"] = to_matrix_array(coef, k);
    answer["X_offset"] = to_vector_array(outcome.offsets.features, p);
    answer["y_offset"] = to_vector_array(outcome.offsets.targets, k);
    answer["dual_gap"] = to_vector_array(gaps, k);
    answer["tolerance"] = to_vector_array(tolerances, k);
    // n_iter and converged reach Python as lists through pybind11's STL casters, unlike the arrays
    // above.
    answer["n_iter"] = iterations;
    answer["converged"] = converged;
    answer["finite"] = outcome.finite;
    return answer;
}

}  // namespace

// sample_weight has no default, so callers pass None explicitly for an unweighted fit; gram and
// exact_gap may be left out.
void register_coordinate_descent(py::module_& module) {
    module.def("enet_coordinate_descent", &enet_fit, py::arg("X"), py::arg("y"),
               py::arg("sample_weight"), py::arg("fit_intercept"), py::arg("l1"), py::arg("l2"),
               py::arg("max_iter"), py::arg("tol"), py::arg("positive"), py::arg("random"),
               py::arg("seeds"), py::arg("coef_init"), py::arg("gram_form"),
               py::arg("gram") = py::none(), py::arg("exact_gap") = true,
               "Elastic-net coordinate descent on every target (column) of y: the centred, "
               "weighted problem of X read in place, in the Gram form (optionally on a given "
               "Gram matrix) or the residual form. Returns a dict of coef (n_targets x p), "
               "X_offset, y_offset, dual_gap, tolerance, n_iter, converged and finite (whether the "
               "centred X and y were finite; if not, no sweep ran and coef is NaN).");
}
