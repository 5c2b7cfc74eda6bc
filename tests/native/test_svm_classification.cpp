/*
 * Tests the support vector classifier through identities that a fitted model must satisfy, so no
 * reference coefficients are stored. Seeded two-class data is fitted, and the scores or weights
 * are recomputed from the model's own alphas, bias, weights and kernel values. Two routes are
 * covered: random cosine features with an explicit weight vector, and the dual form with a linear
 * or nonlinear kernel. The final case checks which exception each kind of bad size, index or
 * kernel name raises.
 */
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "svm/svm_classification.h"
#include "tests/native/check.h"

namespace {

struct Data {
    std::vector<double> X;  // column-major n x m
    std::vector<double> y;
    std::size_t n, m;
};

// Labels are +1 or -1 by the sign of a linear score whose coefficients alternate between 1 and
// -0.5. The added noise flips some samples near the boundary, so the classes need not be
// separable. A fixed seed repeats the same data.
Data noisy_classes(std::size_t n, std::size_t m, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Data d{std::vector<double>(n * m), std::vector<double>(n), n, m};
    for (std::size_t i = 0; i < n; ++i) {
        double score = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            d.X[j * n + i] = normal(engine);
            score += d.X[j * n + i] * (j % 2 == 0 ? 1.0 : -0.5);
        }
        d.y[i] = score + 0.3 * normal(engine) > 0 ? 1.0 : -1.0;
    }
    return d;
}

}  // namespace

NATIVE_TEST(svm_feature_path_has_one_hundred_weights_whatever_m) {
    // One input column, a few, and more than the 100 generated features, so the map both widens
    // and narrows the data.
    for (const std::size_t m : {1u, 3u, 150u}) {
        const Data d = noisy_classes(60, m, 2);
        for (const char* kernel : {"linear", "rbf"}) {
            SVMClassification model(1.0, 1e-3, 100, kernel, true, 0.1, 0.0, 3, true);
            model.fit(d.X, d.y, d.n, d.m);
            CHECK(model.get_weights().size() == 100);
            // After a fit on features this reports their number, not the m passed to fit.
            CHECK(model.get_n_features() == 100);
            std::vector<double> Z;
            model.compute_approx_features(d.X, Z, d.n, d.m);
            CHECK(Z.size() == d.n * 100);
            // Every feature is sqrt(2 / D) cos(.), so within +-sqrt(0.02).
            for (const double z : Z) CHECK(std::fabs(z) <= std::sqrt(0.02) + 1e-15);
            // The decision value is linear in the features: w . z_i + b.
            const std::vector<double> scores = model.predict_score(d.X, d.n, d.m);
            // Z is column-major like X: feature j of sample i is at j * n + i.
            for (std::size_t i = 0; i < d.n; ++i) {
                double expected = model.get_bias();
                for (std::size_t j = 0; j < 100; ++j)
                    expected += model.get_weights()[j] * Z[j * d.n + i];
                CHECK_NEAR(scores[i], expected, 1e-10);
            }
        }
    }
}

NATIVE_TEST(svm_random_features_approximate_the_gaussian_kernel) {
    // z(u) . z(v) estimates exp(-gamma |u - v|^2) with 100 components.
    const Data d = noisy_classes(40, 3, 4);
    // The 0.5 is the gamma that reappears in the exponential below. The features approximate the
    // Gaussian kernel even though the kernel is named linear.
    SVMClassification model(1.0, 1e-3, 100, "linear", false, 0.5, 0.0, 3, true);
    model.fit(d.X, d.y, d.n, d.m);
    std::vector<double> Z;
    model.compute_approx_features(d.X, Z, d.n, d.m);
    double worst = 0.0;
    for (std::size_t a = 0; a < d.n; ++a) {
        // Includes b == a, where the exact kernel value is 1.
        for (std::size_t b = 0; b < d.n; ++b) {
            double estimate = 0.0, squared = 0.0;
            for (std::size_t j = 0; j < 100; ++j) estimate += Z[j * d.n + a] * Z[j * d.n + b];
            for (std::size_t k = 0; k < d.m; ++k) {
                const double diff = d.X[k * d.n + a] - d.X[k * d.n + b];
                squared += diff * diff;
            }
            worst = std::max(worst, std::fabs(estimate - std::exp(-0.5 * squared)));
        }
    }
    // An average over 100 random components errs by about 1 / sqrt(100) = 0.1, so 0.45 leaves room
    // for the worst of the 40 * 40 = 1600 pairs.
    CHECK(worst < 0.45);
}

