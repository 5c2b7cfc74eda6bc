#include "logistic/proximal_newton.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <lapacke.h>

#include "core/interruption.h"
#include "linear/soft_threshold.h"

namespace {

constexpr double armijo = 1e-4;
constexpr int max_halvings = 50;
constexpr int max_sweeps = 1000;
// scikit-learn's lbfgs stops once a step lowers the objective by no more
// than this fraction of it.
constexpr double relative_decrease = 64.0 * std::numeric_limits<double>::epsilon();
// Changes of the objective this small relative to it are rounding.
constexpr double rounded_change = 16.0 * std::numeric_limits<double>::epsilon();

// Softmax scores are unchanged by a constant added to every output's
// parameter of one column; where nothing penalises that column the Hessian
// is singular along it. Adding scale * (sum_k d_k)^2 to the model makes it
// definite without changing the step within the gradient's subspace, so the
// iterates keep the sums they started with, as gradient methods do.
bool free_column(const LogisticProblem& problem, std::size_t column) {
    if (problem.outputs < 2) return false;
    const bool intercept = problem.fit_intercept && column == problem.features;
    return (intercept && !problem.penalise_intercept) || (problem.l2 == 0.0 && problem.l1 == 0.0);
}

void fix_null_directions(const LogisticProblem& problem, std::vector<double>& H) {
    if (problem.outputs < 2) return;
    const std::size_t size = problem.parameters();
    const std::size_t width = problem.width();
    double scale = 0.0;
    for (std::size_t j = 0; j < size; ++j) scale += H[j * size + j];
    scale = std::max(scale / static_cast<double>(size), 1e-12);
    for (std::size_t a = 0; a < width; ++a) {
        if (!free_column(problem, a)) continue;
        for (std::size_t k = 0; k < problem.outputs; ++k) {
            for (std::size_t l = 0; l < problem.outputs; ++l) {
                H[(k * width + a) * size + l * width + a] += scale;
            }
        }
    }
}

// Solves H d = -g; a Hessian that is not numerically definite gets a
// growing multiple of its largest diagonal entry added (Levenberg).
std::vector<double> newton_step(std::vector<double> H, const std::vector<double>& gradient) {
    const std::size_t size = gradient.size();
    double largest = 0.0;
    for (std::size_t j = 0; j < size; ++j) largest = std::max(largest, H[j * size + j]);
    double shift = 0.0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        std::vector<double> factor = H;
        for (std::size_t j = 0; j < size; ++j) factor[j * size + j] += shift;
        std::vector<double> step(size);
        for (std::size_t j = 0; j < size; ++j) step[j] = -gradient[j];
        const lapack_int n = static_cast<lapack_int>(size);
        if (LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'U', n, factor.data(), n) == 0 &&
            LAPACKE_dpotrs(LAPACK_ROW_MAJOR, 'U', n, 1, factor.data(), n, step.data(), 1) == 0) {
            bool finite = true;
            for (double value : step) finite = finite && std::isfinite(value);
            if (finite) return step;
        }
        shift = shift == 0.0 ? std::max(largest, 1.0) * 1e-10 : shift * 10.0;
    }
    std::vector<double> step(size);
    for (std::size_t j = 0; j < size; ++j) step[j] = -gradient[j];
    return step;
}

// Rounding (and the inexact coordinate descent) leaves a step with a small
// component along the null directions, which nothing would correct: it is
// removed, so the sums over the outputs stay where they started.
void remove_null_components(const LogisticProblem& problem, std::vector<double>& step) {
    const std::size_t width = problem.width();
    for (std::size_t a = 0; a < width; ++a) {
        if (!free_column(problem, a)) continue;
        double sum = 0.0;
        for (std::size_t k = 0; k < problem.outputs; ++k) sum += step[k * width + a];
        const double mean = sum / static_cast<double>(problem.outputs);
        for (std::size_t k = 0; k < problem.outputs; ++k) step[k * width + a] -= mean;
    }
}

double penalty_weight(const LogisticProblem& problem, std::size_t j) {
    return problem.penalised(j) ? problem.l1 : 0.0;
}

