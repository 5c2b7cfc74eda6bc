/*
 * Checks the linear models with L1 and L2 penalties and the pieces under them: the bias column,
 * the normal equations, soft thresholding, and the ADMM and FISTA solvers. The solver test forms
 * normal equations from column-major data, wraps them with the penalties in an L1Problem and
 * compares both solvers with a direct Cholesky solution. In all of these the intercept is the last
 * unknown, after the feature weights.
 */
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <cblas.h>
#include <lapacke.h>

#include "core/normal_equations.h"
#include "linear/admm.h"
#include "linear/elasticnet_regression.h"
#include "linear/fista.h"
#include "linear/lasso_regression.h"
#include "linear/ridge_regression.h"
#include "linear/soft_threshold.h"
#include "tests/native/check.h"

namespace {

// The message of the std::exception a call throws, or "" when it returns.
template <class Call>
std::string message_of(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// A small column-major problem with 5 samples and 2 features.
const std::vector<double> kX = {1.0, -2.0, 0.5, 3.0, -1.5, 2.0, 0.0, -1.0, 1.0, 4.0};
const std::vector<double> kY = {1.0, 2.0, -0.5, 4.0, 0.5};

}  // namespace

NATIVE_TEST(regularized_augment_with_bias_contract) {
    const std::vector<double> X = {1, 2, 3, 4, 5, 6};
    // The 3 x 2 matrix is stored by column, so the bias appears as three ones after the last
    // feature.
    const std::vector<double> expected = {1, 2, 3, 4, 5, 6, 1, 1, 1};
    CHECK(RidgeRegression(1.0).augmentWithBias(X.data(), 3, 2) == expected);
    CHECK(LassoRegression(1.0, 10, 1e-4).augmentWithBias(X.data(), 3, 2) == expected);
    CHECK(ElasticnetRegression(1.0, 1.0, 10, 1e-4).augmentWithBias(X.data(), 3, 2) == expected);
}

NATIVE_TEST(normal_equations_match_gram_of_design_matrix) {
    // The normal equations are formed without the design matrix; they must
    // be AᵀA and Aᵀy of A = [X | 1] all the same, both triangles filled.
    const int n = 5, m = 2, p = 3;
    const std::vector<double> A = RidgeRegression(1.0).augmentWithBias(kX.data(), n, m);
    std::vector<double> gram(p * p, 0.0), moments(p, 0.0);
    // A general product fills both triangles, which makes it a reference for the whole matrix. In
    // this data the last diagonal entry is n = 5, the entry for feature 0 and the bias is that
    // feature's sum, 1, and the last moment is the sum of y, 7.
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, p, p, n, 1.0, A.data(), n, A.data(), n,
                0.0, gram.data(), p);
    cblas_dgemv(CblasColMajor, CblasTrans, n, p, 1.0, A.data(), n, kY.data(), 1, 0.0,
                moments.data(), 1);
    const NormalEquations equations = form_normal_equations(kX.data(), kY.data(), n, m);
    CHECK(equations.p == p);
    for (int k = 0; k < p * p; ++k) CHECK_NEAR(equations.gram[k], gram[k], 1e-12);
    for (int k = 0; k < p; ++k) CHECK_NEAR(equations.moments[k], moments[k], 1e-12);
}

NATIVE_TEST(soft_threshold_and_bias_rule) {
    // The magnitude shrinks by the threshold and the sign stays; values up to and including the
    // threshold become 0.
    CHECK(soft_threshold(3.0, 1.0) == 2.0);
    CHECK(soft_threshold(-3.0, 1.0) == -2.0);
    CHECK(soft_threshold(1.0, 1.0) == 0.0);
    CHECK(soft_threshold(-0.5, 1.0) == 0.0);
    // Filled with 9 so that an entry the step failed to write would show.
    std::vector<double> out(3, 9.0);
    // The flag decides about the last entry, the bias: with false its 0.5 passes through unshrunk,
    // with true it falls below the threshold and becomes 0.
    proximal_step({3.0, -0.5, 0.5}, 1.0, false, out);
    CHECK((out == std::vector<double>{2.0, 0.0, 0.5}));
    proximal_step({3.0, -0.5, 0.5}, 1.0, true, out);
    CHECK((out == std::vector<double>{2.0, 0.0, 0.0}));
}

