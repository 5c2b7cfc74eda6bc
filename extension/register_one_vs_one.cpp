/*
 * Binds the helpers of one-vs-one classification: votes and scores from pairwise decision values,
 * class probabilities coupled from pairwise ones, and a model's sweep count. For the first two,
 * pair_rows checks the input and copies it to a flat vector, the native routine works on that, and
 * matrix copies the result to a new NumPy array.
 */
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/array_adapters.h"
#include "extension/registrations.h"
#include "svm/one_vs_one.h"
#include "svm/svm_classification.h"

namespace {

// The rows of an (n, K (K - 1) / 2) array, row-major.
std::vector<double> pair_rows(const NumpyArray& values, std::size_t classes, const char* name) {
    const auto rows =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!rows) throw py::error_already_set();
    // Tested before the shape because zero or one class gives zero pairs, and the callers divide
    // by that count.
    if (classes < 2) throw std::invalid_argument("n_classes must be at least 2");
    const std::size_t pairs = classes * (classes - 1) / 2;
    if (rows.ndim() != 2 || static_cast<std::size_t>(rows.shape(1)) != pairs) {
        throw std::invalid_argument(
            std::string(name) + " must have shape (n_samples, n_classes * (n_classes - 1) / 2)");
    }
    return std::vector<double>(rows.data(), rows.data() + rows.size());
}

// values must hold no more than n * columns entries, row by row, as the copy has no bound of its
// own.
NumpyArray matrix(const std::vector<double>& values, std::size_t n, std::size_t columns) {
    NumpyArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(columns)});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace

void register_one_vs_one(py::module_& module) {
    module.def(
        "one_vs_one_votes",
        [](NumpyArray decisions, std::size_t n_classes) {
            const std::vector<double> rows = pair_rows(decisions, n_classes, "decisions");
            // The sample count is recovered from the flat length: 4 classes have 4 * 3 / 2 = 6
            // pairs, so 18 values are 3 samples.
            const std::size_t n = rows.size() / (n_classes * (n_classes - 1) / 2);
            std::vector<double> votes;
            std::vector<double> scores;
            one_vs_one_votes(rows, n, n_classes, votes, scores);
            return py::make_tuple(matrix(votes, n, n_classes), matrix(scores, n, n_classes));
        },
        py::arg("decisions"), py::arg("n_classes"),
        "Votes and one-vs-rest scores, each (n, K), from the pairs' decision values.");
    module.def(
        "couple_pairwise_probabilities",
        [](NumpyArray pairwise, std::size_t n_classes) {
            const std::vector<double> rows = pair_rows(pairwise, n_classes, "pairwise");
            const std::size_t n = rows.size() / (n_classes * (n_classes - 1) / 2);
            std::vector<double> probabilities;
            {
                // rows is a C++ copy, so no Python object is touched while the lock is off; the
                // result array is made after it returns.
                py::gil_scoped_release release;
                probabilities = couple_pairwise_probabilities(rows, n, n_classes);
            }
            return matrix(probabilities, n, n_classes);
        },
        py::arg("pairwise"), py::arg("n_classes"),
        "Class probabilities (n, K) coupled from the pairs' P(i | i or j).");
    module.def(
        "smo_sweeps", [](const SVMClassification& model) { return model.get_sweeps(); },
        py::arg("model"), "SMO sweeps over the samples in the model's last fit.");
}
