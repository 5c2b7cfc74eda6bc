#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "optim/lbfgs_optimizer.h"
#include "tests/native/check.h"
#include "tests/native/test_functions.h"

namespace {

using namespace test_functions;

double half_square(const std::vector<double>& x, std::vector<double>& g) {
    g.assign(1, x[0]);
    return 0.5 * x[0] * x[0];
}

}  // namespace

NATIVE_TEST(lbfgs_reaches_quadratic_minimiser) {
    LbfgsOptimizer optimizer(100, 1e-12, 10, 1.0, 0.5, 1e-4);
    std::vector<double> x(3, 0.0);
    optimizer.minimize(x, quadratic);
    CHECK_NEAR(x[0], 1.0, 1e-10);
    CHECK_NEAR(x[1], -2.0, 1e-10);
    CHECK_NEAR(x[2], 3.0, 1e-10);
}

NATIVE_TEST(lbfgs_first_iteration_is_scaled_steepest_descent) {
    // From 0 the gradient is -b; the unit step lands on b (f(b) = -6 passes
    // the Armijo test) and stores s = b, y = A b = (6, 0, 6), rho = 1/36.
    LbfgsOptimizer optimizer(1, 1e-12, 10, 1.0, 0.5, 1e-4);
    std::vector<double> x(3, 0.0);
    optimizer.minimize(x, quadratic);
    CHECK((x == std::vector<double>{2, -2, 4}));
    CHECK(optimizer.s_history.size() == 1);
    CHECK((optimizer.s_history[0] == std::vector<double>{2, -2, 4}));
    CHECK((optimizer.y_history[0] == std::vector<double>{6, 0, 6}));
    CHECK_NEAR(optimizer.rho_history[0], 1.0 / 36.0, 1e-17);
}

NATIVE_TEST(lbfgs_reaches_non_quadratic_minimiser) {
    for (int history : {1, 3, 10}) {
        LbfgsOptimizer optimizer(500, 1e-8, history, 1.0, 0.5, 1e-4);
        std::vector<double> x(kC.size(), 0.0);
        optimizer.minimize(x, exponential);
        for (std::size_t i = 0; i < x.size(); ++i) CHECK_NEAR(x[i], std::log(kC[i]), 1e-7);
    }
}

NATIVE_TEST(lbfgs_returns_after_one_evaluation) {
    // Already stationary, or no iterations allowed: x stays as it is.
    struct Case {
        int max_iter;
        std::vector<double> start;
    };
    const std::vector<Case> cases = {
        {100, {1.0, -2.0, 3.0}}, {0, {0.5, 0.5, 0.5}}, {-4, {0.5, 0.5, 0.5}}};
    for (const Case& c : cases) {
        int evaluations = 0;
        LbfgsOptimizer optimizer(c.max_iter, 1e-9, 10, 1.0, 0.5, 1e-4);
        std::vector<double> x = c.start;
        optimizer.minimize(x, [&](const std::vector<double>& v, std::vector<double>& g) {
            ++evaluations;
            return quadratic(v, g);
        });
        CHECK(evaluations == 1);
        CHECK(x == c.start);
        CHECK(optimizer.s_history.empty());
    }
}

NATIVE_TEST(lbfgs_history_never_exceeds_its_size) {
    for (int history : {1, 2, 4}) {
        LbfgsOptimizer optimizer(60, 1e-14, history, 1.0, 0.5, 1e-4);
        std::size_t largest = 0;
        std::vector<double> x(kC.size(), 2.0);
        optimizer.minimize(x, [&](const std::vector<double>& v, std::vector<double>& g) {
            largest = std::max(largest, optimizer.s_history.size());
            return exponential(v, g);
        });
        CHECK(largest == static_cast<std::size_t>(history));
        CHECK(optimizer.s_history.size() == static_cast<std::size_t>(history));
        CHECK(optimizer.y_history.size() == optimizer.s_history.size());
        CHECK(optimizer.rho_history.size() == optimizer.s_history.size());
    }
}

NATIVE_TEST(lbfgs_rejects_pair_without_curvature) {
    // A linear function has y = 0, so s.y = 0 and no pair is ever kept; every
    // step is the plain unit steepest-descent step.
    int evaluations = 0;
    LbfgsOptimizer optimizer(3, 1e-9, 10, 1.0, 0.5, 1e-4);
    std::vector<double> x = {0.0};
    optimizer.minimize(x, [&](const std::vector<double>& v, std::vector<double>& g) {
        ++evaluations;
        g.assign(1, 1.0);
        return v[0];
    });
    CHECK(x[0] == -3.0);
    CHECK(optimizer.s_history.empty() && optimizer.rho_history.empty());
    CHECK(evaluations == 4);
}

