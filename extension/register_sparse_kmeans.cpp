/*
 * Gives Python the steps of k-means on CSR data: greedy seeding, full Lloyd runs, assignment,
 * per-cluster sums, distances and the mean feature variance. Each binding checks shapes and takes
 * raw pointers first, then does its numeric work inside run_released, and raises errors about the
 * data or builds the remaining results after that. The arrays behind the pointers are held by
 * local variables that outlive the call. The one path back into Python during a run is through the
 * Lloyd hooks, which acquire the interpreter lock themselves.
 */
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <tbb/task_arena.h>

#include "cluster/sparse_assignment.h"
#include "cluster/sparse_lloyd.h"
#include "cluster/sparse_seeding.h"
#include "core/interruption.h"
#include "extension/compressed_arrays.h"
#include "extension/registrations.h"
#include "extension/released_call.h"

// The passes of the package's KMeans over CSR X: scipy's own arrays read in
// place (offsets and indices int32 or int64, values float32 or float64),
// never densified. Centres come and go point-major, float64.

namespace {

// pybind11 turns std::invalid_argument into Python's ValueError, so a failed check reaches the
// caller as one. The checks on finite values rely on this after the native call, when the flag has
// been set.
void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Fixes the orientation for CSR: rows are the major slots, columns the minor indices. Swapping the
// two counts would describe a different matrix.
CompressedMatrix read_rows(const py::object& offsets, const py::object& indices,
                           const py::object& values, std::size_t rows, std::size_t columns) {
    return read_compressed(offsets, indices, values, rows, columns);
}

// k point-major centres of `columns` features, read in place when they are
// C-ordered float64 already.
Doubles read_centres(const py::object& centers, std::size_t columns, std::size_t& k) {
    // The result owns or shares the memory that the caller reads through data(), so it has to be
    // kept in a variable until the native call is over. k is set from the first dimension, and an
    // empty set of centres is refused because no row could then have a nearest one.
    const Doubles typed = Doubles::ensure(centers);
    if (!typed) throw py::error_already_set();
    require(typed.ndim() == 2 && static_cast<std::size_t>(typed.shape(1)) == columns,
            "centers must be a (k, n_features) array with the features of X");
    k = static_cast<std::size_t>(typed.shape(0));
    require(k > 0, "centers must hold at least one centre");
    return typed;
}

// Sample weights, one per row, or null (unit weights) for None.
const double* read_weights(const py::object& sample_weight, Doubles& kept, std::size_t n) {
    // The pointer returned at the end leads into kept, which belongs to the caller and must
    // outlive every use of it. For None, kept stays as it was and the null pointer itself carries
    // the meaning.
    if (sample_weight.is_none()) return nullptr;
    kept = Doubles::ensure(sample_weight);
    if (!kept) throw py::error_already_set();
    require(kept.ndim() == 1 && static_cast<std::size_t>(kept.shape(0)) == n,
            "sample_weight must hold one value per row of X");
    return kept.data();
}

// Copies the run's int labels into an array whose element type is 32 bits wide whatever the
// platform's int.
py::array_t<std::int32_t> label_array(const std::vector<int>& labels) {
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(labels.size()));
    std::copy(labels.begin(), labels.end(), out.mutable_data());
    return out;
}

// Hooks that report as scikit-learn's verbose Lloyd run prints, and pick
// the rows for empty clusters with NumPy's argpartition, as it does.
SparseLloydHooks python_hooks(bool verbose, bool lloyd_messages) {
    SparseLloydHooks hooks;
    // Set whether or not verbose is on, since it affects the result and not just the output. It
    // may be called while the lock is released, so it acquires the lock before touching any Python
    // object.
    hooks.farthest = [](const std::vector<double>& distances, std::size_t count) {
        py::gil_scoped_acquire acquire;
        py::array_t<double> values(static_cast<py::ssize_t>(distances.size()));
        std::copy(distances.begin(), distances.end(), values.mutable_data());
        const py::module_ numpy = py::module_::import("numpy");
        // A negative kth counts from the end, so the last count places of the order hold the rows
        // with the largest distances. For distances 1, 9, 4, 7 and count 2, position 2 holds row 3
        // and position 3 holds row 1.
        const auto kth = -static_cast<py::ssize_t>(count);
        const py::object order = numpy.attr("argpartition")(values, kth);
        const auto picked = order.cast<py::array_t<std::int64_t>>();
        std::vector<std::size_t> rows(count);
        const std::int64_t* data = picked.data();
        const std::size_t n = distances.size();
        // Reads those places from the back, which gives rows 1, 3 in the example above.
        // argpartition sorts neither side fully, so with a larger count the rows need not come in
        // order of distance.
        for (std::size_t e = 0; e < count; ++e) rows[e] = static_cast<std::size_t>(data[n - 1 - e]);
        return rows;
    };
    // The remaining hooks only print. They are left unset in a quiet run, which then does not take
    // the lock for messages.
    if (!verbose) return hooks;
    // lloyd_messages is captured by value because the hook is called after python_hooks has
    // returned. Formatting goes through Python's str.format, so numbers print as Python shows
    // them: iteration 3 with inertia 12.5 gives "Iteration 3, inertia 12.5" and, with
    // lloyd_messages, a full stop.
    hooks.iteration = [lloyd_messages](std::size_t iteration, double inertia) {
        py::gil_scoped_acquire acquire;
        py::print(py::str("Iteration {}, inertia {}{}")
                      .format(iteration, inertia, lloyd_messages ? "." : ""));
    };
    hooks.settled = [](std::size_t iteration) {
        py::gil_scoped_acquire acquire;
        py::print(py::str("Converged at iteration {}: strict convergence.").format(iteration));
    };
    hooks.within_tolerance = [](std::size_t iteration, double shift, double tol) {
        py::gil_scoped_acquire acquire;
        py::print(py::str("Converged at iteration {}: center shift {} within tolerance {}.")
                      .format(iteration, shift, tol));
    };
    return hooks;
}

}  // namespace

