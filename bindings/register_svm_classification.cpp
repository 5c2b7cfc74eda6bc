/*
 * Exposes SVMClassification to Python with fitting, label, probability and score prediction, and
 * its settings. The getters go through read_locked, and scoring goes through run_native with the
 * class's query access.
 */
#include <memory>
#include <string>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "svm/svm_classification.h"

void register_svm_classification(py::module_& module) {
    py::class_<SVMClassification, ClassificationBase, std::shared_ptr<SVMClassification>> cls(
        module, "SVMClassification");
    // The first four arguments are required. The kernel is passed as text, while the remaining
    // five settings take the defaults given here.
    cls.def(py::init<double, double, int, std::string, bool, double, double, int, bool>(),
            py::arg("C"), py::arg("tol"), py::arg("max_passes"), py::arg("kernel"),
            py::arg("gamma_scale") = true, py::arg("gamma") = 0.1, py::arg("coef0") = 0.0,
            py::arg("degree") = 3, py::arg("approx_kernel") = false);
    def_supervised_fit(cls);
    def_predict(cls);
    def_predict_proba(cls);
    // The score adapter: one decision value per row of X.
    cls.def("predict_score", [](SVMClassification& self, NumpyArray X) {
        const PinnedMatrix pinned = pin_feature_matrix(X, "X must be 2-dimensional");
        // view refers into pinned, so pinned has to stay in scope until view.n is read for the
        // last time below.
        const StridedMatrix& view = pinned.view;
        RowAnswers answers = run_native(self, query_access<SVMClassification>, [&] {
            // The scores are computed block by block. Here n and m are the sizes handed over with
            // one block, whereas view.n, used afterwards, counts the rows of the whole array.
            return answer_by_row_blocks(
                view,
                [&](const std::vector<double>& block, std::size_t n, std::size_t m) {
                    return self.predict_score(block, n, m);
                },
                "predict_score", self.serving_blas_columns(view.m));
        });
        return leading_answers(std::move(answers), view.n, "predict_score");
    });
    cls.def("getC", read_locked(&SVMClassification::getC));
    cls.def("getTol", read_locked(&SVMClassification::getTol));
    cls.def("getMaxPasses", read_locked(&SVMClassification::getMaxPasses));
    cls.def("getKernel", read_locked(&SVMClassification::getKernel));
    cls.def("getGamma", read_locked(&SVMClassification::getGamma));
    cls.def("getCoef0", read_locked(&SVMClassification::getCoef0));
    cls.def("getDegree", read_locked(&SVMClassification::getDegree));
    cls.def("getApproxKernel", read_locked(&SVMClassification::getApproxKernel));
    cls.def("check_initialize", read_locked(&SVMClassification::check_initialize));
    // Only the four required settings are given, so the rest come from the C++ constructor's own
    // defaults, not from the py::arg values above.
    def_pickling(cls, [] { return std::make_shared<SVMClassification>(1.0, 1e-3, 1, "linear"); });
}
