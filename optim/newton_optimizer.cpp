/*
 * Minimises a smooth function by repeatedly solving for a step and searching along it. The outer
 * loop passes the current point, gradient and norm to newton_direction, which sees the Hessian
 * only through products with vectors, then shortens the step until the value falls enough. Nothing
 * is kept in the object between calls, and a plain objective is first wrapped so that both
 * overloads run the same loop.
 */
#include "optim/newton_optimizer.h"

#include <algorithm>
#include <iostream>

#include <cblas.h>

namespace {

// The inner solve stops once the residual is below this fraction of the
// outer gradient norm (never below tol).
constexpr double kInnerRelativeTolerance = 0.1;

double dot(int length, const std::vector<double>& a, const std::vector<double>& b) {
    return cblas_ddot(length, a.data(), 1, b.data(), 1);
}

}  // namespace

NewtonOptimizer::NewtonOptimizer(int maxIter, double tol, double ls_alpha_init, double ls_rho,
                                 double ls_c)
    : maxIter(maxIter), tol(tol), ls_alpha_init(ls_alpha_init), ls_rho(ls_rho), ls_c(ls_c) {}

std::vector<double> NewtonOptimizer::newton_direction(const std::vector<double>& x,
                                                      const std::vector<double>& gradient,
                                                      double gradient_norm,
                                                      const HessianProduct& h) const {
    const int length = static_cast<int>(x.size());
    // Far from the minimum a rough solve is enough: with tol 1e-4, a gradient norm of 2 gives 0.2,
    // while a norm of 5e-4 gives tol itself.
    const double inner_tol = std::max(kInnerRelativeTolerance * gradient_norm, tol);
    std::vector<double> residual(x.size());
    // The solve starts from a zero direction, so the initial residual of H d = -g is just -g.
    for (std::size_t k = 0; k < x.size(); ++k) residual[k] = -gradient[k];
    std::vector<double> conjugate = residual;
    std::vector<double> direction(x.size(), 0.0);
    std::vector<double> curvature_product;
    double rs = dot(length, residual, residual);
    for (int iteration = 0; iteration < kMaxConjugateGradientIterations; ++iteration) {
        curvature_product.assign(x.size(), 0.0);
        h(x, conjugate, curvature_product);
        const double curvature = dot(length, conjugate, curvature_product);
        // Without positive curvature along p the step length rs / (p.Hp) is
        // meaningless (infinite or of the wrong sign): keep what was solved.
        if (!(curvature > 0.0)) break;
        const double step = rs / curvature;
        cblas_daxpy(length, step, conjugate.data(), 1, direction.data(), 1);
        cblas_daxpy(length, -step, curvature_product.data(), 1, residual.data(), 1);
        if (cblas_dnrm2(length, residual.data(), 1) < inner_tol) break;
        const double rs_new = dot(length, residual, residual);
        if (rs_new < inner_tol * inner_tol) break;
        // Scaling and then adding forms residual + (rs_new / rs) * conjugate in place; rs must
        // still hold the previous squared norm here.
        cblas_dscal(length, rs_new / rs, conjugate.data(), 1);
        cblas_daxpy(length, 1.0, residual.data(), 1, conjugate.data(), 1);
        rs = rs_new;
    }
    // Equality counts too: if the first product shows no positive curvature, direction is still
    // all zeros and -gradient replaces it.
    if (dot(length, direction, gradient) >= 0.0) {
        for (std::size_t k = 0; k < x.size(); ++k) direction[k] = -gradient[k];
    }
    return direction;
}

int NewtonOptimizer::minimize(std::vector<double>& x, const ObjectiveFunction& f,
                              const HessianProduct& h) const {
    return minimize(x, defer_gradient(f), h);
}

int NewtonOptimizer::minimize(std::vector<double>& x, const DeferredGradientObjective& f,
                              const HessianProduct& h) const {
    const int length = static_cast<int>(x.size());
    std::vector<double> gradient(x.size(), 0.0);
    double value = f.value(x);
    f.gradient(gradient);
    double gradient_norm = cblas_dnrm2(length, gradient.data(), 1);
    // Written as a negation so that a NaN gradient norm also returns at once, leaving x untouched.
    // The do loop below tests its condition only after a pass, so it relies on this check.
    if (!(maxIter > 0 && gradient_norm > tol)) return 0;

    std::vector<double> trial(x.size());
    std::vector<double> trial_gradient(x.size());
    int iteration = 0;
    do {
        const std::vector<double> direction = newton_direction(x, gradient, gradient_norm, h);

        const double sufficient_slope = ls_c * dot(length, gradient, direction);
        double step = ls_alpha_init;
        double trial_value = 0.0;
        bool accepted = false;
        for (int rejected = 0;;) {
            trial = x;
            cblas_daxpy(length, step, direction.data(), 1, trial.data(), 1);
            trial_value = f.value(trial);
            // With value 10, ls_c 0.5 and slope -4, a step of 1 needs a trial value of at most 8,
            // a step of 0.5 at most 9. A NaN trial value fails the comparison and counts as
            // rejected.
            if (trial_value <= value + step * sufficient_slope) {
                accepted = true;
                break;
            }
            step *= ls_rho;
            if (++rejected == kMaxLineSearchTrials) {
                std::cerr << "Warning: Line search did not converge after " << kMaxLineSearchTrials
                          << " iterations." << std::endl;
                break;
            }
        }
        // After the warning the step taken is the one after the last
        // reduction, never evaluated; gradient and value come from the last
        // evaluated trial.
        f.gradient(trial_gradient);
        if (!accepted) {
            trial = x;
            cblas_daxpy(length, step, direction.data(), 1, trial.data(), 1);
        }
        // The swaps leave the old point and gradient in the scratch vectors, which the next
        // iteration overwrites. value has to move along with them, as the next search measures its
        // decrease from it.
        x.swap(trial);
        gradient.swap(trial_gradient);
        value = trial_value;
        gradient_norm = cblas_dnrm2(length, gradient.data(), 1);
        ++iteration;
    } while (gradient_norm > tol && iteration < maxIter);
    return iteration;
}