NATIVE_TEST(regularized_fit_rejects_sizes_the_adapters_never_pass) {
    const std::string mismatch = "Input size does not match dimensions";
    std::vector<double> short_y(kY.begin(), kY.end() - 1);
    RidgeRegression ridge(1.0);
    LassoRegression lasso(1.0, 10, 1e-4);
    ElasticnetRegression net(1.0, 1.0, 10, 1e-4);
    CHECK(message_of([&] { ridge.fit(kX, short_y, 5, 2); }) == mismatch);
    // kX holds 10 values, but 4 * 2 is 8.
    CHECK(message_of([&] { lasso.fit(kX, kY, 4, 2); }) == mismatch);
    CHECK(message_of([&] { net.fit(kX, short_y, 5, 2); }) == mismatch);
    // Fitted with valid sizes first, so that the size check is what predict fails on.
    ridge.fit(kX, kY, 5, 2);
    CHECK(message_of([&] { ridge.predict(kX, 4, 2); }) == mismatch);
}

NATIVE_TEST(regularized_unsupported_solver_mode) {
    // Values outside the enumerations, to reach the branch for an unsupported mode.
    LassoRegression lasso(1.0, 10, 1e-4, static_cast<LassoSolverMode>(7));
    ElasticnetRegression net(1.0, 1.0, 10, 1e-4, static_cast<ElasticNetSolverMode>(-1));
    CHECK(message_of([&] { lasso.fit(kX, kY, 5, 2); }) == "Unsupported solver mode");
    CHECK(message_of([&] { net.fit(kX, kY, 5, 2); }) == "Unsupported solver mode");
    // A rejected mode must leave an unfitted model without weights.
    CHECK(lasso.get_weights().empty());
    CHECK(net.get_weights().empty());
}

NATIVE_TEST(admm_runs_past_a_vanishing_primal_residual) {
    // Without an L1 term x = z after the first iteration, so the primal
    // residual is 0 at once; ADMM must still walk on to the least-squares
    // solution instead of returning (AᵀA + rho·I)⁻¹Aᵀy.
    const L1Problem problem{form_normal_equations(kX.data(), kY.data(), 5, 2), 0.0, 0.0, false};
    // A copy, because dposv overwrites the matrix with its Cholesky factor and the right-hand side
    // with the solution. A return value of 0 also shows that the matrix is positive definite, so
    // the solution is unique.
    NormalEquations exact = problem.equations;
    CHECK(LAPACKE_dposv(LAPACK_COL_MAJOR, 'L', 3, 1, exact.gram.data(), 3, exact.moments.data(),
                        3) == 0);
    // A limit of one iteration yields the iterate that a stop on the primal residual alone would
    // return.
    const std::vector<double> one_step = admm(problem, 1.0, {1, 1e-8});
    const std::vector<double> converged = admm(problem, 1.0, {100000, 1e-12});
    const std::vector<double> accelerated = fista(problem, 100.0, {200000, 1e-14});
    double gap_one_step = 0.0;
    for (int k = 0; k < 3; ++k) {
        CHECK_NEAR(converged[k], exact.moments[k], 1e-9);
        CHECK_NEAR(accelerated[k], exact.moments[k], 1e-9);
        gap_one_step = std::fmax(gap_one_step, std::fabs(one_step[k] - exact.moments[k]));
    }
    // Shows that the first iterate is clearly off. If it were already near the solution, the
    // converged checks could not tell an early stop from a full run.
    CHECK(gap_one_step > 1e-3);
}
