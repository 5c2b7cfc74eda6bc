/*
 * Compares LogisticObjective with finite differences, hand-worked numbers and its expected error
 * messages, then checks how LogisticRegression reacts to an unknown solver and to wrong sizes.
 * Most of the objective tests share one column-major design and label vector and vary only lambda.
 * An objective remembers the point of its last value evaluation, and gradient_at_last_value
 * depends on it, so some tests move to another point between calls on purpose. Since theta holds
 * the intercept last, the ones column comes last in the design.
 */
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "logistic/logistic_regression.h"
#include "tests/native/check.h"

namespace {

// Four samples, two features plus the ones column, column-major.
const std::vector<double> kDesign = {0.5, -1.0, 2.0,  0.0,   // feature 0
                                     1.5, 0.3,  -0.7, 1.0,   // feature 1
                                     1.0, 1.0,  1.0,  1.0};  // intercept
// The labels sum to 2.3, a number the intercept gradient check at theta = 0 uses.
const std::vector<double> kLabels = {1.0, 0.0, 1.0, 0.3};    // a soft label too

// Returns the text of an Exception thrown by body. An exception of another type is not caught here
// and leaves the helper, so the callers check the type as well as the message.
template <class Exception, class Body>
std::string message_of(Body body) {
    try {
        body();
    } catch (const Exception& error) {
        return error.what();
    }
    // This text equals none of the expected messages, so a body that returns normally fails the
    // comparison.
    return "<no exception>";
}

}  // namespace

NATIVE_TEST(logistic_gradient_and_hessian_match_finite_differences) {
    // A non-zero lambda makes the penalty part of both the gradient and the Hessian comparison.
    const LogisticObjective objective(kDesign, kLabels, 4, 3, 0.7);
    const std::vector<double> theta = {0.4, -1.2, 0.3};
    std::vector<double> grad;
    objective.value_and_gradient(theta, grad);
    // The central difference has a truncation error of order h^2 = 1e-12 and a rounding error near
    // 1e-16 / h = 1e-10, both far below the tolerance of 1e-7.
    const double h = 1e-6;
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<double> plus = theta, minus = theta, ignored;
        plus[k] += h;
        minus[k] -= h;
        const double numeric = (objective.value_and_gradient(plus, ignored) -
                                objective.value_and_gradient(minus, ignored)) /
                               (2 * h);
        CHECK_NEAR(grad[k], numeric, 1e-7);
    }
    // Hessian columns against differences of the gradient; the product is
    // asked at theta again after evaluations elsewhere.
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<double> unit(3, 0.0), column, grad_plus, grad_minus;
        // The product with the k-th unit vector is column k of the Hessian.
        unit[k] = 1.0;
        std::vector<double> plus = theta, minus = theta;
        plus[k] += h;
        minus[k] -= h;
        objective.value_and_gradient(plus, grad_plus);
        objective.value_and_gradient(minus, grad_minus);
        // The last evaluation was at minus, so the product has to work from the theta passed in
        // and not from what that evaluation left behind.
        objective.hessian_product(theta, unit, column);
        for (std::size_t i = 0; i < 3; ++i) {
            CHECK_NEAR(column[i], (grad_plus[i] - grad_minus[i]) / (2 * h), 1e-7);
        }
    }
}

NATIVE_TEST(logistic_value_at_zero_is_summed_and_penalises_intercept) {
    // At theta = 0 every s is 1/2: the loss is 4 ln 2 (labels sum out), the
    // gradient D^T (1/2 - y); the penalty then adds lambda * theta, the
    // intercept included.
    const LogisticObjective objective(kDesign, kLabels, 4, 3, 2.0);
    std::vector<double> grad;
    CHECK_NEAR(objective.value_and_gradient({0, 0, 0}, grad), 4 * std::log(2.0), 1e-14);
    // The intercept column is all ones, so its gradient entry is the sum of 1/2 - y over the
    // samples: 4 * 0.5 - (1 + 0 + 1 + 0.3) = -0.3. The penalty adds nothing at theta = 0.
    CHECK_NEAR(grad[2], 2.0 - 2.3, 1e-14);
    const double value = objective.value_and_gradient({0, 0, 1.5}, grad);
    std::vector<double> unpenalised;
    // The same data with lambda = 0, so that subtraction leaves the penalty alone: 0.5 * 2 * 1.5^2
    // = 2.25 in the value and 2 * 1.5 = 3 in the gradient.
    const LogisticObjective plain(kDesign, kLabels, 4, 3, 0.0);
    const double loss = plain.value_and_gradient({0, 0, 1.5}, unpenalised);
    CHECK_NEAR(value - loss, 0.5 * 2.0 * 1.5 * 1.5, 1e-13);
    CHECK_NEAR(grad[2] - unpenalised[2], 2.0 * 1.5, 1e-13);
}

