/*
 * Fits a two-parameter sigmoid to decision values by Newton's method with a halving line search,
 * and evaluates it. Labels become softened targets once; each iteration then builds the gradient
 * and Hessian from the current probabilities, solves a 2 x 2 system, and takes a step only if the
 * loss falls enough. A larger a f + b means a smaller probability, and the signs of the loss and
 * gradient depend on that convention.
 */
#include "svm/platt_scaling.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {
constexpr int newton_iterations = 100;
constexpr double smallest_step = 1e-10;
// Added to the Hessian's diagonal so that it stays positive definite.
constexpr double hessian_shift = 1e-12;
constexpr double gradient_tolerance = 1e-5;

// log(1 + exp(-z)) + t z without overflow for either sign of z.
double sample_loss(double z, double target) {
    return z >= 0 ? target * z + std::log1p(std::exp(-z))
                  : (target - 1.0) * z + std::log1p(std::exp(z));
}

double negative_log_likelihood(const double* f, const std::vector<double>& targets,
                               std::size_t count, double a, double b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < count; ++k) sum += sample_loss(a * f[k] + b, targets[k]);
    return sum;
}
}  // namespace

double sigmoid_probability(double decision_value, const SigmoidFit& sigmoid) {
    const double z = sigmoid.a * decision_value + sigmoid.b;
    // Both forms equal 1 / (1 + exp(z)); the sign of z selects the one whose exponent is not
    // positive, so exp cannot overflow.
    return z >= 0 ? std::exp(-z) / (1.0 + std::exp(-z)) : 1.0 / (1.0 + std::exp(z));
}

SigmoidFit fit_sigmoid(const double* f, const double* labels, std::size_t count) {
    double positives = 0.0;
    for (std::size_t k = 0; k < count; ++k) positives += labels[k] > 0;
    const double negatives = static_cast<double>(count) - positives;
    // Three positives and one negative give targets 0.8 and 1/3 instead of 1 and 0.
    const double high_target = (positives + 1.0) / (positives + 2.0);
    const double low_target = 1.0 / (negatives + 2.0);
    std::vector<double> targets(count);
    for (std::size_t k = 0; k < count; ++k) {
        targets[k] = labels[k] > 0 ? high_target : low_target;
    }
    // With a = 0 every sample starts at probability (positives + 1) / (count + 2): for three
    // positives and one negative, b = log(0.5) gives 2/3.
    SigmoidFit fit{0.0, std::log((negatives + 1.0) / (positives + 1.0))};
    double loss = negative_log_likelihood(f, targets, count, fit.a, fit.b);
    for (int iteration = 0; iteration < newton_iterations; ++iteration) {
        double h11 = hessian_shift, h22 = hessian_shift, h21 = 0.0, g1 = 0.0, g2 = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            const double p = sigmoid_probability(f[k], fit);
            const double weight = p * (1.0 - p);
            h11 += f[k] * f[k] * weight;
            h22 += weight;
            h21 += f[k] * weight;
            // The derivative of the loss with respect to a f + b is target minus p, because p
            // falls as that sum grows.
            const double residual = targets[k] - p;
            g1 += f[k] * residual;
            g2 += residual;
        }
        if (std::fabs(g1) < gradient_tolerance && std::fabs(g2) < gradient_tolerance) break;
        const double determinant = h11 * h22 - h21 * h21;
        const double step_a = -(h22 * g1 - h21 * g2) / determinant;
        const double step_b = -(-h21 * g1 + h11 * g2) / determinant;
        // Directional derivative of the loss along the Newton step, negative for a descent
        // direction, so the test below demands a real decrease.
        const double slope = g1 * step_a + g2 * step_b;
        double step = 1.0;
        while (step >= smallest_step) {
            const double a = fit.a + step * step_a;
            const double b = fit.b + step * step_b;
            const double candidate = negative_log_likelihood(f, targets, count, a, b);
            // Armijo's sufficient decrease.
            if (candidate < loss + 1e-4 * step * slope) {
                fit = {a, b};
                loss = candidate;
                break;
            }
            step /= 2.0;
        }
        // No step length was accepted, so fit still holds the last accepted parameters and further
        // iterations would repeat the same search.
        if (step < smallest_step) break;
    }
    return fit;
}
