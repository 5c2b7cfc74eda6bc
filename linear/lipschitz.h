#pragma once

#include <vector>

// The Lipschitz constant of the gradient of ½‖Aθ − y‖² (+ the L2 term): the
// largest eigenvalue of the symmetric p x p matrix passed (AᵀA, plus λ2 on its
// diagonal for the elastic net). Only the upper triangle is read.
// Throws std::runtime_error when the eigenvalue routine fails.
double largest_eigenvalue(const std::vector<double>& symmetric, int p);
