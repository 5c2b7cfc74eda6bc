/*
 * Trains a two-class kernel classifier and turns its result into decision values, labels and
 * probabilities. A fit settles gamma, optionally swaps the inputs for random features, runs the
 * SMO solver, derives either primal weights or a list of nonzero dual terms, and finally
 * calibrates on its own training scores. Each of these steps reads members written by the one
 * before, so their order is fixed. Queries go through predict_score, which picks the primal or the
 * kernel path; predict and predict_proba only transform its output. Input matrices are
 * column-major, while kernel evaluation works on a row-wise copy.
 */
#include "svm/svm_classification.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <cblas.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/interruption.h"
#include "core/target_checks.h"
#include "svm/kernels.h"
#include "svm/random_features.h"
#include "svm/smo_solver.h"
#include "svm/training_kernel.h"

namespace {

// Half the machine epsilon, 2^-53 for IEEE doubles, bounds the relative error of one operation
// rounded to nearest; zero_terms_vanish scales it by the length of a dot product.
constexpr double unit_roundoff = std::numeric_limits<double>::epsilon() / 2.0;
// Kernel values bounded by this stay finite through every sum formed here.
constexpr double safe_magnitude = 1e300;
// Sweeps allowed per unit of the pass limit: far more than any converging
// problem needs, small enough that a cycling one still ends.
constexpr std::size_t sweeps_per_pass = 100;

// An empty range counts as finite, so a model or sample without features passes.
bool all_finite(const double* values, std::size_t count) {
    return std::all_of(values, values + count, [](double v) { return std::isfinite(v); });
}

// Dividing first detects a product that would wrap around, which could otherwise equal a small
// size by accident. With m = 0 the product is zero and only an empty buffer matches.
bool matrix_size_matches(std::size_t size, std::size_t n, std::size_t m) {
    if (m != 0 && n > std::numeric_limits<std::size_t>::max() / m) return false;
    return size == n * m;
}

std::string feature_count_message(std::size_t given, std::size_t trained) {
    return "SVMClassification: X has " + std::to_string(given) +
           " features but the model was trained on " + std::to_string(trained);
}

}  // namespace

// With gamma_scale the gamma argument is ignored and the member stays 0 until train derives it
// from the data.
SVMClassification::SVMClassification(double C_, double tol_, int max_passes_, std::string kernel_,
                                     bool gamma_scale_, double gamma_, double coef0_, int degree_,
                                     bool approx_kernel_)
    : C(C_),
      tol(tol_),
      max_passes(max_passes_),
      kernel(std::move(kernel_)),
      gamma_scale(gamma_scale_),
      gamma(gamma_scale_ ? 0.0 : gamma_),
      coef0(coef0_),
      degree(degree_),
      approx_kernel(approx_kernel_) {}

// Failures fall into two groups. Those raised before the try block leave the previous model in
// place, while those raised inside train discard it.
void SVMClassification::fit(const std::vector<double>& X, const std::vector<double>& y,
                            std::size_t n, std::size_t m) {
    check_finite_targets(y, n, "fit: y must not contain NaN or infinite values");
    // The dual is written for y_k y_l = ±1: any other label scales the box
    // constraint and the kernel terms of its sample.
    check_targets_either(y, n, -1.0, 1.0, "fit: SVMClassification labels must be -1 or +1");
    // Set after the label checks but before the size checks: rejected labels leave the flag as it
    // was, whereas a size mismatch or a failed training still leaves it true.
    initialized = true;
    if (!matrix_size_matches(X.size(), n, m)) {
        throw std::invalid_argument("X size does not match n * m");
    }
    if (y.size() != n) throw std::invalid_argument("y size does not match n");
    try {
        train(X, y, n, m);
    } catch (...) {
        // Half-replaced buffers would pair new samples with old coefficients;
        // a failed fit leaves an untrained model instead (the calibrator of
        // the last completed fit stays).
        discard_model();
        throw;
    }
}

// The flag is read before the load and written back after it, because the state being restored may
// predate the moment fit set it.
void restore_after_failed_update(SVMClassification& estimator, std::string_view state) {
    const bool initialized = estimator.initialized;
    load_state(estimator, state);
    estimator.initialized = initialized;
}