NATIVE_TEST(svm_linear_weights_are_the_dual_combination) {
    const Data d = noisy_classes(80, 4, 6);
    SVMClassification model(1.0, 1e-3, 100, "linear");
    model.fit(d.X, d.y, d.n, d.m);
    const std::vector<double>& alphas = model.get_alphas();
    for (std::size_t j = 0; j < d.m; ++j) {
        // w_j is the sum over i of alpha_i * y_i * x_ij; the labels enter as the signs +1 and -1.
        double expected = 0.0;
        for (std::size_t i = 0; i < d.n; ++i) expected += alphas[i] * d.y[i] * d.X[j * d.n + i];
        CHECK_NEAR(model.get_weights()[j], expected, 1e-10);
    }
    // The upper limit is the penalty 1.0 given as the first constructor argument.
    for (const double a : alphas) CHECK(a >= 0.0 && a <= 1.0);
}

NATIVE_TEST(svm_kernel_scores_are_the_dual_sum) {
    // predict_score on a training sample is sum_k alpha_k y_k K(x_k, x_i) + b,
    // the kernel being evaluated from differences instead of inner products.
    const Data d = noisy_classes(70, 3, 8);
    for (const char* kernel : {"rbf", "poly"}) {
        SVMClassification model(1.0, 1e-3, 100, kernel, true, 0.1, 1.0, 2);
        model.fit(d.X, d.y, d.n, d.m);
        // Scores the training matrix itself, because kernel_value takes the indices of two
        // training samples.
        const std::vector<double> scores = model.predict_score(d.X, d.n, d.m);
        for (std::size_t i = 0; i < d.n; ++i) {
            double expected = model.get_bias();
            for (std::size_t k = 0; k < d.n; ++k)
                expected += model.get_alphas()[k] * d.y[k] * model.kernel_value(k, i);
            CHECK_NEAR(scores[i], expected, 1e-9);
        }
        // A nonlinear kernel has no weight vector in the input space, so it must stay empty.
        CHECK(model.get_weights().empty());
    }
}

NATIVE_TEST(svm_rejects_inconsistent_sizes) {
    const Data d = noisy_classes(10, 2, 1);
    SVMClassification model(1.0, 1e-3, 100, "rbf");
    // One label short, with X and both dimensions still consistent.
    std::vector<double> short_y(d.y.begin(), d.y.end() - 1);
    CHECK_THROWS(model.fit(d.X, short_y, d.n, d.m), std::invalid_argument);
    CHECK(model.check_initialize());
    // X holds 10 * 2 = 20 values, but three columns would need 30.
    CHECK_THROWS(model.fit(d.X, d.y, d.n, d.m + 1), std::invalid_argument);
    model.fit(d.X, d.y, d.n, d.m);
    CHECK_THROWS(model.predict_score(d.X, d.n + 1, d.m), std::invalid_argument);
    // 5 * 4 is again 20 values, so the total size fits and only the feature count, 4 against the
    // fitted 2, can give the mismatch away.
    CHECK_THROWS(model.predict(d.X, d.n / 2, d.m * 2), std::invalid_argument);
    // d.n is the first index past the training samples.
    CHECK_THROWS(model.kernel_value(0, d.n), std::out_of_range);

    // Kernel names are case-sensitive. The constructor accepts the name, and the error appears
    // only once the kernel is needed.
    SVMClassification unknown(1.0, 1e-3, 100, "Poly");
    CHECK_THROWS(unknown.fit(d.X, d.y, d.n, d.m), std::invalid_argument);
    // Nothing has been fitted here, yet the name must be reported rather than the index.
    CHECK_THROWS(unknown.kernel_value(0, 0), std::invalid_argument);
}
