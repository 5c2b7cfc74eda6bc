#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimator_base.h"
#include "core/random_draws.h"

// Stored for callers that name a variant; every value runs the same Lloyd
// iteration, whose labels are those of the nearest centroid.
enum KMeansAlgorithm : int { STANDARD = 0, ELKAN = 1, HAMERLY = 2 };

// k-means: k-means++ seeding (squared-distance weighted sampling), then Lloyd
// iterations until the labels stop changing, the centroids move less than tol
// in total, or max_iter passes have run. Seeding and the re-seeding of empty
// clusters draw from the system's entropy source, so fits are not
// reproducible, unless a seed was set through random_draws().
class KMeans : public UnsupervisedEstimatorBase {
public:
    KMeans(int n_clusters, int max_iter, double tol, KMeansAlgorithm algorithm = STANDARD,
           bool use_kdtree = false);

    using UnsupervisedEstimatorBase::fit;
    void fit(const std::vector<double>& X, std::size_t n, std::size_t m) override;
    // Label of the nearest centroid of every sample, as a double; a sample
    // with no finite distance to any centroid (NaN features) gets -1.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                std::size_t m) override;
    // Row-major n x k Euclidean distances to the centroids.
    std::vector<double> transform(const std::vector<double>& X, std::size_t n,
                                  std::size_t m) override;

    // k-means++ seeding of all k centroids from the samples of X.
    void initialize_centroids(const std::vector<double>& X, std::size_t n, std::size_t m);

    // k * m values, feature-major: centroid c, feature f at f * k + c.
    const std::vector<double>& get_centroids() const { return centroids; }
    bool check_initialize() const { return initialized; }
    // Centroid updates of the last fit's Lloyd iteration (0 before any fit).
    int iterations_run() const { return last_iterations; }

    // The source of the seeding and re-seeding draws. Seeded, every fit on
    // the same data gives the same centroids, whatever the thread count.
    RandomSource& random_draws() { return random_source; }

private:
    friend std::string save_state(const KMeans& estimator);
    friend void load_state(KMeans& estimator, std::string_view state);
    friend void restore_after_failed_update(KMeans& estimator, std::string_view state);

    void check_fit_input(const std::vector<double>& X, std::size_t n, std::size_t m) const;
    void check_fitted(const std::vector<double>& X, std::size_t n, std::size_t m) const;
    void run_lloyd(const std::vector<double>& X, std::size_t n, std::size_t m);
    void accumulate(const std::vector<double>& X, std::size_t n, std::size_t m,
                    const std::vector<int>& labels, std::vector<double>& sums,
                    std::vector<int>& counts) const;

    int n_clusters;
    int max_iter;
    double tol;
    KMeansAlgorithm algorithm;
    bool use_kdtree;
    bool initialized = false;
    std::vector<double> centroids;
    // Feature count of the centroids; meaningful once a fit has seeded them.
    std::size_t fitted_features = 0;
    int last_iterations = 0;
    RandomSource random_source;
};

// The configuration and fitted model as a saved state (layout in
// core/state_io.h), and back. load_state checks the whole state before it
// replaces the estimator's configuration and model in one step; on any defect
// it throws std::invalid_argument and leaves the estimator as it was.
std::string save_state(const KMeans& estimator);
void load_state(KMeans& estimator, std::string_view state);

// The state a failed fit started from, put back with the flag that fit sets
// once seeding is done: a fit that seeded and then failed (a sample too far
// from every centroid, say) leaves it set, as the class defines it.
void restore_after_failed_update(KMeans& estimator, std::string_view state);
