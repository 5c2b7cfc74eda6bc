/*
 * Exposes dense and sparse PCA computations to Python: covariance eigenvectors, a centred SVD, a
 * randomized SVD, Lanczos iterations, projections and feature moments. A typical binding checks
 * and converts its arguments while it holds the interpreter lock, runs the numeric core inside
 * run_unowned, and builds NumPy results once that call has returned. Two bindings differ: fit_pca
 * runs on the caller's estimator, and lanczos_eigenpairs keeps the lock because its operator is a
 * Python function. Vectors that hold a matrix leave through row_major_array or column_major_array,
 * which take over the buffer, so such a vector must not be read after it is handed over.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "bindings/array_adapters.h"
#include "bindings/kept_model.h"
#include "cluster/centred_products.h"
#include "cluster/centred_svd.h"
#include "cluster/pca.h"
#include "cluster/pca_projection.h"
#include "cluster/randomized_range.h"
#include "cluster/scatter_statistics.h"
#include "cluster/thick_restart_lanczos.h"
#include "core/feature_sums.h"
#include "core/serial_blas.h"
#include "core/sparse_products.h"
#include "extension/block_arrays.h"
#include "extension/compressed_arrays.h"
#include "extension/registrations.h"

namespace {

// Work that belongs to no estimator runs as a call on a private anchor: the
// interpreter lock is released, OpenBLAS kept on one thread and Ctrl-C
// honoured exactly as in an estimator's own calls.
template <class Work>
auto run_unowned(Work&& work) -> decltype(work()) {
    // Each call builds its own anchor, so calls running at once in several threads do not meet on
    // one object. Since the lock is released while work runs, work must touch no Python object:
    // callers take pointers and sizes beforehand and build arrays afterwards.
    const PCA anchor(0);
    return run_native(anchor, Access::shared, std::forward<Work>(work));
}

// values handed to NumPy without a copy: the array owns them from now on.
py::capsule owner_of(std::vector<double>*& owned, std::vector<double>&& values) {
    // Moving the vector to the heap hands over its buffer, so no element is copied and the data
    // keeps its address. The pointer comes back through owned because the caller still needs
    // data(), which the capsule's untyped pointer cannot give.
    owned = new std::vector<double>(std::move(values));
    // The capsule holds the vector object, not its buffer, so the deleter must cast back to the
    // vector type. It runs when the last array that refers to the capsule is gone.
    return py::capsule(owned,
                       [](void* pointer) { delete static_cast<std::vector<double>*>(pointer); });
}

// A column-major rows x columns matrix.
DoubleArray column_major_array(std::vector<double>&& values, std::size_t rows,
                               std::size_t columns) {
    std::vector<double>* owned = nullptr;
    py::capsule release = owner_of(owned, std::move(values));
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    // Strides are in bytes: one double down a column, a whole column of rows doubles to the next.
    // With 3 rows, entry (1, 1) lies 8 + 24 = 32 bytes in, which is element 4 of the vector.
    // Passing release as the base makes the array refer to the buffer instead of copying it.
    return DoubleArray({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)},
                       {item, item * static_cast<py::ssize_t>(rows)}, owned->data(), release);
}

// The counterpart of column_major_array for vectors stored row after row. No strides are given, so
// pybind11 assumes C order: with 3 columns, entry (1, 1) is element 4. The vector must hold rows *
// columns values.
DoubleArray row_major_array(std::vector<double>&& values, std::size_t rows, std::size_t columns) {
    std::vector<double>* owned = nullptr;
    py::capsule release = owner_of(owned, std::move(values));
    return DoubleArray({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)},
                       owned->data(), release);
}

// Copies a 1-D array into a vector, which native code can then use without the interpreter lock.
// Other shapes are refused rather than flattened, so an (m, 1) column does not pass for m values.
std::vector<double> read_vector(const NumpyArray& values, const char* name) {
    if (values.ndim() != 1) {
        throw std::invalid_argument(std::string(name) + " must be 1-dimensional");
    }
    return to_vector(values);
}

// A 2-D array's values in column-major order.
std::vector<double> read_column_major(const NumpyArray& values, std::size_t& rows,
                                      std::size_t& columns, const char* name) {
    if (values.ndim() != 2) {
        throw std::invalid_argument(std::string(name) + " must be 2-dimensional");
    }
    using FortranArray = py::array_t<double, py::array::f_style | py::array::forcecast>;
    // Converting to Fortran order first makes the data contiguous by columns, so one range copy
    // takes it all: [[1, 2, 3], [4, 5, 6]] becomes 1, 4, 2, 5, 3, 6. The shape is read from the
    // converted array and handed back through rows and columns.
    const auto fortran = FortranArray::ensure(values);
    if (!fortran) throw py::error_already_set();
    rows = static_cast<std::size_t>(fortran.shape(0));
    columns = static_cast<std::size_t>(fortran.shape(1));
    return std::vector<double>(fortran.data(), fortran.data() + rows * columns);
}

using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A 1-D float64 array without a copy where it already is one.
Vector read_in_place(const NumpyArray& values, const char* name) {
    // Unlike read_vector, this returns an array that may share the caller's memory. The returned
    // object keeps that memory alive, so it must outlive every use of its data() pointer,
    // including those inside a native call.
    const auto vector = Vector::ensure(values);
    if (!vector) throw py::error_already_set();
    if (vector.ndim() != 1)
        throw std::invalid_argument(std::string(name) + " must be 1-dimensional");
    return vector;
}

// Gathers the iteration's parameters for both Lanczos bindings. v0 is checked but not stored: its
// pointer goes to leading_eigenpairs separately and carries no length, so its agreement with size
// has to be settled here.
LanczosSettings read_lanczos_settings(std::size_t size, std::size_t k, std::size_t basis,
                                      double tol, std::size_t max_restarts, const Vector& v0) {
    if (static_cast<std::size_t>(v0.size()) != size) {
        throw std::invalid_argument("v0 must hold one value per row of G");
    }
    LanczosSettings settings;
    settings.size = size;
    settings.k = k;
    settings.basis = basis;
    settings.tol = tol;
    settings.max_restarts = max_restarts;
    return settings;
}

// Builds the result shared by both Lanczos bindings. The number of pairs is taken from the
// eigenvalues, and vectors must hold that many rows of size entries. The flags are turned into
// real booleans one by one, so Python gets a bool array.
py::tuple eigenpairs_tuple(LanczosEigenpairs&& pairs, std::size_t size) {
    const std::size_t k = pairs.values.size();
    py::array_t<bool> converged(static_cast<py::ssize_t>(k));
    for (std::size_t i = 0; i < k; ++i) converged.mutable_data()[i] = pairs.converged[i] != 0;
    return py::make_tuple(vector_array(pairs.values),
                          row_major_array(std::move(pairs.vectors), k, size), converged,
                          pairs.restarts, pairs.products);
}

// The spelling must match exactly, case included: 'LU' is accepted and 'lu' throws. The caller
// translates the name before the native work starts, so a wrong one costs no pass over X.
PowerNormalizer read_normalizer(const std::string& name) {
    if (name == "none") return PowerNormalizer::none;
    if (name == "LU") return PowerNormalizer::lu;
    if (name == "QR") return PowerNormalizer::qr;
    throw std::invalid_argument("power_iteration_normalizer must be 'none', 'LU' or 'QR', not '" +
                                name + "'");
}

}  // namespace

// The PCA fit that also returns what it learns of the covariance, and the
// package's other solvers and projection on the centred data, every one
// reading X where it lies.
void register_pca_fit(py::module_& module) {
    module.def(
        "fit_pca",
        [](PCA& estimator, NumpyArray X) {
            // X is read where it lies, exactly as the core's fit reads it.
            const PinnedMatrix pinned =
                pin_feature_matrix(X, "fit_pca: X must be a 2-dimensional array");
            const StridedMatrix& view = pinned.view;
            // The estimator and previous both go to the native call, so previous has to be built
            // before it, while the estimator still has the state it had on entry.
            KeptModel<PCA> previous(estimator);
            PCASpectrum spectrum;
            // The fit fills spectrum by reference, and the tuple is built only after run has
            // returned. view refers into pinned, which therefore has to stay in scope for the
            // whole call.
            NativeCall(estimator, previous).run([&] { estimator.fit(view, spectrum); });
            return py::make_tuple(vector_array(spectrum.variances), spectrum.total_variance);
        },
        py::arg("estimator"), py::arg("X"),
        "Fits a core PCA on X exactly as its fit does, and returns the eigenvalues of the kept "
        "components (in the components' order) and the covariance's trace.");
    module.def(
        "pca_covariance_axes",
        [](NumpyArray X) {
            const PinnedMatrix pinned =
                pin_feature_matrix(X, "pca_covariance_axes: X must be a 2-dimensional array");
            const StridedMatrix& view = pinned.view;
            const std::size_t m = view.m;
            double trace = 0.0;
            ScatterStatistics statistics;
            // The lambda fills trace and statistics, declared outside it, by reference, because
            // the result needs them as well as the axes it returns. The mean and scatter are moved
            // out of the temporary CentredScatter, which spares a copy of the m x m matrix.
            PrincipalAxes axes = run_unowned([&] {
                CentredScatter scatter = centred_scatter(view);
                statistics.count = scatter.count;
                statistics.mean = std::move(scatter.mean);
                statistics.scatter = std::move(scatter.scatter);
                // The trace is the sum of the feature variances: the diagonal of the scatter
                // matrix, divided by count - 1. With 5 rows and diagonal entries 8 and 4 it is 12
                // / 4 = 3. It covers all m features, whichever axes are later kept.
                for (std::size_t j = 0; j < m; ++j) trace += statistics.scatter[j * m + j];
                trace /= statistics.count - 1.0;
                // A value of X that is not finite leaves the means so; the
                // caller then raises its error, with nothing to decompose.
                for (double value : statistics.mean) {
                    if (!std::isfinite(value)) return PrincipalAxes();
                }
                return principal_axes(statistics, static_cast<int>(m));
            });
            // This is 0 after the early return for a mean that is not finite, and the components
            // then become an array of 0 rows and m columns, so the caller still gets a tuple of
            // the usual form.
            const std::size_t kept = axes.eigenvalues.size();
            return py::make_tuple(vector_array(statistics.mean), vector_array(axes.eigenvalues),
                                  row_major_array(std::move(axes.components), kept, m), trace);
        },
        py::arg("X"),
        "(mean, eigenvalues ascending, eigenvectors as rows in the same order, trace) of the "
        "covariance of X, formed in one pass by blocks of rows; no eigenvalues or eigenvectors "
        "when a mean is not finite.");
    module.def(
        "pca_centred_svd",
        [](NumpyArray X, bool with_u) {
            const PinnedMatrix pinned =
                pin_feature_matrix(X, "pca_centred_svd: X must be a 2-dimensional array");
            const StridedMatrix& view = pinned.view;
            std::vector<double> mean;
            // The means are computed first because centred_svd takes them as input; X itself is
            // never overwritten with centred values here. mean lives outside the lambda since it
            // is also part of the result.
            CentredSVD svd = run_unowned([&] {
                mean = feature_means(view);
                return centred_svd(view, mean, with_u);
            });
            py::object U = py::none();
            // U is wrapped only on request, and its slot in the tuple holds None otherwise. It has
            // one row per row of X and svd.k columns, while Vt has svd.k rows and one column per
            // feature.
            if (with_u) U = column_major_array(std::move(svd.U), view.n, svd.k);
            return py::make_tuple(vector_array(mean), vector_array(svd.singular_values),
                                  column_major_array(std::move(svd.Vt), svd.k, view.m), U);
        },
        py::arg("X"), py::arg("with_u"),
        "(mean, s, Vt, U or None) of the thin SVD of X less its feature means, singular values "
        "decreasing.");
    module.def(
        "pca_randomized_svd",
        [](NumpyArray X, bool transposed, NumpyArray omega, std::size_t n_components, int n_iter,
           const std::string& normalizer) {
            const PinnedMatrix pinned =
                pin_feature_matrix(X, "pca_randomized_svd: X must be a 2-dimensional array");
            const StridedMatrix& view = pinned.view;
            std::size_t rows = 0;
            std::size_t r = 0;
            const std::vector<double> test_matrix = read_column_major(omega, rows, r, "omega");
            // A is X, or its transpose when transposed is set, and omega multiplies A from the
            // right. For X of 100 rows and 5 features, omega needs 5 rows, or 100 when transposed.
            // Its column count r is free here and goes on to randomized_factors.
            if (rows != (transposed ? view.n : view.m)) {
                throw std::invalid_argument("omega must have one row per column of A");
            }
            const PowerNormalizer kind = read_normalizer(normalizer);
            std::vector<double> mean;
            double sum_of_squares = 0.0;
            RandomizedFactors factors = run_unowned([&] {
                mean = feature_means(view);
                // Taken on X in its own orientation even when transposed is set: a transpose only
                // moves entries, so the sum of their squares is the same.
                sum_of_squares = centred_sum_of_squares(view, mean);
                return randomized_factors(view, mean, transposed, test_matrix, r, n_components,
                                          n_iter, kind);
            });
            // The shape of A decides the shapes of both factors. For X of 100 rows and 5 features,
            // U has 100 rows and Vt 5 columns; with transposed, U has 5 rows and Vt 100 columns.
            const std::size_t a_rows = transposed ? view.m : view.n;
            const std::size_t a_columns = transposed ? view.n : view.m;
            return py::make_tuple(
                vector_array(mean), column_major_array(std::move(factors.U), a_rows, factors.k),
                vector_array(factors.singular_values),
                column_major_array(std::move(factors.Vt), factors.k, a_columns), sum_of_squares);
        },
        py::arg("X"), py::arg("transposed"), py::arg("omega"), py::arg("n_components"),
        py::arg("n_iter"), py::arg("power_iteration_normalizer"),
        "(mean, U, s, Vt, sum of squares) of the randomized SVD of A = X less its feature means "
        "(or its transpose), from the test matrix omega; the sum of squares is of A's entries.");
    module.def(
        "pca_transform",
        [](const py::object& X_object, NumpyArray mean, NumpyArray components, NumpyArray scale) {
            // Taken as it is: a conversion would copy X, which is read in place.
            if (!py::isinstance<py::array>(X_object)) {
                throw std::invalid_argument("X must be a NumPy array");
            }
            const auto X = py::reinterpret_borrow<py::array>(X_object);
            if (X.ndim() != 2) {
                throw std::invalid_argument("pca_transform: X must be a 2-dimensional array");
            }
            // The element type is tested, not converted. Anything but float32 or float64, an
            // integer array for instance, is refused below, and the flag tells typed_matrix which
            // of the two to read.
            const bool single = py::isinstance<py::array_t<float>>(X);
            if (!single && !py::isinstance<py::array_t<double>>(X)) {
                throw std::invalid_argument("X must hold float64 or float32");
            }
            const TypedMatrix input = typed_matrix(X, single);
            const std::vector<double> centre = read_vector(mean, "mean");
            std::size_t d = 0;
            std::size_t m = 0;
            std::vector<double> axes = read_column_major(components, d, m, "components");
            // The projection reads the components row-major.
            std::vector<double> rows(d * m);
            // Turns the column-major copy into rows. With d = 2 components of m = 3 features,
            // feature 2 of component 0 moves from axes[0 + 2 * 2] = axes[4] to rows[2].
            for (std::size_t c = 0; c < d; ++c) {
                for (std::size_t j = 0; j < m; ++j) rows[c * m + j] = axes[c + j * d];
            }
            // Checked before the native call because the projection is handed rows and d, and the
            // length of a component has to equal the feature count of X.
            if (m != input.features) {
                throw std::invalid_argument("X has " + std::to_string(input.features) +
                                            " features but the components have " +
                                            std::to_string(m));
            }
            const std::vector<double> divisors = read_vector(scale, "scale");
            Projection projection =
                run_unowned([&] { return pca_projection(input, centre, rows, d, divisors); });
            const auto shape = std::vector<py::ssize_t>{static_cast<py::ssize_t>(input.rows),
                                                        static_cast<py::ssize_t>(d)};
            // Without a score buffer the caller still gets an array of the expected shape, but its
            // entries are not set; the finite flag goes along with it.
            if (!projection.scores) return py::make_tuple(DoubleArray(shape), projection.finite);
            double* scores = projection.scores.get();
            // The raw pointer is saved on the line before, since release() leaves the smart
            // pointer empty. From here on the capsule alone owns the buffer, and it frees it with
            // delete[] because this is a plain array and not a vector as in owner_of.
            const py::capsule release(projection.scores.release(),
                                      [](void* values) { delete[] static_cast<double*>(values); });
            return py::make_tuple(DoubleArray(shape, scores, release), projection.finite);
        },
        py::arg("X"), py::arg("mean"), py::arg("components"), py::arg("scale"),
        "(scores, finite): the row-major X componentsᵀ - mean componentsᵀ, each column divided "
        "by its scale (none when scale is empty), X read in place in float64 or float32; and "
        "whether X is finite (the scores mean nothing otherwise).");
    module.def(
        "pca_sparse_product",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t major, std::size_t minor, const py::object& factor, bool transposed) {
            const CompressedMatrix A = read_compressed(offsets, indices, values, major, minor);
            using Factor = py::array_t<double, py::array::c_style | py::array::forcecast>;
            const auto V = Factor::ensure(factor);
            if (!V) throw py::error_already_set();
            // The factor's rows must match the side of A that is summed over. For a CSR matrix of
            // 4 rows and 3 columns, A V needs 3 rows in V and gives 4, while the transposed
            // product needs 4 and gives 3. The native products get only a pointer and r, so the
            // row count is settled here.
            if (V.ndim() != 2 ||
                static_cast<std::size_t>(V.shape(0)) != (transposed ? major : minor)) {
                throw std::invalid_argument("the factor must be 2-D with one row per " +
                                            std::string(transposed ? "slot" : "index"));
            }
            const auto r = static_cast<std::size_t>(V.shape(1));
            std::vector<double> product = run_unowned([&] {
                return transposed ? minor_product(A, V.data(), r) : major_product(A, V.data(), r);
            });
            return row_major_array(std::move(product), transposed ? minor : major, r);
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("major"),
        py::arg("minor"), py::arg("factor"), py::arg("transposed"),
        "Row-major A V (A's major slots as rows; V one row per minor index), or Aᵀ V with "
        "transposed (V one row per slot), for the compressed matrix A given by its arrays.");
    module.def(
        "pca_sparse_gram_product",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t major, std::size_t minor, NumpyArray mean, NumpyArray v,
           bool mean_per_slot) {
            const CompressedMatrix A = read_compressed(offsets, indices, values, major, minor);
            const std::vector<double> centre = read_vector(mean, "mean");
            const std::vector<double> vector = read_vector(v, "v");
            if (vector.size() != minor) {
                throw std::invalid_argument("v must hold one value per minor index");
            }
            // Allocated at full length beforehand, because the operator writes its result through
            // a bare pointer. Input and output both have minor entries, as the Gram operator maps
            // that space to itself.
            std::vector<double> product(minor);
            run_unowned([&] {
                CentredGramProduct gram(A, centre.data(), centre.size(), mean_per_slot);
                gram(vector.data(), product.data());
            });
            return vector_array(product);
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("major"),
        py::arg("minor"), py::arg("mean"), py::arg("v"), py::arg("mean_per_slot"),
        "XcᵀXc v (CSR, the means per minor index) or XcXcᵀ v (CSC, mean_per_slot: the means "
        "per slot) of the implicitly centred X given by its arrays, in one pass over them.");
    module.def(
        "pca_sparse_lanczos",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t major, std::size_t minor, NumpyArray mean, bool mean_per_slot, bool on_major,
           std::size_t k, std::size_t basis, double tol, NumpyArray v0, std::size_t max_restarts) {
            const CompressedMatrix A = read_compressed(offsets, indices, values, major, minor);
            // The mean and v0 are read in place: the iteration's memory is
            // its basis.
            const Vector centre = read_in_place(mean, "mean");
            const Vector start = read_in_place(v0, "v0");
            // The operator is square, and on_major picks its side. For a CSR matrix of 1000 rows
            // and 50 columns it acts on vectors of 1000 entries with on_major and of 50 without,
            // and v0 has to have that length.
            const std::size_t size = on_major ? major : minor;
            const LanczosSettings settings =
                read_lanczos_settings(size, k, basis, tol, max_restarts, start);
            LanczosEigenpairs pairs = run_unowned([&] {
                CentredGramProduct gram(A, centre.data(), centre.size(), mean_per_slot, on_major);
                // Adapts the operator object to the callback type the solver takes. The lambda
                // holds gram by reference, so gram must live until leading_eigenpairs returns, as
                // it does within this block.
                const SymmetricProduct apply = [&](const double* v, double* out) { gram(v, out); };
                LanczosEigenpairs found = leading_eigenpairs(apply, start.data(), settings);
                // An eigenvector is determined only up to its sign, so the signs are fixed before
                // the result leaves. This works on k rows of size entries in place.
                flip_rows_to_largest(found.vectors.data(), k, size);
                return found;
            });
            return eigenpairs_tuple(std::move(pairs), size);
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("major"),
        py::arg("minor"), py::arg("mean"), py::arg("mean_per_slot"), py::arg("on_major"),
        py::arg("k"), py::arg("basis"), py::arg("tol"), py::arg("v0"), py::arg("max_restarts"),
        "(values, vectors, converged, restarts, products): the k leading eigenpairs of the "
        "centred Gram operator of pca_sparse_gram_product (on A's major side with on_major: "
        "XcXcᵀ for CSR, XcᵀXc for CSC) by thick-restart Lanczos with a basis "
        "of that many vectors, values decreasing, vectors as rows each with its largest entry "
        "positive, and per pair whether it met the test within max_restarts restarts.");
    module.def(
        "lanczos_eigenpairs",
        [](const py::function& product, std::size_t size, std::size_t k, std::size_t basis,
           double tol, NumpyArray v0, std::size_t max_restarts) {
            const Vector start = read_in_place(v0, "v0");
            const LanczosSettings settings =
                read_lanczos_settings(size, k, basis, tol, max_restarts, start);
            // The products are Python's: the interpreter lock stays held and
            // only OpenBLAS is kept on one thread for the dense steps.
            const SymmetricProduct apply = [&](const double* v, double* out) {
                // The solver's vector is copied into a new array for each product, so Python code
                // may keep or change its argument without touching the solver's memory. The answer
                // is copied back the same way.
                DoubleArray vector(static_cast<py::ssize_t>(size));
                std::copy(v, v + size, vector.mutable_data());
                using Answer = py::array_t<double, py::array::c_style | py::array::forcecast>;
                const auto answer = Answer::ensure(product(vector));
                if (!answer) throw py::error_already_set();
                // The copy below reads exactly size values, so a shorter answer would be read past
                // its end. An answer of shape (size, 1) is refused too.
                if (answer.ndim() != 1 || static_cast<std::size_t>(answer.shape(0)) != size) {
                    throw std::invalid_argument("the product must return one value per row of G");
                }
                std::copy(answer.data(), answer.data() + size, out);
            };
            // A named local, so that it stays in force until the lambda returns; it therefore also
            // covers the calls to product made during the iteration.
            const SerialBlas serial_blas;
            LanczosEigenpairs pairs = leading_eigenpairs(apply, start.data(), settings);
            flip_rows_to_largest(pairs.vectors.data(), k, size);
            return eigenpairs_tuple(std::move(pairs), size);
        },
        py::arg("product"), py::arg("size"), py::arg("k"), py::arg("basis"), py::arg("tol"),
        py::arg("v0"), py::arg("max_restarts"),
        "(values, vectors, converged, restarts, products): the k leading eigenpairs of the "
        "symmetric positive semi-definite size x size operator G whose product(v) returns G v, "
        "by thick-restart Lanczos as pca_sparse_lanczos, vectors as rows with the same signs.");
    module.def(
        "pca_sparse_transform",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t major, std::size_t minor, bool rows_major, NumpyArray mean,
           NumpyArray components, NumpyArray scale) {
            const CompressedMatrix A = read_compressed(offsets, indices, values, major, minor);
            const std::vector<double> centre = read_vector(mean, "mean");
            using RowMajor = py::array_t<double, py::array::c_style | py::array::forcecast>;
            const auto axes = RowMajor::ensure(components);
            if (!axes) throw py::error_already_set();
            if (axes.ndim() != 2) throw std::invalid_argument("components must be 2-dimensional");
            const auto d = static_cast<std::size_t>(axes.shape(0));
            const std::vector<double> divisors = read_vector(scale, "scale");
            std::vector<double> scores = run_unowned([&] {
                // The total number of component values goes along with d, and the length of one
                // component follows from the two: 6 values with d = 2 mean 3 features.
                return sparse_pca_projection(A, rows_major, centre, axes.data(),
                                             static_cast<std::size_t>(axes.size()), d, divisors);
            });
            // Samples are the rows of X, which are the major slots in CSR but the minor indices in
            // CSC, so the number of score rows depends on the format.
            return row_major_array(std::move(scores), rows_major ? major : minor, d);
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("major"),
        py::arg("minor"), py::arg("rows_major"), py::arg("mean"), py::arg("components"),
        py::arg("scale"),
        "Row-major X componentsᵀ - mean componentsᵀ, each column divided by its scale (none when "
        "scale is empty), for the CSR (rows_major) or CSC X given by its arrays.");
    module.def(
        "pca_sparse_moments",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t major, std::size_t minor, bool rows_major) {
            const CompressedMatrix A = read_compressed(offsets, indices, values, major, minor);
            bool finite = true;
            FeatureMoments moments = run_unowned([&] {
                // The check does not stop the computation: the moments are formed either way, and
                // the flag leaves it to the caller whether to use them. sparse_scatter_statistics,
                // by contrast, refuses such data.
                finite = compressed_values_finite(A);
                return feature_moments(A, rows_major);
            });
            return py::make_tuple(vector_array(moments.mean), vector_array(moments.centred_squares),
                                  finite);
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("major"),
        py::arg("minor"), py::arg("rows_major"),
        "(mean, centred sums of squares, finite) per feature of the CSR (rows_major) or CSC "
        "matrix given by its arrays.");
    module.def(
        "sparse_scatter_statistics",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t rows, std::size_t columns) {
            const CompressedMatrix A = read_compressed(offsets, indices, values, rows, columns);
            bool finite = true;
            ScatterStatistics statistics = run_unowned([&] {
                finite = compressed_values_finite(A);
                // With a value that is not finite the scatter matrix is not formed at all, and
                // empty statistics stand in for it. The throw must then come before the arrays are
                // built, since the shape columns x columns would not fit an empty vector.
                return finite ? sparse_scatter(A) : ScatterStatistics();
            });
            if (!finite) throw std::invalid_argument("X holds a value that is not finite");
            return py::make_tuple(statistics.count, vector_array(statistics.mean),
                                  row_major_array(std::move(statistics.scatter), columns, columns));
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("rows"),
        py::arg("columns"),
        "(count, mean, centred scatter matrix) of the rows of the CSR matrix given by its arrays, "
        "as scatter_statistics gives them for a dense block, centred implicitly; each index at "
        "most once per row.");
    module.def(
        "pca_sparse_covariance_axes",
        [](const py::object& offsets, const py::object& indices, const py::object& values,
           std::size_t rows, std::size_t columns) {
            const CompressedMatrix A = read_compressed(offsets, indices, values, rows, columns);
            const std::size_t m = columns;
            double trace = 0.0;
            ScatterStatistics statistics;
            PrincipalAxes axes = run_unowned([&] {
                statistics = sparse_scatter(A);
                // The same sum of variances as in pca_covariance_axes. The diagonal index is the
                // same whether the matrix is read by rows or by columns.
                for (std::size_t j = 0; j < m; ++j) trace += statistics.scatter[j + j * m];
                trace /= statistics.count - 1.0;
                return principal_axes(statistics, static_cast<int>(m));
            });
            const std::size_t kept = axes.eigenvalues.size();
            return py::make_tuple(vector_array(statistics.mean), vector_array(axes.eigenvalues),
                                  row_major_array(std::move(axes.components), kept, m), trace);
        },
        py::arg("offsets"), py::arg("indices"), py::arg("values"), py::arg("rows"),
        py::arg("columns"),
        "(mean, eigenvalues ascending, eigenvectors as rows in the same order, trace) of the "
        "covariance of the CSR matrix given by its arrays, centred implicitly.");
}
