#pragma once

// Curvature used in place of a non-positive one (indefinite kernels such as
// sigmoid), so that the step stays finite and still decreases the objective.
constexpr double pair_step_tau = 1e-12;

// The exact minimiser of the two-class dual along the direction that moves
// alpha_i and alpha_j alone and keeps y' alpha fixed, clipped to the box
// [0, upper]: libsvm's update, which lands exactly on the bound it hits so
// that bound tests need no tolerance. q_ij = y_i y_j K(x_i, x_j); diagonals
// are K(x_i, x_i) and K(x_j, x_j); g are the gradient entries.
inline void pair_step(double y_i, double y_j, double alpha_i, double alpha_j, double g_i,
                      double g_j, double upper_i, double upper_j, double diagonal_i,
                      double diagonal_j, double q_ij, double& new_i, double& new_j) {
    if (y_i != y_j) {
        // alpha_i - alpha_j stays fixed.
        double curvature = diagonal_i + diagonal_j + 2.0 * q_ij;
        if (curvature <= 0.0) curvature = pair_step_tau;
        const double delta = (-g_i - g_j) / curvature;
        const double difference = alpha_i - alpha_j;
        new_i = alpha_i + delta;
        new_j = alpha_j + delta;
        if (difference > 0.0) {
            if (new_j < 0.0) {
                new_j = 0.0;
                new_i = difference;
            }
        } else if (new_i < 0.0) {
            new_i = 0.0;
            new_j = -difference;
        }
        if (difference > upper_i - upper_j) {
            if (new_i > upper_i) {
                new_i = upper_i;
                new_j = upper_i - difference;
            }
        } else if (new_j > upper_j) {
            new_j = upper_j;
            new_i = upper_j + difference;
        }
        return;
    }
    // alpha_i + alpha_j stays fixed.
    double curvature = diagonal_i + diagonal_j - 2.0 * q_ij;
    if (curvature <= 0.0) curvature = pair_step_tau;
    const double delta = (g_i - g_j) / curvature;
    const double sum = alpha_i + alpha_j;
    new_i = alpha_i - delta;
    new_j = alpha_j + delta;
    if (sum > upper_i) {
        if (new_i > upper_i) {
            new_i = upper_i;
            new_j = sum - upper_i;
        }
    } else if (new_j < 0.0) {
        new_j = 0.0;
        new_i = sum;
    }
    if (sum > upper_j) {
        if (new_j > upper_j) {
            new_j = upper_j;
            new_i = sum - upper_j;
        }
    } else if (new_i < 0.0) {
        new_i = 0.0;
        new_j = sum;
    }
}
