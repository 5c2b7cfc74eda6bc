#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "cluster/pca.h"

void register_pca(py::module_& module) {
    py::class_<PCA, UnsupervisedEstimatorBase, std::shared_ptr<PCA>> cls(module, "PCA");
    // The one argument is positional: no keyword name is registered.
    cls.def(py::init<int>());
    // fit reads X where it lies: the covariance is summed from small centred
    // blocks, so no copy of X is needed.
    cls.def("fit", [](PCA& self, NumpyArray X) {
        const PinnedMatrix pinned = pin_feature_matrix(X, "fit: X must be a 2-dimensional array");
        const StridedMatrix& view = pinned.view;
        KeptModel<PCA> previous(self);
        NativeCall(self, previous).run([&] { self.fit(view); });
    });
    def_transform(cls);
    // predict projects X on the fitted model, the same (n, d) array as
    // transform; it must not refit, so it does not go through fit_predict.
    cls.def("predict", [](PCA& self, NumpyArray X) {
        const PinnedMatrix pinned =
            pin_feature_matrix(X, "predict: X must be a 2-dimensional array");
        const StridedMatrix& view = pinned.view;
        RowAnswers answers = run_native(self, query_access<PCA>, [&] {
            return transform_by_row_blocks(self, view, "predict");
        });
        return matrix_result(std::move(answers), view.n);
    });
    // fit_transform is fit then transform, both on X where it lies: the
    // projection runs by row blocks as transform does, so neither step
    // copies X.
    cls.def("fit_transform", [](PCA& self, NumpyArray X) {
        const PinnedMatrix pinned =
            pin_feature_matrix(X, "fit_transform: X must be a 2-dimensional array");
        const StridedMatrix& view = pinned.view;
        KeptModel<PCA> previous(self);
        RowAnswers answers = NativeCall(self, previous).run([&] {
            self.fit(view);
            return transform_by_row_blocks(self, view, "fit_transform");
        });
        return matrix_result(std::move(answers), view.n);
    });
    cls.def("get_n_components", read_locked(&PCA::get_n_components));
    cls.def("get_mean", read_locked(&PCA::get_mean));
    cls.def("get_components", read_locked(&PCA::get_components));
    cls.def("check_initialize", read_locked(&PCA::check_initialize));
    def_pickling(cls, [] { return std::make_shared<PCA>(0); });
}
