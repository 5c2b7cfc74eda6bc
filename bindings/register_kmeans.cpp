/*
 * Exposes k-means and its algorithm enum to Python; the enum is registered first so that STANDARD
 * can serve as a default argument.
 */
#include <memory>

#include "bindings/array_adapters.h"
#include "bindings/pickling.h"
#include "bindings/registrations.h"
#include "cluster/kmeans.h"

void register_kmeans(py::module_& module) {
    py::enum_<KMeansAlgorithm>(module, "KMeansAlgorithm")
        .value("STANDARD", STANDARD)
        .value("ELKAN", ELKAN)
        .value("HAMERLY", HAMERLY)
        .export_values();

    py::class_<KMeans, UnsupervisedEstimatorBase, std::shared_ptr<KMeans>> cls(module, "KMeans");
    cls.def(py::init<int, int, double, KMeansAlgorithm, bool>(), py::arg("n_clusters"),
            py::arg("max_iter"), py::arg("tol"), py::arg("algorithm") = STANDARD,
            py::arg("use_kdtree") = false);
    def_unsupervised_fit(cls);
    // Works for an unsupervised class too, since predict_adapter only asks for an EstimatorBase.
    def_predict(cls);
    def_transform(cls);
    def_fit_predict(cls);
    def_fit_transform(cls);
    cls.def("get_centroids", &KMeans::get_centroids);
    cls.def("check_initialize", &KMeans::check_initialize);
    // One cluster and one iteration merely build a blank object for load_state to fill.
    def_pickling(cls, [] { return std::make_shared<KMeans>(1, 1, 1e-4); });
}