// Expects sizes and labels already checked by fit. It overwrites members as it goes, so an
// exception midway leaves a mixture that the caller has to discard.
void SVMClassification::train(const std::vector<double>& X, const std::vector<double>& y,
                              std::size_t n, std::size_t m) {
    n_samples = n;
    n_features = m;
    input_features = m;
    trained = false;
    X_train = X;
    y_train = y;
    // Gamma comes from the raw inputs and must be settled before the random map is drawn, since
    // the draw uses it.
    if (gamma_scale) settle_gamma(X, n, m);
    if (approx_kernel) {
        RandomFourierMap map;
        draw_random_fourier_map(gamma, m, n_components, map);
        // The map has to be stored in the members before the next call, which reads it from there
        // and checks its dimensions.
        rff_weights = std::move(map.projections);
        rff_offsets = std::move(map.offsets);
        std::vector<double> features;
        compute_approx_features(X, features, n, m);
        X_train = std::move(features);
        // From here on the model lives in feature space: X_train is n x n_components and
        // n_features is 100, while input_features keeps the raw m that queries are checked
        // against.
        n_features = n_components;
    }
    run_smo();
    compute_primal_weights();
    keep_support_vectors();
    // Must precede calibrate, whose call to predict_score rejects a linear or non-empty kernel
    // model that is not marked as trained.
    trained = true;
    calibrate();
}

// Sets gamma to 1 / (m * variance). For the entries 0 and 4 the mean is 2 and the mean of squares
// 8, so the variance is 4; as one sample with two features they give gamma = 1 / (2 * 4) = 0.125.
void SVMClassification::settle_gamma(const std::vector<double>& X, std::size_t n, std::size_t m) {
    // Variance of all n * m entries taken together.
    const std::size_t count = n * m;
    double variance = 1.0;
    if (count > 0) {
        double sum = 0.0;
        double sum_of_squares = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            sum += X[k];
            sum_of_squares += X[k] * X[k];
        }
        const double mean = sum / static_cast<double>(count);
        const double mean_of_squares = sum_of_squares / static_cast<double>(count);
        variance = mean_of_squares - mean * mean;
        // Constant data has variance zero, and rounding can push the difference slightly below it.
        // Falling back to 1 gives gamma = 1 / m instead of an infinite or negative value.
        if (variance <= 0) variance = 1.0;
    }
    gamma = 1.0 / (static_cast<double>(m) * variance);
}

// Builds the kernel source for the chosen kind, hands it to the solver and takes over the solver's
// result. Works on X_train and n_features, hence on the random features when those are in use.
void SVMClassification::run_smo() {
    const std::size_t n = n_samples;
    const std::size_t dimension = n_features;
    const KernelKind kind = kernel_kind(kernel);

    // The caches of an earlier fit go first, so two n x n matrices never
    // coexist.
    kernel_matrix.clear();
    sq_norms.clear();
    training_rows = sample_rows(X_train, n, dimension);

    // Declared outside the branches because the solver holds a reference to it until run returns.
    TrainingKernel training_kernel;
    if (kind == KernelKind::Rbf || kind == KernelKind::Poly) {
        if (kind == KernelKind::Rbf) {
            // Squared norms are filled for the RBF kernel alone; the polynomial kernel passes the
            // vector on empty.
            sq_norms.resize(n);
            for (std::size_t k = 0; k < n; ++k) {
                const double* row = training_rows.data() + k * dimension;
                sq_norms[k] = dot_product(row, row, dimension);
            }
        }
        kernel_matrix.prepare(kind, training_rows, sq_norms, n, dimension, gamma, coef0, degree);
        training_kernel = TrainingKernel::from_columns(kernel_matrix);
    } else if (kind == KernelKind::Linear) {
        training_kernel = TrainingKernel::from_rows(training_rows, n, dimension);
    }

    alphas.assign(n, 0.0);
    bias = 0.0;
    sweeps = 0;
    errors.resize(n);
    // With all coefficients and the bias at zero every decision value is 0, so the error f_k - y_k
    // is -y_k.
    for (std::size_t k = 0; k < n; ++k) errors[k] = -y_train[k];
    active.assign(n, 1.0);
    // The first sweep evaluates a kernel value at once; an unknown name can
    // only fail there, and only when there is a sample.
    if (kind == KernelKind::Unsupported) {
        if (n > 0) throw std::invalid_argument("Unsupported kernel type");
        return;
    }

    SmoSettings settings;
    settings.C = C;
    settings.tol = tol;
    // The limit has a floor of 100, which also keeps it positive for the unsigned conversion
    // below. For example, max_passes = 5 gives 100 passes and at most 10000 sweeps, and max_passes
    // = 250 gives 250 and 25000.
    settings.pass_limit = std::max(max_passes, 100);
    settings.sweep_cap = sweeps_per_pass * static_cast<std::size_t>(settings.pass_limit);
    // The solver refers to y_train without copying it, so the labels must not be moved or resized
    // before run has finished.
    SmoSolver solver(training_kernel, y_train, settings);
    solver.run();
    alphas = std::move(solver.alphas);
    bias = solver.bias;
    sweeps = solver.sweeps;
    errors = std::move(solver.errors);
    active = std::move(solver.active);
}

