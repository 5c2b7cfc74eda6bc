#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/estimator_base.h"
#include "logistic/logistic_regression.h"
#include "svm/kernel_columns.h"

// Two-class support vector machine with labels -1 and +1, trained on the dual
// by sequential minimal optimisation with the "linear", "poly" or "rbf"
// kernel. With approx_kernel every input is first replaced by 100 random
// Fourier features and the decision function becomes linear in them.
class SVMClassification : public ClassificationBase {
public:
    SVMClassification(double C, double tol, int max_passes, std::string kernel,
                      bool gamma_scale = true, double gamma = 0.1, double coef0 = 0.0,
                      int degree = 3, bool approx_kernel = false);

    void fit(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
             std::size_t m) override;
    std::vector<double> predict(const std::vector<double>& X, std::size_t n,
                                std::size_t m) override;
    std::vector<double> predict_proba(const std::vector<double>& X, std::size_t n,
                                      std::size_t m) override;
    // One decision value per sample; its sign is the predicted label.
    std::vector<double> predict_score(const std::vector<double>& X, std::size_t n, std::size_t m);
    // The random features replace the m inputs before the linear scores.
    std::size_t serving_blas_columns(std::size_t m) const override {
        return approx_kernel && n_components > m ? static_cast<std::size_t>(n_components) : m + 1;
    }

    // Random features of an n x m matrix, column-major n x n_components.
    void compute_approx_features(const std::vector<double>& X, std::vector<double>& Z,
                                 std::size_t n, std::size_t m) const;
    // K(x_k, x_l) between two training samples of the last fit.
    double kernel_value(std::size_t k, std::size_t l) const;

    double getC() const { return C; }
    double getTol() const { return tol; }
    int getMaxPasses() const { return max_passes; }
    const std::string& getKernel() const { return kernel; }
    double getGamma() const { return gamma; }
    double getCoef0() const { return coef0; }
    int getDegree() const { return degree; }
    bool getApproxKernel() const { return approx_kernel; }
    bool check_initialize() const { return initialized; }

    // Trained state, for native callers and tests.
    const std::vector<double>& get_alphas() const { return alphas; }
    const std::vector<double>& get_weights() const { return weights; }
    double get_bias() const { return bias; }
    std::size_t get_n_features() const { return n_features; }
    // SMO sweeps over the samples in the last fit.
    std::size_t get_sweeps() const { return sweeps; }

private:
    friend std::string save_state(const SVMClassification& estimator);
    friend void load_state(SVMClassification& estimator, std::string_view state);
    friend void restore_after_failed_update(SVMClassification& estimator, std::string_view state);

    void train(const std::vector<double>& X, const std::vector<double>& y, std::size_t n,
               std::size_t m);
    void settle_gamma(const std::vector<double>& X, std::size_t n, std::size_t m);
    void run_smo();
    void compute_primal_weights();
    void keep_support_vectors();
    void calibrate();
    void discard_model();

    void check_query(std::size_t m) const;
    std::vector<double> linear_scores(const std::vector<double>& X, std::size_t n,
                                      std::size_t m) const;
    std::vector<double> kernel_scores(const std::vector<double>& X, std::size_t n,
                                      std::size_t m) const;
    double kernel_score(const double* sample, std::size_t m) const;
    bool zero_terms_vanish(const double* sample, std::size_t m) const;

    double C;
    double tol;
    int max_passes;
    std::string kernel;
    bool gamma_scale;
    double gamma;
    double coef0;
    int degree;
    bool approx_kernel;
    bool initialized = false;
    std::vector<double> alphas;
    double bias = 0.0;
    std::vector<double> weights;
    std::vector<double> errors;
    std::vector<double> sq_norms;
    KernelColumns kernel_matrix;
    std::vector<double> active;
    std::vector<double> X_train;
    std::vector<double> y_train;
    std::uint64_t n_samples = 0;
    std::uint64_t n_features = 0;
    std::vector<double> rff_weights;
    std::vector<double> rff_offsets;
    std::uint64_t n_components = 100;
    // Maps a decision value to P(class +1); refitted at the end of every
    // completed fit.
    LogisticRegression calibrator;
    bool is_calibrated = false;

    // Set once a fit has completed training; cleared when a fit fails.
    bool trained = false;
    // Feature count of the raw training input (m; differs from n_features on
    // the random-feature path).
    std::size_t input_features = 0;
    // Training samples as rows, for kernel evaluation against new samples,
    // and the indices and alpha_k * y_k of the nonzero terms.
    std::vector<double> training_rows;
    std::vector<std::size_t> support;
    std::vector<double> support_coefficients;
    std::size_t sweeps = 0;
    bool training_finite = true;
    double largest_training_norm = 0.0;
};

// The configuration and fitted model as a saved state (layout in
// core/state_io.h), and back. load_state checks the whole state before it
// replaces the estimator's configuration and model in one step; on any defect
// it throws std::invalid_argument and leaves the estimator as it was.
std::string save_state(const SVMClassification& estimator);
void load_state(SVMClassification& estimator, std::string_view state);

// The state a failed fit started from, put back with the flag that fit sets
// first: a fit that got as far as setting initialized leaves it set even when
// it throws later, as the class defines it (an unknown kernel name, say).
void restore_after_failed_update(SVMClassification& estimator, std::string_view state);
