#pragma once

#include <cstddef>
#include <vector>

#include "core/compressed_matrix.h"

// scikit-learn's logistic objective on a dense, row-major X, or on a sparse
// one read from its CSR arrays:
//
//   F(W) = sum_i s_i loss_i(W) + l2 / 2 ||W_p||^2 + l1 ||W_p||_1
//
// with s_i the sample weights (the caller divides them by their sum, so the
// loss is a weighted mean and the penalties carry that scale), W_p the
// penalised parameters (the coefficients, and the intercepts too when
// penalise_intercept), and loss_i the binary log-loss of a single score
// (outputs == 1, label 1 positive) or the softmax loss over `outputs` scores.
//
// Parameters are held as `outputs` rows of width = features + fit_intercept,
// the intercept last; its column of X is the constant intercept_value
// (liblinear's intercept_scaling, 1 otherwise).
struct LogisticProblem {
    const double* X = nullptr;
    // X's rows as CSR, in place of X where set; the objective then reads
    // only X's stored entries.
    const CompressedMatrix* sparse = nullptr;
    std::size_t samples = 0;
    std::size_t features = 0;
    const int* labels = nullptr;
    const double* weights = nullptr;
    std::size_t outputs = 1;
    bool fit_intercept = true;
    double intercept_value = 1.0;
    bool penalise_intercept = false;
    double l2 = 0.0;
    double l1 = 0.0;

    std::size_t width() const { return features + (fit_intercept ? 1 : 0); }
    std::size_t parameters() const { return outputs * width(); }
    bool penalised(std::size_t parameter) const {
        return penalise_intercept || !fit_intercept || parameter % width() != features;
    }
};

// The smooth part of F (loss and l2) at W, its gradient left in `gradient`.
// One pass over X by row blocks whose partition depends on the number of
// samples alone, the blocks' sums added in block order: the value is the
// same at every thread count.
double smooth_objective(const LogisticProblem& problem, const std::vector<double>& W,
                        std::vector<double>& gradient);

// What a trial point's gradient needs, kept from the pass that took its
// value: for a sparse X the residuals of every sample and their sums per
// block and output (its transposed product then runs only for the trial
// accepted), for a dense X the gradient itself, formed in the same pass.
struct KeptResiduals {
    std::vector<double> residuals;
    std::vector<double> intercept_sums;
};
struct SmoothEvaluation {
    KeptResiduals kept;
    std::vector<double> gradient;
};

// smooth_objective in two steps: the value at W, then, if the caller wants
// it, the gradient at the same W from what the first step kept (the same
// numbers smooth_objective gives).
double smooth_value_for_gradient(const LogisticProblem& problem, const std::vector<double>& W,
                                 SmoothEvaluation& evaluation);
void gradient_of_evaluation(const LogisticProblem& problem, const std::vector<double>& W,
                            SmoothEvaluation& evaluation, std::vector<double>& gradient);

// The smooth part of F alone (a line search's trial points).
double smooth_value(const LogisticProblem& problem, const std::vector<double>& W);

// The Hessian of the smooth part at W, parameters x parameters, row-major and
// symmetric, blocked and reduced like smooth_objective.
std::vector<double> smooth_hessian(const LogisticProblem& problem, const std::vector<double>& W);

// l1 ||W_p||_1.
double l1_penalty(const LogisticProblem& problem, const std::vector<double>& W);

// The diagonal of weighted_gram over every row: sum_i s_i x~_ij^2 (a
// duplicated entry counts as the sum of its squares), width values.
std::vector<double> weighted_squares(const LogisticProblem& problem);

// X~^T diag(s) X~ over the extended rows (the intercept's constant column
// appended), width x width and row-major, blocked and reduced like
// smooth_objective: the curvature of every output at equal probabilities, up
// to a factor. Beyond most_rows samples it is estimated from evenly spread
// chunks of about most_rows rows, scaled by the weights' total over theirs.
std::vector<double> weighted_gram(const LogisticProblem& problem, std::size_t most_rows);
