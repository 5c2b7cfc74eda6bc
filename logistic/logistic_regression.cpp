/*
 * Fits binary logistic regression with an L2 penalty by L-BFGS or Newton and predicts labels or
 * probabilities. A fit builds the design matrix [X | 1], wraps it in a LogisticObjective and lets
 * the optimizer move theta from zero; the last entry of theta is the bias. The objective keeps the
 * probabilities and residuals of its latest evaluation, so value must run before
 * gradient_at_last_value, and Hessian products at the same theta reuse the probabilities. Its
 * const methods write these shared buffers, so one objective must not serve two threads at once.
 */
#include "logistic/logistic_regression.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/design_matrix.h"
#include "core/split_products.h"
#include "core/target_checks.h"
#include "optim/lbfgs_optimizer.h"
#include "optim/newton_optimizer.h"

namespace {

// Keeps ln(s + 1e-15) finite when s underflows to 0.
constexpr double kProbabilityGuard = 1e-15;
// The double nearest to 1 + 1e-15 (1 + 5 * 2^-52): ln(kOneGuard - s) stays
// finite when s rounds to 1.
constexpr double kOneGuard = 1.0 + 5.0 * 0x1p-52;

// Samples per task of the element-wise loops.
constexpr std::size_t kSampleGrain = 4096;

double sigmoid(double z) {
    return 1.0 / (1.0 + std::exp(-z));
}

// y ln(s + 1e-15) + (1 - y) ln(1 + 1e-15 - s). For a 0/1 label the other term
// is 0 * (a finite logarithm), an exact zero, so its logarithm is skipped.
double log_likelihood(double label, double s) {
    if (label == 1.0) return std::log(s + kProbabilityGuard);
    // With s = 1 the argument is 5 * 2^-52, about 1.1e-15, so a confidently wrong sample costs
    // about 34.4 rather than infinity.
    if (label == 0.0) return std::log(kOneGuard - s);
    return label * std::log(s + kProbabilityGuard) + (1.0 - label) * std::log(kOneGuard - s);
}

// CBLAS takes every dimension, leading dimension and stride as a 32-bit int.
void check_blas_range(std::size_t rows, std::size_t columns) {
    const std::size_t limit = static_cast<std::size_t>(INT_MAX);
    if (rows > limit || columns > limit) {
        throw std::invalid_argument(
            "X is too large for logistic regression: samples and features + 1 must not exceed "
            "2147483647");
    }
}

// The n x (m + 1) design matrix [X | 1], column-major.
std::vector<double> build_design(const std::vector<double>& X, std::size_t n, std::size_t m) {
    if (X.size() != n * m) throw std::runtime_error("X_config size does not match n * m");
    // Comes before the casts to int below, which could not hold a larger count; the bias column
    // counts too, so m is limited to 2147483646.
    check_blas_range(n, m + 1);
    std::vector<double> design;
    augment_with_bias(X.data(), static_cast<int>(n), static_cast<int>(m), design, true);
    return design;
}

// The objective as the minimisers see it: its gradient is computed only where
// a line search stops, not for every rejected trial.
DeferredGradientObjective deferred_gradient_of(const LogisticObjective& objective) {
    // The second callable takes no theta: it answers for the point last passed to the first. Both
    // hold a reference, so the objective must outlive them, as it does in the two fits.
    return {[&objective](const std::vector<double>& theta) { return objective.value(theta); },
            [&objective](std::vector<double>& grad) { objective.gradient_at_last_value(grad); }};
}

}  // namespace

LogisticObjective::LogisticObjective(const std::vector<double>& design,
                                     const std::vector<double>& labels, std::size_t n,
                                     std::size_t p, double lambda)
    : design(design), labels(labels), lambda(lambda), n(n), p(p) {
    if (design.size() != n * p) throw std::runtime_error("X_config size does not match n * m");
    if (labels.size() != n) throw std::runtime_error("y size does not match n");
    check_blas_range(n, p);
}

void LogisticObjective::multiply(const std::vector<double>& w, std::vector<double>& z) const {
    z.resize(n);
    split_product(design.data(), n, p, n, w.data(), z.data());
}

void LogisticObjective::multiply_transposed(const std::vector<double>& r,
                                            std::vector<double>& out) const {
    out.resize(p);
    split_transposed_product(design.data(), n, p, n, r.data(), out.data());
}

const std::vector<double>& LogisticObjective::probabilities_at(
    const std::vector<double>& theta) const {
    // An exact comparison costs at most p doubles and, on a match, saves a full matrix product and
    // n exponentials, as when Hessian products follow value at the same theta.
    if (cache_valid && cached_theta == theta) return cached_probabilities;
    // The buffer is overwritten in place from here on. Clearing the flag first means that an
    // exception part way cannot leave the old theta paired with half-written probabilities.
    cache_valid = false;
    multiply(theta, cached_probabilities);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kSampleGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              cached_probabilities[i] = sigmoid(cached_probabilities[i]);
                          }
                      });
    cached_theta = theta;
    cache_valid = true;
    return cached_probabilities;
}