NATIVE_TEST(logistic_loss_stays_finite_at_saturated_scores) {
    // Stored by column, so the samples are (800, 1) and (-800, 1). With theta = (1, 0) the scores
    // are 800 and -800, each on the wrong side of its label, and exp(800) is beyond the range of a
    // double.
    const std::vector<double> design = {800.0, -800.0, 1.0, 1.0};
    const std::vector<double> labels = {0.0, 1.0};
    const LogisticObjective objective(design, labels, 2, 2, 0.0);
    std::vector<double> grad;
    // Both samples sit at the clipped end of the logarithm. 1e-15 is about 4.5 spacings of the
    // doubles just above 1, so 1 + 1e-15 rounds to 1 + 5 * 2^-52 and the two loss terms differ
    // slightly.
    const double value = objective.value_and_gradient({1.0, 0.0}, grad);
    CHECK(std::isfinite(value));
    // ln(0 + 1e-15) and ln((1 + 5 * 2^-52) - 1).
    CHECK_NEAR(value, -std::log(1e-15) - std::log(5 * 0x1p-52), 1e-12);
}

NATIVE_TEST(logistic_objective_size_errors) {
    const std::vector<double> short_labels = {1.0, 0.0, 1.0};
    // The design holds 12 values while n * m is 4 * 2 = 8; the labels do fit n, so only the design
    // can be at fault.
    CHECK(message_of<std::runtime_error>([&] { LogisticObjective(kDesign, kLabels, 4, 2, 1.0); }) ==
          "X_config size does not match n * m");
    CHECK(message_of<std::runtime_error>([&] {
              LogisticObjective(kDesign, short_labels, 4, 3, 1.0);
          }) == "y size does not match n");
    const LogisticObjective objective(kDesign, kLabels, 4, 3, 1.0);
    std::vector<double> out;
    CHECK(message_of<std::runtime_error>([&] {
              objective.value_and_gradient({1, 2}, out);
          }) == "theta size does not match number of features");
    // First v is too short, then theta; both cases share one message.
    CHECK(message_of<std::runtime_error>([&] {
              objective.hessian_product({1, 2, 3}, {1, 2}, out);
          }) == "theta or v size does not match number of features");
    CHECK(message_of<std::runtime_error>([&] {
              objective.hessian_product({1, 2}, {1, 2, 3}, out);
          }) == "theta or v size does not match number of features");
    // Without an earlier value call there is no point whose gradient could be returned.
    const LogisticObjective unevaluated(kDesign, kLabels, 4, 3, 1.0);
    CHECK_THROWS(unevaluated.gradient_at_last_value(out), std::runtime_error);
}

NATIVE_TEST(logistic_split_evaluation_matches_the_full_one) {
    const LogisticObjective objective(kDesign, kLabels, 4, 3, 0.7);
    const std::vector<double> theta = {0.4, -1.2, 0.3};
    std::vector<double> full, split, product;
    const double value = objective.value_and_gradient(theta, full);
    // Exact equality: asking for the value alone must give the same bits as asking for value and
    // gradient together.
    CHECK(objective.value(theta) == value);
    objective.hessian_product({1, 1, 1}, {0.5, 0.5, 0.5}, product);  // moves the cached point
    // The gradient must belong to the theta of the last value call, although the Hessian product
    // was taken at (1, 1, 1) in between.
    objective.gradient_at_last_value(split);
    CHECK(split == full);
}

NATIVE_TEST(logistic_unknown_solver_keeps_previous_model) {
    const std::vector<double> X = {0.5, -1.0, 2.0, 0.0};
    const std::vector<double> y = {1.0, 0.0, 1.0, 0.0};
    // 7 is cast past the type system to reach the branch for an unknown solver.
    LogisticRegression model(static_cast<LogisticRegressionSolverType>(7));
    CHECK(message_of<std::runtime_error>([&] { model.fit(X, y, 4, 1); }) == "Unknown solver type.");
    // The model was never fitted, so the failed fit must leave it with no weights and a zero bias.
    CHECK(model.get_weights().empty() && model.get_bias() == 0.0);
}

NATIVE_TEST(logistic_prediction_checks_input_size) {
    const std::vector<double> X = {0.5, -1.0, 2.0, 0.0};
    const std::vector<double> y = {1.0, 0.0, 1.0, 0.0};
    LogisticRegression model;
    model.fit(X, y, 4, 1);
    CHECK_THROWS(model.predict({0.5, 1.0, 2.0}, 2, 1), std::invalid_argument);
    CHECK_THROWS(model.predict_proba({0.5, 1.0, 2.0}, 2, 1), std::invalid_argument);
    // A wrong size raises runtime_error in fit but invalid_argument in the two predict methods, so
    // callers can't catch one type for both.
    CHECK_THROWS(model.fit({0.5, 1.0, 2.0}, y, 4, 1), std::runtime_error);
}