NATIVE_TEST(lbfgs_line_search_gives_up_after_34_trials) {
    // ls_c = 2 makes every Armijo test on 1/2 x^2 fail: trials at 1 ... 2^-33,
    // then the step 2^-34 is taken without being evaluated.
    int evaluations = 0;
    LbfgsOptimizer optimizer(1, 1e-9, 10, 1.0, 0.5, 2.0);
    std::vector<double> x = {1.0};
    optimizer.minimize(x, [&](const std::vector<double>& v, std::vector<double>& g) {
        ++evaluations;
        return half_square(v, g);
    });
    CHECK(evaluations == 1 + 34);
    CHECK(x[0] == 1.0 - std::ldexp(1.0, -34));
    CHECK(optimizer.s_history.empty());  // s.y = 2^-67 is below the curvature floor
}

NATIVE_TEST(lbfgs_line_search_that_cannot_shrink_ends) {
    // A step that never shrinks would repeat a failing trial forever; the
    // search stops after that trial and the iterate does not move.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double alpha_init;
        double rho;
    };
    for (const Case& c :
         {Case{1.0, 1.0}, Case{1.0, 2.0}, Case{1.0, nan}, Case{inf, 0.5}, Case{nan, 0.5}}) {
        int evaluations = 0;
        LbfgsOptimizer optimizer(5, 1e-9, 10, c.alpha_init, c.rho, 2.0);
        std::vector<double> x = {1.0};
        optimizer.minimize(x, [&](const std::vector<double>& v, std::vector<double>& g) {
            ++evaluations;
            return half_square(v, g);
        });
        CHECK(evaluations == 1 + 5);
        CHECK(x[0] == 1.0);
    }
    // Growing steps are still accepted when the first trial passes.
    LbfgsOptimizer optimizer(50, 1e-12, 10, 1.0, 2.0, 1e-4);
    std::vector<double> x(3, 0.0);
    optimizer.minimize(x, quadratic);
    CHECK_NEAR(x[1], -2.0, 1e-8);
}

NATIVE_TEST(lbfgs_rejects_history_size_below_one) {
    CHECK_THROWS(LbfgsOptimizer(10, 1e-6, 0, 1.0, 0.5, 1e-4), std::invalid_argument);
    CHECK_THROWS(LbfgsOptimizer(10, 1e-6, -2, 1.0, 0.5, 1e-4), std::invalid_argument);
    LbfgsOptimizer optimizer(10, 1e-6, 1, 1.0, 0.5, 1e-4);
    optimizer.history_size = 0;
    std::vector<double> x(3, 0.0);
    CHECK_THROWS(optimizer.minimize(x, quadratic), std::invalid_argument);
}

NATIVE_TEST(lbfgs_objective_exception_propagates) {
    LbfgsOptimizer optimizer(10, 1e-9, 10, 1.0, 0.5, 1e-4);
    std::vector<double> x(3, 0.0);
    int evaluations = 0;
    CHECK_THROWS(optimizer.minimize(x,
                                    [&](const std::vector<double>& v, std::vector<double>& g) {
                                        if (++evaluations == 3) throw std::runtime_error("boom");
                                        return quadratic(v, g);
                                    }),
                 std::runtime_error);
    CHECK((x == std::vector<double>{2, -2, 4}));  // the last accepted iterate
}

NATIVE_TEST(lbfgs_asks_deferred_gradient_only_where_search_stops) {
    // The 34 rejected trials above need no gradient: one at the start, one
    // where the search stopped. The iterate is the one of the full form.
    int values = 0;
    int gradients = 0;
    std::vector<double> latest;
    DeferredGradientObjective f{[&](const std::vector<double>& v) {
                                    ++values;
                                    return half_square(v, latest);
                                },
                                [&](std::vector<double>& g) {
                                    ++gradients;
                                    g = latest;
                                }};
    LbfgsOptimizer optimizer(1, 1e-9, 10, 1.0, 0.5, 2.0);
    std::vector<double> x = {1.0};
    optimizer.minimize(x, f);
    CHECK(values == 35 && gradients == 2);
    CHECK(x[0] == 1.0 - std::ldexp(1.0, -34));
}