void register_sparse_kmeans(py::module_& module) {
    module.def(
        "sparse_kmeans_plusplus_indices",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t rows, std::size_t columns, const py::object& sample_weight,
           std::size_t first, const py::object& uniforms) {
            const CompressedMatrix X = read_rows(offsets, indices, values, rows, columns);
            Doubles weights;
            const double* w = read_weights(sample_weight, weights, rows);
            require(first < rows, "first must be the index of a row of X");
            const Doubles draws = Doubles::ensure(uniforms);
            if (!draws) throw py::error_already_set();
            require(draws.ndim() == 2, "uniforms must be a (k - 1, trials) array");
            // The first centre is given, so uniforms has one row for each further one: 4 rows of
            // draws mean k = 5. With no rows k is 1, nothing is drawn, and the check below lets
            // the trial count be 0.
            const std::size_t k = static_cast<std::size_t>(draws.shape(0)) + 1;
            const std::size_t trials = static_cast<std::size_t>(draws.shape(1));
            require(k == 1 || trials > 0, "uniforms must hold at least one trial per step");
            std::vector<std::int64_t> chosen;
            run_released([&] {
                // The row norms are computed once here and handed to the seeding as a pointer, so
                // the vector must live until that call returns.
                const std::vector<double> norms = sparse_row_norms(X);
                chosen = sparse_kmeans_plusplus(X, norms.data(), w, k, first, draws.data(), trials);
            });
            py::array_t<std::int64_t> out(static_cast<py::ssize_t>(k));
            std::copy(chosen.begin(), chosen.end(), out.mutable_data());
            return out;
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("rows"),
        py::arg("columns"), py::arg("sample_weight"), py::arg("first"), py::arg("uniforms"),
        "Rows of the greedy k-means++ centres of CSR X: the first given, then one of each row "
        "of uniforms' candidates (k - 1 rows of trials draws in [0, 1))");
    module.def(
        "sparse_lloyd",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t rows, std::size_t columns, const py::object& sample_weight,
           const py::object& centers, std::size_t max_iter, double tol, bool verbose,
           bool lloyd_messages) {
            const CompressedMatrix X = read_rows(offsets, indices, values, rows, columns);
            Doubles weights;
            const double* w = read_weights(sample_weight, weights, rows);
            // The run writes its centres into the caller's own array. An array of another type
            // would be converted to a copy, and the updates would land there instead, so the type
            // is tested and not converted, unlike in read_centres.
            require(py::isinstance<py::array_t<double>>(centers),
                    "centers must be a float64 array");
            auto centres = centers.cast<py::array_t<double>>();
            require(centres.ndim() == 2 && static_cast<std::size_t>(centres.shape(1)) == columns &&
                        (centres.flags() & py::array::c_style) != 0 && centres.writeable(),
                    "centers must be a writable, C-ordered (k, n_features) array with the "
                    "features of X");
            const std::size_t k = static_cast<std::size_t>(centres.shape(0));
            require(k > 0, "centers must hold at least one centre");
            require(max_iter > 0, "max_iter must be at least 1");
            require(k <= rows, "there must be at least as many rows as centres");
            const SparseLloydHooks hooks = python_hooks(verbose, lloyd_messages);
            // The pointer is taken before run_released and stays valid because centres holds a
            // reference to the array. The tuple returns the same memory with the final centres in
            // it, so a caller who needs the starting ones has to copy them first.
            double* centre_data = centres.mutable_data();
            SparseLloydRun run;
            run_released([&] { run = sparse_lloyd(X, w, centre_data, k, max_iter, tol, hooks); });
            return py::make_tuple(label_array(run.labels), run.inertia, centres, run.iterations);
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("rows"),
        py::arg("columns"), py::arg("sample_weight"), py::arg("centers"), py::arg("max_iter"),
        py::arg("tol"), py::arg("verbose") = false, py::arg("lloyd_messages") = true,
        "(labels, inertia, centers, n_iter) of scikit-learn's Lloyd run on CSR X from the given "
        "centres, which the run's replace in place (centers is returned); verbose prints its "
        "messages (ending in a full stop with lloyd_messages)");
    module.def(
        "sparse_assignment",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t rows, std::size_t columns, const py::object& sample_weight,
           const py::object& centers, bool with_inertia, bool check_finite) {
            const CompressedMatrix X = read_rows(offsets, indices, values, rows, columns);
            Doubles weights;
            const double* w = read_weights(sample_weight, weights, rows);
            std::size_t k = 0;
            const Doubles centres = read_centres(centers, columns, k);
            const double* centre_data = centres.data();
            // The labels are written straight into the NumPy array through a raw pointer. The
            // array is created before the native call because allocating it needs the interpreter
            // lock.
            py::array_t<std::int32_t> labels(static_cast<py::ssize_t>(rows));
            std::int32_t* label_data = labels.mutable_data();
            double inertia = 0.0;
            bool finite = true;
            run_released([&] {
                const FeatureMajorCentres screened = feature_major_centres(centre_data, k, columns);
                // A null pointer asks for no check. finite then keeps its starting value of true,
                // and the test after the call passes whatever X holds.
                inertia = sparse_assign(X, w, screened, label_data, with_inertia,
                                        check_finite ? &finite : nullptr);
            });
            require(finite, "X contains NaN or infinity");
            const py::object total =
                with_inertia ? py::object(py::float_(inertia)) : py::object(py::none());
            return py::make_tuple(labels, total);
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("rows"),
        py::arg("columns"), py::arg("sample_weight"), py::arg("centers"),
        py::arg("with_inertia") = true, py::arg("check_finite") = false,
        "(labels, inertia) of CSR X's nearest centres; the inertia is None without with_inertia; "
        "with check_finite, a NaN or infinite value of X raises ValueError");
    module.def(
        "sparse_cluster_sums",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t rows, std::size_t columns, const py::object& centers) {
            const CompressedMatrix X = read_rows(offsets, indices, values, rows, columns);
            std::size_t k = 0;
            const Doubles centres = read_centres(centers, columns, k);
            const double* centre_data = centres.data();
            // Native labels are enough here: they link the assignment to the totals and are not
            // returned. Both steps use null weights, so each row counts as 1 and the counts are
            // numbers of rows, held as float64.
            std::vector<int> labels(rows);
            ClusterTotals totals;
            double inertia = 0.0;
            bool finite = true;
            run_released([&] {
                const FeatureMajorCentres screened = feature_major_centres(centre_data, k, columns);
                inertia = sparse_assign(X, nullptr, screened, labels.data(), true, &finite);
                // Totals are formed only for finite data. When they are skipped, the test below
                // throws before anything reads the empty totals.
                if (finite) totals = sparse_cluster_totals(X, nullptr, labels.data(), k);
            });
            require(finite, "X contains NaN or infinity");
            py::array_t<double> sums(
                {static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(columns)});
            // The array is C-ordered, so the sums are laid out as k runs of columns values: with 3
            // features, the sums of cluster 1 start at element 3.
            std::copy(totals.sums.begin(), totals.sums.end(), sums.mutable_data());
            py::array_t<double> counts(static_cast<py::ssize_t>(k));
            std::copy(totals.weights.begin(), totals.weights.end(), counts.mutable_data());
            return py::make_tuple(sums, counts, inertia);
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("rows"),
        py::arg("columns"), py::arg("centers"),
        "(per-cluster sums, counts, inertia) of CSR X's rows under nearest-centre assignment, "
        "as cluster_sums gives them for a dense block");
    module.def(
        "sparse_centre_distances",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t rows, std::size_t columns, const py::object& centers, bool check_finite) {
            const CompressedMatrix X = read_rows(offsets, indices, values, rows, columns);
            std::size_t k = 0;
            const Doubles centres = read_centres(centers, columns, k);
            const double* centre_data = centres.data();
            bool finite = true;
            // The result is dense, with rows * k values even though X is sparse, and is filled in
            // place by the native call. If the finite check fails, the exception discards it and
            // the caller sees no partial distances.
            py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(k)});
            double* out_data = out.mutable_data();
            run_released([&] {
                const FeatureMajorCentres screened = feature_major_centres(centre_data, k, columns);
                sparse_centre_distances(X, screened, out_data, check_finite ? &finite : nullptr);
            });
            require(finite, "X contains NaN or infinity");
            return out;
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("rows"),
        py::arg("columns"), py::arg("centers"), py::arg("check_finite") = false,
        "Row-major (n, k) Euclidean distances of CSR X's rows to the centres; with "
        "check_finite, a NaN or infinite value of X raises ValueError");
    module.def(
        "sparse_mean_feature_variance",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t rows, std::size_t columns) {
            const CompressedMatrix X = read_rows(offsets, indices, values, rows, columns);
            double variance = 0.0;
            // The result is assigned to a local outside the lambda and becomes a Python float only
            // when the binding returns, after the native call.
            run_released([&] { variance = sparse_mean_feature_variance(X); });
            return variance;
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("rows"),
        py::arg("columns"),
        "Mean over the features of CSR X of their variances (absent entries are zeros)");
}
