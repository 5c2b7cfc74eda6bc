#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "optim/newton_optimizer.h"
#include "tests/native/check.h"
#include "tests/native/test_functions.h"

namespace {

using namespace test_functions;

double half_square(const std::vector<double>& x, std::vector<double>& g) {
    g.assign(x.size(), 0.0);
    double value = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        g[i] = x[i];
        value += 0.5 * x[i] * x[i];
    }
    return value;
}

void identity_hessian(const std::vector<double>&, const std::vector<double>& v,
                      std::vector<double>& out) {
    out = v;
}

// Runs body with standard error captured; returns what it wrote.
template <class Body>
std::string capture_stderr(Body body) {
    std::ostringstream captured;
    std::streambuf* previous = std::cerr.rdbuf(captured.rdbuf());
    try {
        body();
    } catch (...) {
        std::cerr.rdbuf(previous);
        throw;
    }
    std::cerr.rdbuf(previous);
    return captured.str();
}

const std::string kWarning = "Warning: Line search did not converge after 50 iterations.\n";

}  // namespace

NATIVE_TEST(newton_solves_quadratic_in_one_iteration) {
    int evaluations = 0;
    int products = 0;
    NewtonOptimizer optimizer(100, 1e-9, 1.0, 0.5, 1e-4);
    std::vector<double> x(3, 0.0);
    optimizer.minimize(
        x,
        [&](const std::vector<double>& v, std::vector<double>& g) {
            ++evaluations;
            return quadratic(v, g);
        },
        [&](const std::vector<double>& at, const std::vector<double>& v, std::vector<double>& out) {
            ++products;
            quadratic_hessian(at, v, out);
        });
    CHECK_NEAR(x[0], 1.0, 1e-12);
    CHECK_NEAR(x[1], -2.0, 1e-12);
    CHECK_NEAR(x[2], 3.0, 1e-12);
    CHECK(evaluations == 2);  // the start and one accepted unit step
    CHECK(products <= 3);     // conjugate gradients finish within the dimension
}

NATIVE_TEST(newton_reaches_non_quadratic_minimiser) {
    NewtonOptimizer optimizer(100, 1e-12, 1.0, 0.5, 1e-4);
    std::vector<double> x(kC.size(), 0.0);
    optimizer.minimize(x, exponential, exponential_hessian);
    for (std::size_t i = 0; i < x.size(); ++i) CHECK_NEAR(x[i], std::log(kC[i]), 1e-10);
}

NATIVE_TEST(newton_returns_after_one_evaluation) {
    struct Case {
        int max_iter;
        std::vector<double> start;
    };
    const std::vector<Case> cases = {
        {100, {1.0, -2.0, 3.0}}, {0, {0.5, 0.5, 0.5}}, {-1, {0.5, 0.5, 0.5}}};
    for (const Case& c : cases) {
        int evaluations = 0;
        int products = 0;
        NewtonOptimizer optimizer(c.max_iter, 1e-9, 1.0, 0.5, 1e-4);
        std::vector<double> x = c.start;
        optimizer.minimize(
            x,
            [&](const std::vector<double>& v, std::vector<double>& g) {
                ++evaluations;
                return quadratic(v, g);
            },
            [&](const std::vector<double>& at, const std::vector<double>& v,
                std::vector<double>& out) {
                ++products;
                quadratic_hessian(at, v, out);
            });
        CHECK(evaluations == 1 && products == 0);
        CHECK(x == c.start);
    }
}

NATIVE_TEST(newton_warns_once_per_exhausted_line_search) {
    // ls_c = 2 makes every Armijo test on 1/2 x^2 fail. The Newton direction
    // from x = 1 is exactly -1; after 50 rejected trials the step taken is
    // ls_alpha_init * ls_rho^50 and the iteration goes on.
    for (int max_iter : {1, 2}) {
        int evaluations = 0;
        NewtonOptimizer optimizer(max_iter, 1e-9, 1.0, 0.5, 2.0);
        std::vector<double> x = {1.0};
        const std::string written = capture_stderr([&] {
            optimizer.minimize(
                x,
                [&](const std::vector<double>& v, std::vector<double>& g) {
                    ++evaluations;
                    return half_square(v, g);
                },
                identity_hessian);
        });
        std::string expected;
        for (int i = 0; i < max_iter; ++i) expected += kWarning;
        CHECK(written == expected);
        CHECK(evaluations == 1 + 50 * max_iter);
        if (max_iter == 1) CHECK(x[0] == 1.0 - std::ldexp(1.0, -50));
    }
}

NATIVE_TEST(newton_line_search_ends_when_step_cannot_shrink) {
    // With ls_rho = 1 no trial differs from the first; the search still ends
    // after 50 trials, with one warning.
    int evaluations = 0;
    NewtonOptimizer optimizer(1, 1e-9, 1.0, 1.0, 2.0);
    std::vector<double> x = {1.0};
    const std::string written = capture_stderr([&] {
        optimizer.minimize(
            x,
            [&](const std::vector<double>& v, std::vector<double>& g) {
                ++evaluations;
                return half_square(v, g);
            },
            identity_hessian);
    });
    CHECK(written == kWarning);
    CHECK(evaluations == 51);
    CHECK(x[0] == 0.0);  // the untested step 1 * 1^50 along -1
}

NATIVE_TEST(newton_without_positive_curvature_falls_back_to_steepest_descent) {
    // A zero or negative p.Hp stops conjugate gradients before any division;
    // the empty direction does not descend, so -g is used: from (1, 2) the
    // unit step lands exactly on the minimiser of 1/2 |x|^2.
    const std::vector<HessianProduct> degenerate = {
        [](const std::vector<double>& x, const std::vector<double>&, std::vector<double>& out) {
            out.assign(x.size(), 0.0);
        },
        [](const std::vector<double>&, const std::vector<double>& v, std::vector<double>& out) {
            out = v;
            for (double& value : out) value = -value;
        }};
    for (const HessianProduct& h : degenerate) {
        NewtonOptimizer optimizer(10, 1e-9, 1.0, 0.5, 1e-4);
        std::vector<double> x = {1.0, 2.0};
        const std::string written = capture_stderr([&] { optimizer.minimize(x, half_square, h); });
        CHECK((x == std::vector<double>{0.0, 0.0}));
        CHECK(written.empty());
    }
}