double LogisticObjective::value(const std::vector<double>& theta) const {
    if (theta.size() != p) {
        throw std::runtime_error("theta size does not match number of features");
    }
    const std::vector<double>& s = probabilities_at(theta);

    // Each sample's log-likelihood is computed in parallel into its own slot;
    // the loss is then summed serially in sample order.
    residual.resize(n);
    // scratch is also the work buffer of hessian_product, but residual is not, so a gradient can
    // still be taken after Hessian products.
    scratch.resize(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kSampleGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              scratch[i] = log_likelihood(labels[i], s[i]);
                              // Up to the tiny guards, this is the derivative of the sample's loss
                              // by its score: label 1 at s = 0.5 gives -0.5, so descent raises the
                              // score.
                              residual[i] = s[i] - labels[i];
                          }
                      });
    // Floating-point sums depend on their order, so a parallel reduction could change the loss
    // with the way the range was split.
    double loss = 0.0;
    for (std::size_t i = 0; i < n; ++i) loss += -scratch[i];
    // Set last, once residual is complete; gradient_at_last_value needs this theta for its penalty
    // term and takes its size as the sign that a value exists.
    residual_theta = theta;

    const double norm = cblas_dnrm2(static_cast<int>(p), theta.data(), 1);
    // The whole of theta is penalised, bias included, matching the lambda * theta term of the
    // gradient: theta = (3, 4) with lambda = 2 adds 25 here and (6, 8) there.
    return loss + (lambda / 2.0) * (norm * norm);
}

void LogisticObjective::gradient_at_last_value(std::vector<double>& grad) const {
    if (residual_theta.size() != p) {
        throw std::runtime_error("gradient requested before any value");
    }
    multiply_transposed(residual, grad);
    for (std::size_t k = 0; k < p; ++k) grad[k] += lambda * residual_theta[k];
}

double LogisticObjective::value_and_gradient(const std::vector<double>& theta,
                                             std::vector<double>& grad) const {
    const double result = value(theta);
    gradient_at_last_value(grad);
    return result;
}

// Computes Aᵀ(D(Av)) + lambda * v, with A the design and D = diag(s(1 - s)), by two matrix-vector
// products instead of forming a p x p Hessian. out must not be the same vector as v, which is read
// again after out is written.
void LogisticObjective::hessian_product(const std::vector<double>& theta,
                                        const std::vector<double>& v,
                                        std::vector<double>& out) const {
    if (theta.size() != p || v.size() != p) {
        throw std::runtime_error("theta or v size does not match number of features");
    }
    const std::vector<double>& s = probabilities_at(theta);
    multiply(v, scratch);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kSampleGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              // A sample at s = 0.5 weighs its product by 0.25, one at s = 0 or 1
                              // by nothing; where all samples saturate, only the lambda term below
                              // remains.
                              scratch[i] = s[i] * scratch[i] * (1.0 - s[i]);
                          }
                      });
    multiply_transposed(scratch, out);
    for (std::size_t k = 0; k < p; ++k) out[k] += lambda * v[k];
}

LogisticRegression::LogisticRegression(LogisticRegressionSolverType solver, double lambda,
                                       double tol, int maxIter, double ls_alpha_init, double ls_rho,
                                       double ls_c, int history_size, int lbfgs_k)
    : solver(solver),
      lambda(lambda),
      tol(tol),
      maxIter(maxIter),
      ls_alpha_init(ls_alpha_init),
      ls_rho(ls_rho),
      ls_c(ls_c),
      history_size(history_size),
      lbfgs_k(lbfgs_k) {}

void LogisticRegression::fit(const std::vector<double>& X, const std::vector<double>& y,
                             std::size_t n, std::size_t m) {
    check_finite_targets(y, n, "fit: y must not contain NaN or infinite values");
    // Soft labels are probabilities of the positive class; anything outside
    // [0, 1] makes the loss unbounded below.
    check_targets_within(y, n, 0.0, 1.0, "fit: LogisticRegression labels must lie in [0, 1]");
    switch (solver) {
        case LBFGS:
        case CD: fit_lbfgs(X, y, n, m); break;
        case NEWTON: fit_newton(X, y, n, m); break;
        default: throw std::runtime_error("Unknown solver type.");
    }
}

