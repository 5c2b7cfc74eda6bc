/*
 * Turns NumPy inputs into a LeastSquaresProblem and hands its statistics back as a Python tuple.
 * read_problem validates the arrays, converts them where needed and keeps raw pointers beside the
 * arrays that own the memory; the bound lambda then picks one of three computations by name. These
 * run inside run_released and write to plain C++ results, from which NumPy arrays are built only
 * after that call has returned. The pointers are good just as long as the ProblemArrays object
 * lives.
 */
#include <optional>
#include <stdexcept>
#include <string>

#include "extension/block_arrays.h"
#include "extension/registrations.h"
#include "extension/released_call.h"
#include "linear/least_squares_statistics.h"

// The statistics behind the package's least-squares fits (LinearRegression,
// Ridge): X is read in place by fixed blocks with the interpreter lock
// released, and only (m + t)-sized results come back, which the package
// solves.

namespace {

// problem holds raw pointers into the buffers of targets and sample_weight, so the members must
// travel together. Moving the struct keeps those pointers good, since a NumPy handle moves without
// its buffer.
struct ProblemArrays {
    BlockArray X;
    DoubleArray targets;
    std::optional<DoubleArray> sample_weight;
    LeastSquaresProblem problem;
};

ProblemArrays read_problem(DoubleArray X, DoubleArray y, const py::object& sample_weight,
                           bool fit_intercept) {
    ProblemArrays arrays{read_block(X), {}, std::nullopt, {}};
    const std::size_t n = arrays.X.view.rows;
    // The dimension test precedes shape(0), which a 0-dimensional y does not have.
    if (y.ndim() != 1 && y.ndim() != 2) {
        throw std::invalid_argument("y must be a 1- or 2-dimensional array");
    }
    if (static_cast<std::size_t>(y.shape(0)) != n) {
        throw std::invalid_argument("y must have as many rows as X (" + std::to_string(n) + ")");
    }
    // Row-major and contiguous: with 3 targets, row i starts at element 3 i. A y already laid out
    // so is shared, another is copied.
    arrays.targets = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(y);
    arrays.problem.X = arrays.X.view;
    arrays.problem.targets = arrays.targets.data();
    arrays.problem.target_count = y.ndim() == 1 ? 1 : static_cast<std::size_t>(y.shape(1));
    arrays.problem.fit_intercept = fit_intercept;
    if (!sample_weight.is_none()) {
        const auto weights =
            py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(sample_weight);
        // ensure gives an empty handle when the object cannot be converted, so that test must come
        // before ndim is asked for.
        if (!weights || weights.ndim() != 1 || static_cast<std::size_t>(weights.shape(0)) != n) {
            throw std::invalid_argument("sample_weight must hold one value per row of X");
        }
        // Keeps a converted copy alive beyond this block; the pointer taken next refers to its
        // buffer.
        arrays.sample_weight = weights;
        arrays.problem.sample_weight = weights.data();
    }
    return arrays;
}

}  // namespace

void register_least_squares(py::module_& module) {
    module.def(
        "least_squares_statistics",
        [](DoubleArray X, DoubleArray y, const py::object& sample_weight, bool fit_intercept,
           const std::string& method) {
            if (method != "gram" && method != "qr" && method != "gram_in_place") {
                throw std::invalid_argument("method must be 'gram', 'gram_in_place' or 'qr'");
            }
            const ProblemArrays arrays = read_problem(X, y, sample_weight, fit_intercept);
            const LeastSquaresProblem& problem = arrays.problem;
            // An unsuitable problem is refused, not passed on to 'gram', so a caller who asked for
            // no copy learns of it.
            if (method == "gram_in_place" && !readable_in_place(problem)) {
                throw std::invalid_argument(
                    "method 'gram_in_place' needs X contiguous by rows or columns and no "
                    "sample weights");
            }
            CentringOffsets offsets;
            AugmentedGram gram;
            AugmentedFactor factor;
            double cancellation = 0.0;
            run_released([&] {
                if (method == "gram_in_place") {
                    // One call yields the Gram matrix and the offsets together, hence the early
                    // return past centring_offsets.
                    InPlaceGram in_place = in_place_gram(problem);
                    gram = std::move(in_place.gram);
                    offsets = std::move(in_place.offsets);
                    cancellation = in_place.cancellation;
                    return;
                }
                // Both remaining methods take the offsets as input, so these come first;
                // cancellation keeps its 0.0.
                offsets = centring_offsets(problem);
                if (method == "gram") {
                    gram = augmented_gram(problem, offsets);
                } else {
                    factor = augmented_factor(problem, offsets);
                }
            });
            const bool by_gram = method != "qr";
            // The factor is built with its dimensions swapped and then transposed: for n = 3 and m
            // + t = 5, a 5 x 3 array becomes the 3 x 5 R.
            const DoubleArray statistic =
                by_gram ? matrix_array(gram.values, gram.order, gram.order)
                        : DoubleArray(
                              matrix_array(factor.upper, factor.columns, factor.rows).attr("T"));
            return py::make_tuple(statistic, vector_array(offsets.features),
                                  vector_array(offsets.targets), cancellation);
        },
        py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
        py::arg("fit_intercept") = true, py::arg("method") = "gram",
        "Centres X and y on their (weighted) means, scales each row by the square root of its "
        "weight, and returns (statistic, feature_offsets, target_offsets, cancellation). With "
        "method 'gram' the statistic is the Gram matrix of A = [Xc | Yc], (m + t) x (m + t); "
        "'gram_in_place' gives it from one pass over X without copying any of it (no weights; "
        "cancellation = max n mean_j^2 / Gram_jj says what centring afterwards cost); with "
        "'qr' it is the upper trapezoidal R of A = QR, min(n, m + t) x (m + t). Identical at "
        "every thread count.");
}
