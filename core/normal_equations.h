#pragma once

#include <vector>

// The normal equations of least squares on the design matrix A = [X | 1]:
// the Gram matrix G = AᵀA (p x p, p = m + 1, column-major, both triangles
// filled) and the moment vector b = Aᵀy. The bias coefficient is last, as on A.
//
// They are formed from the column-major X directly: the block XᵀX by a
// symmetric rank-k update, the bias row from the column sums Xᵀ1 and the
// corner from n. This is the same AᵀA, without ever holding the n x (m + 1)
// copy of X that A would be.
struct NormalEquations {
    int p = 0;
    std::vector<double> gram;
    std::vector<double> moments;
};

NormalEquations form_normal_equations(const double* X, const double* y, int n, int m);
