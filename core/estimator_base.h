#pragma once

#include <cstddef>
#include <vector>

// The estimator class tree shared by every model of the module.
//
// Data conventions:
//   * a feature matrix is n samples by m features stored column-major
//     (feature-major): sample i, feature j lives at index i + j * n, so every
//     feature is one contiguous run of n values and goes straight into
//     CBLAS/LAPACKE with leading dimension n;
//   * targets and one-dimensional results hold one value per sample;
//   * two-dimensional results (probabilities, distances, projections) are
//     row-major: the c values of sample i sit at i * c ... i * c + c - 1.
//
// The bases hold no state; none of the operations is const because several
// estimators rewrite scratch buffers even while predicting.

class EstimatorBase {
public:
    virtual ~EstimatorBase() = default;
    virtual void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
                     std::size_t m) = 0;
    virtual std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                        std::size_t m) = 0;
    // Columns of the widest matrix that answering m-feature queries hands to
    // BLAS (the design [X | 1] by default); serving sizes its row blocks by it.
    virtual std::size_t serving_blas_columns(std::size_t m) const { return m + 1; }
};

class RegressionBase : public EstimatorBase {};

class ClassificationBase : public EstimatorBase {
public:
    // Row-major n x c class probabilities.
    virtual std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n,
                                              std::size_t m) = 0;
};

class UnsupervisedEstimatorBase : public EstimatorBase {
public:
    // Targets mean nothing to an unsupervised model: y is dropped.
    void fit(const std::vector<double>& X, const std::vector<double>& /*y*/, std::size_t n,
             std::size_t m) override {
        fit(X, n, m);
    }
    virtual void fit(const std::vector<double>& X, std::size_t n, std::size_t m) = 0;
    virtual std::vector<double> transform(const std::vector<double>& X, std::size_t n,
                                          std::size_t m) = 0;
    virtual std::vector<double> fit_transform(const std::vector<double>& X, std::size_t n,
                                              std::size_t m) {
        fit(X, n, m);
        return transform(X, n, m);
    }
    virtual std::vector<double> fit_predict(const std::vector<double>& X, std::size_t n,
                                            std::size_t m) {
        fit(X, n, m);
        return predict(X, n, m);
    }
};