void LogisticRegression::fit_lbfgs(const std::vector<double>& X, const std::vector<double>& y,
                                   std::size_t n, std::size_t m) {
    LbfgsOptimizer optimizer(maxIter, tol, history_size, ls_alpha_init, ls_rho, ls_c);
    const std::vector<double> design = build_design(X, n, m);
    const LogisticObjective objective(design, y, n, m + 1, lambda);
    // At theta = 0 each probability is 0.5, so the search starts from a loss of about n ln 2
    // whatever the labels.
    std::vector<double> theta(m + 1, 0.0);
    const int iterations = optimizer.minimize(theta, deferred_gradient_of(objective));
    // The members change only after minimize has returned, so an exception from it keeps the
    // previous fit.
    store_coefficients(theta, m);
    last_iterations = iterations;
}

void LogisticRegression::fit_newton(const std::vector<double>& X, const std::vector<double>& y,
                                    std::size_t n, std::size_t m) {
    const NewtonOptimizer optimizer(maxIter, tol, ls_alpha_init, ls_rho, ls_c);
    const std::vector<double> design = build_design(X, n, m);
    const LogisticObjective objective(design, y, n, m + 1, lambda);
    std::vector<double> theta(m + 1, 0.0);
    // Same start and storage as fit_lbfgs; the extra callable gives curvature as Hessian-vector
    // products, which reuse the cached probabilities when x is the point last evaluated.
    const int iterations = optimizer.minimize(
        theta, deferred_gradient_of(objective),
        [&objective](const std::vector<double>& x, const std::vector<double>& v,
                     std::vector<double>& out) { objective.hessian_product(x, v, out); });
    store_coefficients(theta, m);
    last_iterations = iterations;
}

void LogisticRegression::store_coefficients(const std::vector<double>& theta, std::size_t m) {
    weights.assign(theta.begin(), theta.begin() + static_cast<std::ptrdiff_t>(m));
    bias = theta[m];
}

void LogisticRegression::check_prediction_input(const std::vector<double>& X, std::size_t n,
                                                std::size_t m, const char* operation) const {
    // Scores read exactly one weight per feature of X.
    if (m != weights.size()) {
        std::string message =
            std::string(operation) + ": X has " + std::to_string(m) + " features, but the model ";
        message += weights.empty()
                       ? "has no weights; call fit first"
                       : "was fitted with " + std::to_string(weights.size()) + " features";
        throw std::invalid_argument(message);
    }
    if (X.size() != n * m) {
        throw std::invalid_argument(std::string(operation) + ": X size does not match n * m");
    }
}

std::vector<double> LogisticRegression::predict(const std::vector<double>& X, std::size_t n,
                                                std::size_t m) {
    check_prediction_input(X, n, m, "predict");
    // Blocks of samples in parallel; within a block feature by feature, so
    // each pass reads a contiguous run of one column. Every score still adds
    // its terms in feature order, starting from the bias.
    std::vector<double> labels(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kSampleGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          const std::size_t begin = range.begin();
                          const std::size_t count = range.end() - begin;
                          std::vector<double> scores(count, bias);
                          for (std::size_t j = 0; j < m; ++j) {
                              const double weight = weights[j];
                              // X is column-major, so sample i of feature j sits at j * n + i:
                              // with n = 10000, j = 2 and begin = 5000 the run starts at 25000.
                              const double* column = X.data() + j * n + begin;
                              for (std::size_t i = 0; i < count; ++i) {
                                  scores[i] += weight * column[i];
                              }
                          }
                          for (std::size_t i = 0; i < count; ++i) {
                              // The sign of the score decides, since the sigmoid reaches 0.5 at
                              // score 0; no exponential is needed, and a score of exactly 0 goes
                              // to class 1.
                              labels[begin + i] = scores[i] >= 0.0 ? 1.0 : 0.0;
                          }
                      });
    return labels;
}

std::vector<double> LogisticRegression::predict_proba(const std::vector<double>& X, std::size_t n,
                                                      std::size_t m) {
    check_prediction_input(X, n, m, "predict_proba");
    // n is passed to cblas_ddot as an int stride below; predict calls no BLAS and needs no such
    // check.
    check_blas_range(n, m);
    std::vector<double> probabilities(2 * n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kSampleGrain),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              // Stride n walks one row of the column-major X: with n = 3 and m =
                              // 2, sample 1 reads X[1] and X[4].
                              const double score =
                                  cblas_ddot(static_cast<int>(m), X.data() + i, static_cast<int>(n),
                                             weights.data(), 1) +
                                  bias;
                              const double positive = sigmoid(score);
                              // Each sample owns two adjacent slots, negative class first, so
                              // parallel tasks never write the same element: sample 1 fills slots
                              // 2 and 3.
                              probabilities[2 * i] = 1.0 - positive;
                              probabilities[2 * i + 1] = positive;
                          }
                      });
    return probabilities;
}
