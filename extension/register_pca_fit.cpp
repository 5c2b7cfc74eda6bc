#include "bindings/array_adapters.h"
#include "bindings/kept_model.h"
#include "cluster/pca.h"
#include "extension/block_arrays.h"
#include "extension/registrations.h"

// The PCA fit that also returns what it learns of the covariance: the
// package's explained variances come from it without another pass over X.
void register_pca_fit(py::module_& module) {
    module.def(
        "fit_pca",
        [](PCA& estimator, NumpyArray X) {
            // X is read where it lies, exactly as the core's fit reads it.
            const PinnedMatrix pinned =
                pin_feature_matrix(X, "fit_pca: X must be a 2-dimensional array");
            const StridedMatrix& view = pinned.view;
            KeptModel<PCA> previous(estimator);
            PCASpectrum spectrum;
            NativeCall(estimator, previous).run([&] { estimator.fit(view, spectrum); });
            return py::make_tuple(vector_array(spectrum.variances), spectrum.total_variance);
        },
        py::arg("estimator"), py::arg("X"),
        "Fits a core PCA on X exactly as its fit does, and returns the eigenvalues of the kept "
        "components (in the components' order) and the covariance's trace.");
}
