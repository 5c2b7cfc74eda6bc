#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "cluster/pca.h"

void register_pca(py::module_& module) {
    py::class_<PCA, UnsupervisedEstimatorBase, std::shared_ptr<PCA>> cls(module, "PCA");
    // The one argument is positional: no keyword name is registered.
    cls.def(py::init<int>());
    def_unsupervised_fit(cls);
    def_transform(cls);
    // predict projects X on the fitted model, the same (n, d) array as
    // transform; it must not refit, so it does not go through fit_predict.
    cls.def("predict", [](PCA& self, NumpyArray X) {
        FeatureMatrix matrix = read_feature_matrix(X, "predict: X must be a 2-dimensional array");
        return to_matrix_array(self.predict(matrix.values, matrix.n, matrix.m), matrix.n);
    });
    def_fit_transform(cls);
    cls.def("get_n_components", &PCA::get_n_components);
    cls.def("get_mean", &PCA::get_mean);
    cls.def("get_components", &PCA::get_components);
    cls.def("check_initialize", &PCA::check_initialize);
    def_pickling(cls, [] { return std::make_shared<PCA>(0); });
}