// Computes w as the sum of alpha_k * y_k * x_k, which makes a linear score independent of the
// number of training samples. For one feature with samples 1 and 3, labels -1 and +1 and both
// alphas 0.5, w = -0.5 + 1.5 = 1. With approx_kernel this happens whatever the kernel name;
// otherwise RBF and polynomial models keep weights empty.
void SVMClassification::compute_primal_weights() {
    weights.clear();
    if (kernel_kind(kernel) != KernelKind::Linear && !approx_kernel) return;
    const std::size_t n = n_samples;
    const std::size_t dimension = n_features;
    weights.assign(dimension, 0.0);
    // BLAS requires a leading dimension of at least 1, so an empty matrix must not reach it; the
    // weights stay zero.
    if (n == 0 || dimension == 0) return;
    std::vector<double> coefficients(n);
    for (std::size_t k = 0; k < n; ++k) coefficients[k] = alphas[k] * y_train[k];
    cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n), static_cast<int>(dimension), 1.0,
                X_train.data(), static_cast<int>(n), coefficients.data(), 1, 0.0, weights.data(),
                1);
}

// Prepares what kernel_score needs: the nonzero terms, and the facts by which zero_terms_vanish
// decides whether the others may be skipped.
void SVMClassification::keep_support_vectors() {
    support.clear();
    support_coefficients.clear();
    const KernelKind kind = kernel_kind(kernel);
    if (approx_kernel || (kind != KernelKind::Rbf && kind != KernelKind::Poly)) {
        // Decision values come from the primal weights; the rows are not needed.
        training_rows.clear();
        training_rows.shrink_to_fit();
        return;
    }
    const std::size_t n = n_samples;
    const std::size_t dimension = n_features;
    for (std::size_t k = 0; k < n; ++k) {
        const double coefficient = alphas[k] * y_train[k];
        if (coefficient != 0.0) {
            // Indices are appended in ascending order, so the shortened sum adds its terms in the
            // same order as the full one.
            support.push_back(k);
            support_coefficients.push_back(coefficient);
        }
    }
    // Labels count too, because a zero alpha times a non-finite label is NaN rather than zero.
    training_finite = all_finite(training_rows.data(), training_rows.size()) &&
                      all_finite(y_train.data(), y_train.size());
    // The maximum runs over all samples, not just the support vectors: the bound is needed for the
    // terms that get left out, and those have zero coefficients.
    largest_training_norm = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double* row = training_rows.data() + k * dimension;
        largest_training_norm =
            std::max(largest_training_norm, std::sqrt(dot_product(row, row, dimension)));
    }
}

void SVMClassification::calibrate() {
    const std::size_t n = n_samples;
    // The training decision values: on the feature path from the stored
    // features (each sample mapped once), otherwise as any query would get them.
    const std::vector<double> scores = approx_kernel ? linear_scores(X_train, n, n_components)
                                                     : predict_score(X_train, n, n_features);
    std::vector<double> positive(n);
    // The calibrator is trained on 0/1 targets, so label -1 becomes 0 and +1 stays 1.
    for (std::size_t i = 0; i < n; ++i) positive[i] = y_train[i] > 0 ? 1.0 : 0.0;
    calibrator.fit(scores, positive, n, 1);
    is_calibrated = true;
}

// Empties the buffers and resets the sizes together, so no count outlives its data. Configuration,
// the initialized flag and the calibrator are left alone.
void SVMClassification::discard_model() {
    trained = false;
    alphas.clear();
    bias = 0.0;
    weights.clear();
    errors.clear();
    sq_norms.clear();
    kernel_matrix.clear();
    active.clear();
    X_train.clear();
    y_train.clear();
    n_samples = 0;
    n_features = 0;
    input_features = 0;
    rff_weights.clear();
    rff_offsets.clear();
    training_rows.clear();
    training_rows.shrink_to_fit();
    support.clear();
    support_coefficients.clear();
}

