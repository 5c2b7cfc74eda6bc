#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimator_base.h"
#include "core/transpose.h"

// What a fit learns of the covariance beyond the components: the eigenvalues
// of the kept components (in the components' ascending order) and the trace,
// the total variance. With no component kept the covariance is not formed and
// both are empty (total 0).
struct PCASpectrum {
    std::vector<double> variances;
    double total_variance = 0.0;
};

// Principal component analysis: the eigenvectors of the sample covariance
// matrix that belong to its d largest eigenvalues, and the projection of
// centred samples onto them.
class PCA : public UnsupervisedEstimatorBase {
public:
    explicit PCA(int n_components);

    using UnsupervisedEstimatorBase::fit;
    void fit(const std::vector<double>& X, std::size_t n, std::size_t m) override;
    // The same fit read straight from an outside array in any memory order,
    // without a copy of it.
    void fit(const StridedMatrix& X);
    // The same fit, which also fills spectrum.
    void fit(const StridedMatrix& X, PCASpectrum& spectrum);
    // Row-major n x d scores of the centred samples on the components.
    std::vector<double> transform(const std::vector<double>& X, std::size_t n,
                                  std::size_t m) override;
    // The projection, exactly as transform.
    std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                std::size_t m) override;

    int get_n_components() const { return n_components; }
    const std::vector<double>& get_mean() const { return mean; }
    // d * m values: component c, feature j at c * m + j. Components run in
    // ascending eigenvalue order, so the last one has the largest variance.
    const std::vector<double>& get_components() const { return components; }
    bool check_initialize() const { return initialized; }

private:
    friend std::string save_state(const PCA& estimator);
    friend void load_state(PCA& estimator, std::string_view state);
    friend void restore_after_failed_update(PCA& estimator, std::string_view state);

    void fit_checked(const StridedMatrix& X, PCASpectrum* spectrum);
    void check_fitted(const std::vector<double>& X, std::size_t n, std::size_t m) const;

    int n_components;
    std::vector<double> mean;
    std::vector<double> components;
    bool initialized = false;
};

// The configuration and fitted model as a saved state (layout in
// core/state_io.h), and back. load_state checks the whole state before it
// replaces the estimator's configuration and model in one step; on any defect
// it throws std::invalid_argument and leaves the estimator as it was.
std::string save_state(const PCA& estimator);
void load_state(PCA& estimator, std::string_view state);

// The state a failed fit started from, put back with the flag that fit sets
// once its input is accepted: a fit whose eigen decomposition fails leaves it
// set, as the class defines it.
void restore_after_failed_update(PCA& estimator, std::string_view state);
