/*
 * Runs the passes of a k-means fit that go over the samples, as plain functions without state
 * between calls. with_rows checks X and picks its precision, and the read_ helpers bring weights,
 * centres and labels into aligned, contiguous buffers of checked shape. The numerical pass then
 * works on pointers inside run_released, and its results go back as new arrays or a float. What
 * one Lloyd step leaves for the next (gaps, labels and centres) is held by the caller and passed
 * in again; gaps is the one argument written in place.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <tbb/task_arena.h>

#include "cluster/greedy_seeding.h"
#include "cluster/lloyd_steps.h"
#include "core/interruption.h"
#include "extension/registrations.h"
#include "extension/released_call.h"

// The passes of the package's KMeans over its samples: greedy k-means++
// seeding from random numbers drawn in Python, the Lloyd assignment with the
// update's sums, and the per-label inertia and distances. X is read in place
// (C order, float32 or float64, as scikit-learn's validation leaves it); the
// Python side keeps the k x m bookkeeping of the iterations.

namespace {

// The message is built on every call, even when the condition holds, so this belongs outside loops
// over samples.
void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// values as a C-ordered, aligned array of dtype: NumPy's other conversions
// pass an array at an odd address (a view into bytes) through unchanged,
// and its values cannot be read in place.
py::array aligned_array(const py::handle& values, const py::dtype& dtype) {
    // "C" and "A" ask numpy.require for C order and alignment. An array that already meets them
    // and has the dtype comes back as it is, so the result may share the caller's memory.
    return py::module_::import("numpy").attr("require")(values, dtype, "CA");
}

// Looks at the first element only. In a contiguous array the others follow at whole multiples of
// the element size, so they are aligned as well. A float64 array at an address with remainder 4
// modulo 8 fails.
bool is_aligned(const py::array& X) {
    return reinterpret_cast<std::uintptr_t>(X.data()) % static_cast<std::uintptr_t>(X.itemsize()) ==
           0;
}

// Calls work(rows) with X viewed in its own precision, in place unless X
// lies at an odd address.
template <class Work>
auto with_rows(const py::array& given, Work&& work) {
    // An X in another memory order is refused instead of copied, so the caller has to prepare it.
    require(given.ndim() == 2, "X must be a 2-dimensional array");
    require((given.flags() & py::array::c_style) != 0, "X must be C-contiguous");
    // Holds the copy, if one was made, while work runs; work must therefore return nothing that
    // points into rows.
    const py::array X = is_aligned(given) ? given : aligned_array(given, given.dtype());
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    const std::size_t m = static_cast<std::size_t>(X.shape(1));
    // isinstance compares the dtype and converts nothing. The return type is deduced from both
    // calls, so work must return the same type for float and double rows.
    if (py::isinstance<py::array_t<double>>(X)) {
        return work(DenseRows<double>{static_cast<const double*>(X.data()), n, m});
    }
    if (py::isinstance<py::array_t<float>>(X)) {
        return work(DenseRows<float>{static_cast<const float*>(X.data()), n, m});
    }
    throw std::invalid_argument("X must hold float32 or float64 values");
}

// k point-major centres of as many features as X has.
std::vector<double> read_centres(const py::array_t<double>& centres, std::size_t m,
                                 std::size_t& k) {
    // The shape is checked before k is written, and the values are copied into a vector that no
    // longer depends on the Python array. Three centres of 2 features give 6 values, with centre 2
    // starting at element 4.
    require(centres.ndim() == 2 && static_cast<std::size_t>(centres.shape(1)) == m,
            "centers must be a (k, n_features) array with the features of X");
    k = static_cast<std::size_t>(centres.shape(0));
    require(k > 0, "centers must hold at least one centre");
    const py::array contiguous = aligned_array(centres, py::dtype::of<double>());
    const double* values = static_cast<const double*>(contiguous.data());
    return std::vector<double>(values, values + contiguous.size());
}

// Sample weights, one per row, or null (unit weights) for None.
const double* read_weights(const py::object& sample_weight, py::array_t<double>& kept,
                           std::size_t n) {
    // A null pointer tells the passes to use unit weights.
    if (sample_weight.is_none()) return nullptr;
    // The returned pointer leads into kept, which belongs to the caller and has to live until the
    // pass is over.
    kept = aligned_array(sample_weight, py::dtype::of<double>());
    require(kept.ndim() == 1 && static_cast<std::size_t>(kept.shape(0)) == n,
            "sample_weight must hold one value per row of X");
    return kept.data();
}

// Labels of int32 (scikit-learn's dtype), one per row.
py::array_t<std::int32_t> read_labels(const py::array& labels, std::size_t n, std::size_t k) {
    // Labels of another dtype are refused, not converted. k is the number of centres, so it must
    // be known before this is called.
    require(py::isinstance<py::array_t<std::int32_t>>(labels) && labels.ndim() == 1 &&
                static_cast<std::size_t>(labels.shape(0)) == n &&
                (labels.flags() & py::array::c_style) != 0,
            "labels must be a contiguous int32 array with one value per row of X");
    const py::array_t<std::int32_t> typed = aligned_array(labels, labels.dtype());
    // One test for all labels: a message built per label would cost more
    // than the pass that reads them.
    const std::int32_t* values = typed.data();
    bool in_range = true;
    for (std::size_t i = 0; i < n; ++i) {
        // Uses & so that both tests run without a branch. With k = 3, labels 0 to 2 pass, while 3
        // and -1 clear in_range for good; with no rows it stays true.
        in_range &= (values[i] >= 0) & (static_cast<std::size_t>(values[i]) < k);
    }
    require(in_range, "labels must lie between 0 and the number of centres - 1");
    return typed;
}

}  // namespace

// X is taken as py::array, which pybind11 accepts without converting, so with_rows sees the
// caller's own dtype. The centers parameters are py::array_t<double> and may be converted on the
// way in.
void register_kmeans_fit(py::module_& module) {
    module.def(
        "kmeans_plusplus_indices",
        [](const py::array& X, const py::object& sample_weight, std::size_t first,
           const py::array_t<double>& uniforms) {
            return with_rows(X, [&](const auto& rows) {
                py::array_t<double> weights;
                const double* w = read_weights(sample_weight, weights, rows.rows);
                // first is unsigned, so this one comparison is enough, and it also refuses an X
                // without rows.
                require(first < rows.rows, "first must be the index of a row of X");
                require(uniforms.ndim() == 2, "uniforms must be a (k - 1, trials) array");
                const py::array_t<double> draws = aligned_array(uniforms, py::dtype::of<double>());
                // The number of centres follows from the draws, as the first centre is given:
                // uniforms of shape (7, 4) mean 8 centres with 4 candidates at each of 7 steps.
                // Zero rows mean k = 1.
                const std::size_t k = static_cast<std::size_t>(draws.shape(0)) + 1;
                const std::size_t trials = static_cast<std::size_t>(draws.shape(1));
                // With a single centre there is no step to draw for, so an empty second dimension
                // is allowed in that case.
                require(k == 1 || trials > 0, "uniforms must hold at least one trial per step");
                require(trials <= 64, "uniforms must hold at most 64 trials per step");
                std::vector<std::int64_t> indices;
                run_released([&] {
                    indices = greedy_kmeans_plusplus(rows, w, k, first, draws.data(), trials);
                });
                // out has room for k indices and the copy below writes as many as the seeding
                // returned, so that must not be more than k.
                py::array_t<std::int64_t> out(static_cast<py::ssize_t>(k));
                std::copy(indices.begin(), indices.end(), out.mutable_data());
                return out;
            });
        },
        py::arg("X"), py::arg("sample_weight"), py::arg("first"), py::arg("uniforms"),
        "Row indices of the greedy k-means++ centres: the first given, then one of each row "
        "of uniforms' candidates (k - 1 rows of trials draws in [0, 1))");
    // Has two routes: without gaps a plain assignment, with gaps the one that uses and updates
    // bounds. Both fill the same LloydTotals, so the code after the pass is shared.
    module.def(
        "lloyd_assignment",
        [](const py::array& X, const py::object& sample_weight, const py::array_t<double>& centers,
           bool with_sums, bool with_inertia, bool check_finite, const py::object& gaps,
           const py::object& previous_labels, const py::object& previous_centers) {
            return with_rows(X, [&](const auto& rows) {
                py::array_t<double> weights;
                const double* w = read_weights(sample_weight, weights, rows.rows);
                std::size_t k = 0;
                const std::vector<double> centres = read_centres(centers, rows.columns, k);
                // The pointers in bounds start out null, and a null gaps is what selects the plain
                // assignment further down.
                AssignmentBounds bounds;
                // Declared outside the block below because bounds keeps pointers into both buffers
                // until the released call ends.
                py::array_t<std::int32_t> previous;
                std::vector<double> previous_centres;
                if (!gaps.is_none()) {
                    // assign_with_bounds takes neither of these two flags, so a request that needs
                    // them set otherwise is turned down here.
                    require(with_sums && !check_finite,
                            "gaps are kept by the Lloyd assignment with sums only");
                    // The gaps are written into the caller's own array. The dtype has to match
                    // already, since a conversion would put them in a copy that the caller never
                    // sees.
                    require(py::isinstance<py::array_t<float>>(gaps),
                            "gaps must be a float32 array");
                    py::array_t<float> typed = gaps.cast<py::array_t<float>>();
                    // One row of gaps, or a second of reaches below it.
                    const bool with_reaches = typed.ndim() == 2 && typed.shape(0) == 2;
                    // The dimension test comes first, so the length is read only from an array of
                    // one or two dimensions. The last axis holds the rows of X in both layouts.
                    require(
                        (typed.ndim() == 1 || with_reaches) &&
                            static_cast<std::size_t>(typed.shape(typed.ndim() - 1)) == rows.rows &&
                            (typed.flags() & py::array::c_style) != 0 && typed.writeable() &&
                            is_aligned(typed),
                        "gaps must be a writable, aligned, contiguous array with one value "
                        "per row of X, or two rows of them");
                    bounds.gaps = typed.mutable_data();
                    // The second row follows directly in the contiguous buffer: with 100 rows of
                    // X, gaps takes elements 0 to 99 and reaches starts at 100.
                    if (with_reaches) bounds.reaches = bounds.gaps + rows.rows;
                    // Both are None when there is no earlier assignment to build on, and bounds
                    // then carries no previous pointers.
                    require(previous_labels.is_none() == previous_centers.is_none(),
                            "previous_labels and previous_centers go together");
                    if (!previous_labels.is_none()) {
                        // The labels refer to the previous centres but are checked against the
                        // current k; the test on previous_k below makes the two counts equal.
                        previous = read_labels(previous_labels, rows.rows, k);
                        std::size_t previous_k = 0;
                        previous_centres = read_centres(
                            previous_centers.cast<py::array_t<double>>(), rows.columns, previous_k);
                        require(previous_k == k, "previous_centers must hold as many centres");
                        bounds.previous_labels = previous.data();
                        bounds.previous_centres = previous_centres.data();
                    }
                }
                // A fresh array, so the pass does not overwrite previous_labels while it may still
                // be reading them.
                py::array_t<std::int32_t> labels(static_cast<py::ssize_t>(rows.rows));
                std::int32_t* label_data = labels.mutable_data();
                LloydTotals totals;
                run_released([&] {
                    totals = bounds.gaps == nullptr
                                 ? assign_to_centres(rows, w, centres, k, label_data, with_sums,
                                                     with_inertia, check_finite)
                                 : assign_with_bounds(rows, w, centres, k, label_data, with_inertia,
                                                      bounds);
                });
                // The finding is carried out of the pass in totals and raised here, where the lock
                // is held again; the labels are then dropped.
                require(totals.finite, "X contains NaN or infinity");
                // Both arms are wrapped in py::object because a float and None have no common type
                // for the conditional.
                const py::object inertia =
                    with_inertia ? py::object(py::float_(totals.inertia)) : py::object(py::none());
                // The tuple has four entries in either case, so Python can unpack it the same way.
                // Calls with gaps never leave here, as they require with_sums.
                if (!with_sums) return py::make_tuple(labels, py::none(), py::none(), inertia);
                py::array_t<double> sums(
                    {static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(rows.columns)});
                // totals.sums is flat with one run of columns per centre, which is the row order
                // of the (k, columns) array.
                std::copy(totals.sums.begin(), totals.sums.end(), sums.mutable_data());
                py::array_t<double> in_clusters(static_cast<py::ssize_t>(k));
                std::copy(totals.weights.begin(), totals.weights.end(), in_clusters.mutable_data());
                return py::make_tuple(labels, sums, in_clusters, inertia);
            });
        },
        py::arg("X"), py::arg("sample_weight"), py::arg("centers"), py::arg("with_sums"),
        py::arg("with_inertia") = true, py::arg("check_finite") = false,
        py::arg("gaps") = py::none(), py::arg("previous_labels") = py::none(),
        py::arg("previous_centers") = py::none(),
        "(labels, weighted sums per centre, weight per centre, inertia) of the nearest-centre "
        "assignment; the sums are None without with_sums, the inertia without with_inertia; "
        "with check_finite, a NaN or infinite value of X raises ValueError. gaps (float32, one "
        "per row) are set for the next assignment, which, given the labels and centres of "
        "this one, measures only the rows whose label may have changed; gaps of shape (2, n) "
        "keep each row's reach to its centre as well, for a test on the centres' separations");
    module.def(
        "labelled_inertia",
        [](const py::array& X, const py::object& sample_weight, const py::array_t<double>& centers,
           const py::array& labels) {
            return with_rows(X, [&](const auto& rows) {
                py::array_t<double> weights;
                const double* w = read_weights(sample_weight, weights, rows.rows);
                std::size_t k = 0;
                const std::vector<double> centres = read_centres(centers, rows.columns, k);
                // Has to come after read_centres, which sets the k that bounds the labels.
                const auto typed = read_labels(labels, rows.rows, k);
                double inertia = 0.0;
                run_released(
                    [&] { inertia = labelled_inertia(rows, w, centres, k, typed.data()); });
                return inertia;
            });
        },
        py::arg("X"), py::arg("sample_weight"), py::arg("centers"), py::arg("labels"),
        "Weighted sum of the squared distances of the samples to the centres of their labels");
    // Takes no sample weights: the result has one value per row, and any weighting is left to the
    // caller.
    module.def(
        "labelled_distances",
        [](const py::array& X, const py::array_t<double>& centers, const py::array& labels) {
            return with_rows(X, [&](const auto& rows) {
                std::size_t k = 0;
                const std::vector<double> centres = read_centres(centers, rows.columns, k);
                const auto typed = read_labels(labels, rows.rows, k);
                py::array_t<double> out(static_cast<py::ssize_t>(rows.rows));
                double* out_data = out.mutable_data();
                run_released([&] { labelled_distances(rows, centres, k, typed.data(), out_data); });
                return out;
            });
        },
        py::arg("X"), py::arg("centers"), py::arg("labels"),
        "Squared distance of every sample to the centre of its label");
    module.def(
        "centre_distances",
        [](const py::array& X, const py::array_t<double>& centers) {
            return with_rows(X, [&](const auto& rows) {
                std::size_t k = 0;
                const std::vector<double> centres = read_centres(centers, rows.columns, k);
                // Holds one value for each pair of row and centre, so it grows with both: 1000
                // rows and 8 centres take 8000 doubles, with row i starting at element i * 8.
                py::array_t<double> out(
                    {static_cast<py::ssize_t>(rows.rows), static_cast<py::ssize_t>(k)});
                double* out_data = out.mutable_data();
                run_released([&] { centre_distances(rows, centres, k, out_data); });
                return out;
            });
        },
        py::arg("X"), py::arg("centers"), "Row-major (n, k) Euclidean distances to the centres");
    module.def(
        "mean_feature_variance",
        [](const py::array& X) {
            return with_rows(X, [&](const auto& rows) {
                // A double for either precision of X, which also gives with_rows the single return
                // type it needs.
                double variance = 0.0;
                run_released([&] { variance = mean_feature_variance(rows); });
                return variance;
            });
        },
        py::arg("X"), "Mean over the features of their variances, np.mean(np.var(X, axis=0))");
}