void SVMClassification::compute_approx_features(const std::vector<double>& X,
                                                std::vector<double>& Z, std::size_t n,
                                                std::size_t m) const {
    // Tests the stored map instead of the trained flag, since train calls this before that flag is
    // set. A map for 3 inputs holds 300 weights; a query with 4 would need 400, and the message
    // recovers the trained count as 300 / 100 = 3. Without a complete set of offsets it reports 0.
    if (rff_weights.size() != n_components * m || rff_offsets.size() != n_components) {
        throw std::invalid_argument(feature_count_message(
            m, rff_offsets.size() == n_components ? rff_weights.size() / n_components : 0));
    }
    if (!matrix_size_matches(X.size(), n, m)) {
        throw std::invalid_argument("X size does not match n * m");
    }
    Z.clear();
    map_random_fourier_features(X, n, m, rff_weights, rff_offsets, n_components, Z);
}

// Indices refer to training samples. The linear kernel is recomputed from the columns of X_train,
// because training_rows is released after a linear fit; the other kernels read the solver's
// matrix.
double SVMClassification::kernel_value(std::size_t k, std::size_t l) const {
    const KernelKind kind = kernel_kind(kernel);
    if (kind == KernelKind::Unsupported) throw std::invalid_argument("Unsupported kernel type");
    const std::size_t n = n_samples;
    if (k >= n || l >= n) throw std::out_of_range("SVMClassification: no such training sample");
    if (kind == KernelKind::Linear) {
        const std::size_t dimension = n_features;
        std::vector<double> u(dimension), v(dimension);
        for (std::size_t j = 0; j < dimension; ++j) {
            u[j] = X_train[j * n + k];
            v[j] = X_train[j * n + l];
        }
        return dot_product(u.data(), v.data(), dimension);
    }
    // A loaded model has its training samples but not the solver's cache.
    if (kernel_matrix.size() != n) {
        throw std::runtime_error("SVMClassification: kernel values of a loaded model are not kept");
    }
    return kernel_matrix.value(k, l);
}

void SVMClassification::check_query(std::size_t m) const {
    if (!trained) {
        throw std::runtime_error("SVMClassification: the model has not been fitted");
    }
    // On the random-feature path n_features is the number of generated features, so the raw count
    // has to come from input_features.
    const std::size_t expected = approx_kernel ? input_features : n_features;
    if (m != expected) throw std::invalid_argument(feature_count_message(m, expected));
}

std::vector<double> SVMClassification::predict_score(const std::vector<double>& X, std::size_t n,
                                                     std::size_t m) {
    if (!matrix_size_matches(X.size(), n, m)) {
        throw std::invalid_argument("X size does not match n * m");
    }
    if (approx_kernel) {
        // Runs before the mapping so that an unfitted model is reported as such and not as a
        // feature count mismatch.
        check_query(m);
        std::vector<double> features;
        compute_approx_features(X, features, n, m);
        return linear_scores(features, n, n_components);
    }
    switch (kernel_kind(kernel)) {
        case KernelKind::Linear: check_query(m); return linear_scores(X, n, m);
        case KernelKind::Rbf:
        case KernelKind::Poly:
            // Without training samples there are no terms: every value is b.
            if (n_samples == 0) return std::vector<double>(n, bias);
            check_query(m);
            return kernel_scores(X, n, m);
        case KernelKind::Unsupported: break;
    }
    // Reached only with an unsupported kernel name, which can complete a fit only when there are
    // no samples.
    return std::vector<double>(n, bias);
}

// Computes X * w + b for a column-major X with as many columns as there are weights. Without rows
// or columns BLAS is skipped, and each score is then just the bias.
std::vector<double> SVMClassification::linear_scores(const std::vector<double>& X, std::size_t n,
                                                     std::size_t m) const {
    std::vector<double> scores(n, 0.0);
    if (n > 0 && m > 0) {
        cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(m), 1.0,
                    X.data(), static_cast<int>(n), weights.data(), 1, 0.0, scores.data(), 1);
    }
    for (double& score : scores) score += bias;
    return scores;
}

