/*
 * Converts a k-means model to a saved string and back. Saving and loading must handle the fields
 * in the same order and with the same types, so a change to one side needs the same change in the
 * other. The iteration count and the random source are not part of the state, and loading leaves
 * the estimator's own values in place.
 */
#include <utility>

#include "cluster/kmeans.h"
#include "core/state_io.h"

namespace {
constexpr const char* class_name = "KMeans";
constexpr std::uint32_t format_version = 1;
}  // namespace

// Fields: n_clusters, max_iter (i32), tol (double), algorithm (i32),
// use_kdtree, initialized (bools), the centroids' feature count (u64),
// centroids (doubles, feature-major).
std::string save_state(const KMeans& estimator) {
    StateWriter writer(class_name, format_version);
    writer.write_i32(estimator.n_clusters);
    writer.write_i32(estimator.max_iter);
    writer.write_double(estimator.tol);
    writer.write_i32(estimator.algorithm);
    writer.write_bool(estimator.use_kdtree);
    writer.write_bool(estimator.initialized);
    writer.write_u64(estimator.fitted_features);
    writer.write_doubles(estimator.centroids);
    return writer.finish();
}

void load_state(KMeans& estimator, std::string_view state) {
    StateReader reader(state, class_name, format_version);
    const std::int32_t n_clusters = reader.read_i32();
    const std::int32_t max_iter = reader.read_i32();
    const double tol = reader.read_double();
    // Every algorithm value runs the same iteration, so any is accepted.
    const auto algorithm = static_cast<KMeansAlgorithm>(reader.read_i32());
    const bool use_kdtree = reader.read_bool();
    const bool initialized = reader.read_bool();
    const std::uint64_t fitted_features = reader.read_u64();
    std::vector<double> centroids = reader.read_doubles();
    reader.finish();
    // Predictions read n_clusters centroids of fitted_features values each.
    if (initialized) {
        // Must precede the size test, which divides by k; a negative count would also turn into a
        // huge unsigned value in the cast.
        if (n_clusters < 1) reader.fail("a fitted model needs at least one cluster");
        const std::size_t k = static_cast<std::size_t>(n_clusters);
        // Dividing avoids the product k * fitted_features, which could overflow for a damaged
        // state. For 3 clusters and 2 features, 6 values pass (remainder 0, quotient 2), while 7
        // leave a remainder of 1 and are rejected.
        const bool sizes_match = fitted_features == 0 ? centroids.empty()
                                                      : centroids.size() % k == 0 &&
                                                            centroids.size() / k == fitted_features;
        if (!sizes_match) {
            reader.fail("the centroids do not match n_clusters times the number of features");
        }
    }

    // Assignments start only once every read and check has passed, so a failure above leaves the
    // estimator unchanged.
    estimator.n_clusters = n_clusters;
    estimator.max_iter = max_iter;
    estimator.tol = tol;
    estimator.algorithm = algorithm;
    estimator.use_kdtree = use_kdtree;
    estimator.initialized = initialized;
    estimator.fitted_features = static_cast<std::size_t>(fitted_features);
    estimator.centroids = std::move(centroids);
}

void restore_after_failed_update(KMeans& estimator, std::string_view state) {
    // Taken before load_state, which overwrites the flag with the saved one.
    const bool initialized = estimator.initialized;
    load_state(estimator, state);
    estimator.initialized = initialized;
}
