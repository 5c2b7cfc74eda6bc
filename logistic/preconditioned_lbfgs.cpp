#include "logistic/preconditioned_lbfgs.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include <lapacke.h>

#include "core/interruption.h"

namespace {

constexpr std::size_t history = 10;
constexpr double armijo = 1e-4;
constexpr int max_halvings = 50;
// The preconditioner is an estimate of the curvature, and one from this many
// rows (or 64 per parameter of an output) costs far less than the Gram
// matrix of all of them while the iterations stay as few.
constexpr std::size_t preconditioner_rows = 16384;
// Up to this width a sparse X's preconditioner is the dense one, the
// weighted Gram matrix of its sampled rows; beyond, its diagonal, which
// scales every column to unit curvature without a width x width matrix.
constexpr std::size_t most_gram_width = 2048;

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) sum += a[j] * b[j];
    return sum;
}

// The Cholesky factor of one output's block of the initial Hessian; a
// singular Gram matrix (a constant or repeated column without penalty) gets
// a growing shift.
class Preconditioner {
public:
    explicit Preconditioner(const LogisticProblem& problem) : problem(problem) {
        const std::size_t width = problem.width();
        const double curvature =
            problem.outputs == 1 ? 0.25 : 1.0 / static_cast<double>(problem.outputs);
        if (problem.sparse && width > most_gram_width) {
            diagonal = weighted_squares(problem);
            for (std::size_t a = 0; a < width; ++a) {
                diagonal[a] *= curvature;
                if (problem.penalised(a)) diagonal[a] += problem.l2;
                // An empty, unpenalised column has no curvature and no
                // gradient: any scale serves.
                if (!(diagonal[a] > 0.0)) diagonal[a] = 1.0;
            }
            return;
        }
        std::vector<double> block =
            weighted_gram(problem, std::max(preconditioner_rows, 64 * width));
        double largest = 0.0;
        for (std::size_t a = 0; a < width; ++a) {
            for (std::size_t b = 0; b < width; ++b) block[a * width + b] *= curvature;
            if (problem.penalised(a)) block[a * width + a] += problem.l2;
            largest = std::max(largest, block[a * width + a]);
        }
        double shift = 0.0;
        const lapack_int n = static_cast<lapack_int>(width);
        for (int attempt = 0; attempt < 40; ++attempt) {
            factor = block;
            for (std::size_t a = 0; a < width; ++a) factor[a * width + a] += shift;
            if (LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'U', n, factor.data(), n) == 0) return;
            shift = shift == 0.0 ? std::max(largest, 1.0) * 1e-10 : shift * 10.0;
        }
        // Nothing factors: the identity.
        factor.assign(width * width, 0.0);
        for (std::size_t a = 0; a < width; ++a) factor[a * width + a] = 1.0;
    }

    // Whether M is the diagonal alone, whose scale search_direction
    // corrects.
    bool rescaled() const { return !diagonal.empty(); }

    // v := M^{-1} v, every output's block at once.
    void apply(std::vector<double>& v) const {
        const std::size_t width = problem.width();
        const std::size_t K = problem.outputs;
        if (!diagonal.empty()) {
            for (std::size_t k = 0; k < K; ++k) {
                for (std::size_t a = 0; a < width; ++a) v[k * width + a] /= diagonal[a];
            }
            return;
        }
        std::vector<double> columns(width * K);
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t a = 0; a < width; ++a) columns[a * K + k] = v[k * width + a];
        }
        const lapack_int n = static_cast<lapack_int>(width);
        LAPACKE_dpotrs(LAPACK_ROW_MAJOR, 'U', n, static_cast<lapack_int>(K), factor.data(), n,
                       columns.data(), static_cast<lapack_int>(K));
        for (std::size_t k = 0; k < K; ++k) {
            for (std::size_t a = 0; a < width; ++a) v[k * width + a] = columns[a * K + k];
        }
    }

private:
    const LogisticProblem& problem;
    std::vector<double> factor;
    std::vector<double> diagonal;
};

// One accepted step: s is the change of the parameters, y the change of the gradient and rho is 1
// / (s . y), positive for every stored pair.
struct CurvaturePair {
    std::vector<double> s;
    std::vector<double> y;
    double rho;
};