std::vector<double> SVMClassification::kernel_scores(const std::vector<double>& X, std::size_t n,
                                                     std::size_t m) const {
    std::vector<double> scores(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          // One buffer per range keeps threads from sharing scratch space; each
                          // index writes its own element of scores, so no locking is needed.
                          std::vector<double> sample(m);
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              check_interruption();
                              // Gathers a sample that lies scattered with stride n. With n = 2 and
                              // X = {1, 2, 3, 4}, sample 1 is X[1], X[3] = 2, 4.
                              for (std::size_t j = 0; j < m; ++j) sample[j] = X[j * n + i];
                              scores[i] = kernel_score(sample.data(), m);
                          }
                      });
    return scores;
}

// Rows are addressed with stride m, so m must equal n_features; predict_score checks this first.
// Both branches multiply alpha by the label before the kernel value, so a shared term is rounded
// alike in either.
double SVMClassification::kernel_score(const double* sample, std::size_t m) const {
    const bool rbf = kernel_kind(kernel) == KernelKind::Rbf;
    auto value = [&](std::size_t k) {
        const double* row = training_rows.data() + k * m;
        return rbf ? rbf_from_differences(row, sample, m, gamma)
                   : poly_kernel(row, sample, m, coef0, degree);
    };
    double sum = 0.0;
    if (zero_terms_vanish(sample, m)) {
        for (std::size_t s = 0; s < support.size(); ++s) {
            sum += support_coefficients[s] * value(support[s]);
        }
    } else {
        // The full sum keeps terms with zero alpha, so that a non-finite kernel value still turns
        // the result into NaN.
        for (std::size_t k = 0; k < n_samples; ++k) sum += alphas[k] * y_train[k] * value(k);
    }
    return sum + bias;
}

// Answers true only when finiteness is established; a false answer costs time but does not change
// the score.
bool SVMClassification::zero_terms_vanish(const double* sample, std::size_t m) const {
    // A term alpha_k y_k K with alpha_k = 0 adds an exact zero only when K is
    // finite; then the sum over the nonzero terms alone is the same sum.
    if (!training_finite || !all_finite(sample, m)) return false;
    if (kernel_kind(kernel) == KernelKind::Rbf) {
        // exp(-gamma d^2) lies in [0, 1] for every d^2 in [0, inf].
        return gamma > 0 && std::isfinite(gamma);
    }
    // With a negative degree a base near zero gives a huge power, so an upper bound on the base
    // would say nothing about the result.
    if (degree < 0 || !std::isfinite(coef0)) return false;
    // |u . v + coef0| <= |u| |v| + |coef0|, with room for rounding.
    const double sample_norm = std::sqrt(dot_product(sample, sample, m));
    // The factor widens the Cauchy-Schwarz bound by a rounding allowance that grows with the
    // number of features. Norms 2 and 3 with coef0 = 1 give a base just above 7, and degree 3 then
    // gives about 343, far below the limit.
    const double base = sample_norm * largest_training_norm *
                            (1.0 + 4.0 * static_cast<double>(m + 2) * unit_roundoff) +
                        std::fabs(coef0);
    const double magnitude = std::pow(base * (1.0 + 1e-12), static_cast<double>(degree));
    // The base needs its own test because pow returns 1 for degree 0 even when the base is
    // infinite or NaN.
    return std::isfinite(base) && magnitude < safe_magnitude;
}

std::vector<double> SVMClassification::predict(const std::vector<double>& X, std::size_t n,
                                               std::size_t m) {
    std::vector<double> labels = predict_score(X, n, m);
    // A score of exactly 0 goes to class +1, and NaN fails the comparison and yields -1.
    for (double& value : labels) value = value >= 0 ? 1.0 : -1.0;
    return labels;
}

std::vector<double> SVMClassification::predict_proba(const std::vector<double>& X, std::size_t n,
                                                     std::size_t m) {
    const std::vector<double> scores = predict_score(X, n, m);
    // The decision values form a one-feature matrix for the calibrator.
    if (is_calibrated) return calibrator.predict_proba(scores, n, 1);
    std::vector<double> probabilities(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // Without a calibrator the logistic function is applied to the raw score: 0 gives 0.5 for
        // both classes. The results are stored in pairs per sample, class -1 first.
        const double positive = 1.0 / (1.0 + std::exp(-scores[i]));
        probabilities[2 * i] = 1.0 - positive;
        probabilities[2 * i + 1] = positive;
    }
    return probabilities;
}
