#include "bindings/kept_model.h"
#include "bindings/native_call.h"
#include "cluster/pca.h"
#include "extension/block_arrays.h"
#include "extension/registrations.h"

// The PCA fit that also returns what it learns of the covariance: the
// package's explained variances come from it without another pass over X.
void register_pca_fit(py::module_& module) {
    module.def(
        "fit_pca",
        [](PCA& estimator, DoubleArray X) {
            const BlockArray block = read_block(X);
            constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(double));
            StridedMatrix matrix;
            matrix.data = reinterpret_cast<const char*>(block.view.data);
            matrix.row_stride = block.view.row_stride * item;
            matrix.column_stride = block.view.column_stride * item;
            matrix.n = block.view.rows;
            matrix.m = block.view.columns;
            KeptModel<PCA> previous(estimator);
            PCASpectrum spectrum;
            NativeCall(estimator, previous).run([&] { estimator.fit(matrix, spectrum); });
            return py::make_tuple(vector_array(spectrum.variances), spectrum.total_variance);
        },
        py::arg("estimator"), py::arg("X"),
        "Fits a core PCA on X exactly as its fit does, and returns the eigenvalues of the kept "
        "components (in the components' order) and the covariance's trace.");
}