std::vector<double> search_direction(const std::deque<CurvaturePair>& pairs,
                                     const Preconditioner& preconditioner,
                                     const std::vector<double>& gradient) {
    std::vector<double> q = gradient;
    std::vector<double> alpha(pairs.size());
    for (std::size_t t = pairs.size(); t-- > 0;) {
        alpha[t] = pairs[t].rho * dot(pairs[t].s, q);
        for (std::size_t j = 0; j < q.size(); ++j) q[j] -= alpha[t] * pairs[t].y[j];
    }
    preconditioner.apply(q);
    if (preconditioner.rescaled() && !pairs.empty()) {
        // The diagonal misses the curvature that X's correlated columns
        // share, so its steps overshoot; scaled by the latest pair's
        // s^T y / y^T M^{-1} y (the usual scaling of the initial L-BFGS
        // matrix, here of M^{-1}) they are accepted at full length.
        const CurvaturePair& latest = pairs.back();
        std::vector<double> scaled_y = latest.y;
        preconditioner.apply(scaled_y);
        const double curvature = dot(latest.y, scaled_y);
        if (curvature > 0.0) {
            const double scale = 1.0 / (latest.rho * curvature);
            for (double& value : q) value *= scale;
        }
    }
    for (std::size_t t = 0; t < pairs.size(); ++t) {
        const double beta = pairs[t].rho * dot(pairs[t].y, q);
        for (std::size_t j = 0; j < q.size(); ++j) q[j] += (alpha[t] - beta) * pairs[t].s[j];
    }
    for (double& value : q) value = -value;
    return q;
}

// See remove_null_components of the Newton solver: softmax parameters that
// nothing penalises keep their sums over the outputs.
void keep_output_sums(const LogisticProblem& problem, std::vector<double>& step) {
    if (problem.outputs < 2) return;
    const std::size_t width = problem.width();
    for (std::size_t a = 0; a < width; ++a) {
        const bool intercept = problem.fit_intercept && a == problem.features;
        const bool free = (intercept && !problem.penalise_intercept) || problem.l2 == 0.0;
        if (!free) continue;
        double sum = 0.0;
        for (std::size_t k = 0; k < problem.outputs; ++k) sum += step[k * width + a];
        // Subtracting the mean shifts every output's score equally, so the probabilities stay the
        // same: entries (3, 0, 0) become (2, -1, -1).
        const double mean = sum / static_cast<double>(problem.outputs);
        for (std::size_t k = 0; k < problem.outputs; ++k) step[k * width + a] -= mean;
    }
}

}  // namespace

LogisticSolution fit_logistic_quasi_newton(const LogisticProblem& problem, std::vector<double> W,
                                           double tol, int max_iter) {
    LogisticSolution solution;
    const std::size_t size = problem.parameters();
    std::vector<double> gradient;
    double objective = smooth_objective(problem, W, gradient);
    const Preconditioner preconditioner(problem);
    std::deque<CurvaturePair> pairs;
    std::vector<double> trial(size);
    std::vector<double> trial_gradient;
    SmoothEvaluation evaluation;
    int iteration = 0;
    for (; iteration < max_iter; ++iteration) {
        check_interruption();
        if (!(optimality(problem, W, gradient) > tol)) {
            solution.converged = true;
            break;
        }
        std::vector<double> direction = search_direction(pairs, preconditioner, gradient);
        keep_output_sums(problem, direction);
        double slope = dot(gradient, direction);
        if (!(slope < 0.0)) {
            // The curvature pairs lost definiteness to rounding: start over
            // from the preconditioner alone.
            pairs.clear();
            direction = search_direction(pairs, preconditioner, gradient);
            keep_output_sums(problem, direction);
            slope = dot(gradient, direction);
            if (!(slope < 0.0)) {
                solution.converged = true;
                break;
            }
        }
        double length = 1.0;
        double trial_objective = 0.0;
        bool accepted = false;
        for (int halving = 0; halving < max_halvings; ++halving) {
            for (std::size_t j = 0; j < size; ++j) trial[j] = W[j] + length * direction[j];
            trial_objective = smooth_value_for_gradient(problem, trial, evaluation);
            if (trial_objective <= objective + armijo * length * slope) {
                gradient_of_evaluation(problem, trial, evaluation, trial_gradient);
                accepted = true;
                break;
            }
            length *= 0.5;
        }
        if (!accepted) {
            solution.converged = true;
            break;
        }
        CurvaturePair pair{std::vector<double>(size), std::vector<double>(size), 0.0};
        for (std::size_t j = 0; j < size; ++j) {
            pair.s[j] = trial[j] - W[j];
            pair.y[j] = trial_gradient[j] - gradient[j];
        }
        const double sy = dot(pair.s, pair.y);
        if (sy > std::numeric_limits<double>::epsilon() * dot(pair.y, pair.y)) {
            pair.rho = 1.0 / sy;
            // The oldest pair goes first, so that no more than the history
            // is ever held.
            if (pairs.size() == history) pairs.pop_front();
            pairs.push_back(std::move(pair));
        }
        const double lowered = objective - trial_objective;
        W.swap(trial);
        gradient.swap(trial_gradient);
        objective = trial_objective;
        // Unlike scikit-learn's lbfgs, a decrease within rounding of the
        // objective does not stop the iterations while the gradient still
        // says otherwise: the parameters are then often still 1e-6 away.
        if (!(lowered > 0.0)) {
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
