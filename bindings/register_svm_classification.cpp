#include <memory>
#include <string>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "svm/svm_classification.h"

void register_svm_classification(py::module_& module) {
    py::class_<SVMClassification, ClassificationBase, std::shared_ptr<SVMClassification>> cls(
        module, "SVMClassification");
    cls.def(py::init<double, double, int, std::string, bool, double, double, int, bool>(),
            py::arg("C"), py::arg("tol"), py::arg("max_passes"), py::arg("kernel"),
            py::arg("gamma_scale") = true, py::arg("gamma") = 0.1, py::arg("coef0") = 0.0,
            py::arg("degree") = 3, py::arg("approx_kernel") = false);
    def_supervised_fit(cls);
    def_predict(cls);
    def_predict_proba(cls);
    // The score adapter: one decision value per row of X.
    cls.def("predict_score", [](SVMClassification& self, NumpyArray X) {
        FeatureMatrix matrix = read_feature_matrix(X, "X must be 2-dimensional");
        return leading_values(self.predict_score(matrix.values, matrix.n, matrix.m), matrix.n,
                              "predict_score");
    });
    cls.def("getC", &SVMClassification::getC);
    cls.def("getTol", &SVMClassification::getTol);
    cls.def("getMaxPasses", &SVMClassification::getMaxPasses);
    cls.def("getKernel", &SVMClassification::getKernel);
    cls.def("getGamma", &SVMClassification::getGamma);
    cls.def("getCoef0", &SVMClassification::getCoef0);
    cls.def("getDegree", &SVMClassification::getDegree);
    cls.def("getApproxKernel", &SVMClassification::getApproxKernel);
    cls.def("check_initialize", &SVMClassification::check_initialize);
    def_pickling(cls, [] { return std::make_shared<SVMClassification>(1.0, 1e-3, 1, "linear"); });
}