// Minimises g^T d + d^T H d / 2 + l1 ||W + d||_1 by cyclic coordinate
// descent, until the model's own optimality is a tenth of the objective's.
std::vector<double> penalised_newton_step(const LogisticProblem& problem,
                                          const std::vector<double>& H,
                                          const std::vector<double>& W,
                                          const std::vector<double>& gradient,
                                          double outer_optimality) {
    const std::size_t size = W.size();
    std::vector<double> step(size, 0.0);
    std::vector<double> curvature_step(size, 0.0);
    const double target = 0.1 * outer_optimality;
    for (int sweep = 0; sweep < max_sweeps; ++sweep) {
        check_interruption();
        for (std::size_t j = 0; j < size; ++j) {
            const double diagonal = H[j * size + j];
            if (!(diagonal > 0.0)) continue;
            const double slope = gradient[j] + curvature_step[j];
            const double current = W[j] + step[j];
            const double lambda = penalty_weight(problem, j);
            const double updated =
                lambda > 0.0 ? soft_threshold(current - slope / diagonal, lambda / diagonal)
                             : current - slope / diagonal;
            const double change = updated - current;
            if (change == 0.0) continue;
            step[j] += change;
            const double* column = H.data() + j * size;
            for (std::size_t r = 0; r < size; ++r) curvature_step[r] += change * column[r];
        }
        double model_optimality = 0.0;
        for (std::size_t j = 0; j < size; ++j) {
            const double slope = gradient[j] + curvature_step[j];
            const double value = W[j] + step[j];
            const double lambda = penalty_weight(problem, j);
            double residual;
            if (lambda == 0.0) {
                residual = std::abs(slope);
            } else if (value != 0.0) {
                residual = std::abs(slope + std::copysign(lambda, value));
            } else {
                residual = std::max(std::abs(slope) - lambda, 0.0);
            }
            model_optimality = std::max(model_optimality, residual);
        }
        if (model_optimality <= target) break;
    }
    return step;
}

}  // namespace

double optimality(const LogisticProblem& problem, const std::vector<double>& W,
                  const std::vector<double>& gradient) {
    double largest = 0.0;
    for (std::size_t j = 0; j < W.size(); ++j) {
        const double lambda = penalty_weight(problem, j);
        double residual;
        if (lambda == 0.0) {
            residual = std::abs(gradient[j]);
        } else if (W[j] != 0.0) {
            residual = std::abs(gradient[j] + std::copysign(lambda, W[j]));
        } else {
            residual = std::max(std::abs(gradient[j]) - lambda, 0.0);
        }
        largest = std::max(largest, residual);
    }
    return largest;
}

LogisticSolution fit_logistic(const LogisticProblem& problem, std::vector<double> W, double tol,
                              int max_iter) {
    LogisticSolution solution;
    const std::size_t size = problem.parameters();
    std::vector<double> gradient;
    double objective = smooth_objective(problem, W, gradient) + l1_penalty(problem, W);
    std::vector<double> trial(size);
    std::vector<double> trial_gradient;
    int iteration = 0;
    for (; iteration < max_iter; ++iteration) {
        check_interruption();
        const double current_optimality = optimality(problem, W, gradient);
        if (!(current_optimality > tol)) {
            solution.converged = true;
            break;
        }
        std::vector<double> H = smooth_hessian(problem, W);
        fix_null_directions(problem, H);
        std::vector<double> step =
            problem.l1 > 0.0 ? penalised_newton_step(problem, H, W, gradient, current_optimality)
                             : newton_step(std::move(H), gradient);
        remove_null_components(problem, step);
        // The model's decrease: the slope of the smooth part plus the
        // change of the penalty over the full step.
        double decrease = 0.0;
        for (std::size_t j = 0; j < size; ++j) {
            decrease += gradient[j] * step[j];
            trial[j] = W[j] + step[j];
        }
        decrease += l1_penalty(problem, trial) - l1_penalty(problem, W);
        double length = 1.0;
        double trial_objective = 0.0;
        bool accepted = false;
        bool within_rounding = false;
        for (int halving = 0; halving < max_halvings; ++halving) {
            for (std::size_t j = 0; j < size; ++j) trial[j] = W[j] + length * step[j];
            trial_objective = smooth_value(problem, trial) + l1_penalty(problem, trial);
            if (trial_objective <= objective + armijo * length * std::min(decrease, 0.0)) {
                accepted = true;
                break;
            }
            // Near a flat optimum the change of the objective is lost in its
            // rounding; there a step is taken where it lowers the gradient
            // (as scikit-learn's Newton solvers do).
            if (std::abs(trial_objective - objective) <= rounded_change * std::abs(objective)) {
                smooth_objective(problem, trial, trial_gradient);
                if (optimality(problem, trial, trial_gradient) < current_optimality) {
                    accepted = true;
                    within_rounding = true;
                    break;
                }
            }
            length *= 0.5;
        }
        if (!accepted) {
            // No step lowers the objective: the iterate is as good as
            // rounding allows.
            solution.converged = true;
            break;
        }
        const double lowered = objective - trial_objective;
        W.swap(trial);
        objective = smooth_objective(problem, W, gradient) + l1_penalty(problem, W);
        if (!within_rounding &&
            lowered <= relative_decrease *
                           std::max({std::abs(objective), std::abs(trial_objective), 1.0})) {
            solution.converged = true;
            ++iteration;
            break;
        }
    }
    solution.W = std::move(W);
    solution.objective = objective;
    solution.iterations = iteration;
    return solution;
}
