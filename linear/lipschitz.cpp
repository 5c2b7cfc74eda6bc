/*
 * Finds the largest eigenvalue of a symmetric matrix with LAPACK's dsyev, asked for eigenvalues
 * alone ('N'), so no eigenvectors are computed and each call costs one p x p copy.
 */
#include "linear/lipschitz.h"

#include <algorithm>
#include <stdexcept>

#include <lapacke.h>

double largest_eigenvalue(const std::vector<double>& symmetric, int p) {
    // The routine overwrites its matrix, so it works on a copy.
    std::vector<double> scratch = symmetric;
    std::vector<double> eigenvalues(static_cast<std::size_t>(p), 0.0);
    const int status =
        LAPACKE_dsyev(LAPACK_COL_MAJOR, 'N', 'U', p, scratch.data(), p, eigenvalues.data());
    if (status != 0) {
        throw std::runtime_error("Eigenvalue computation failed in computeLipschitzConstant");
    }
    return *std::max_element(eigenvalues.begin(), eigenvalues.end());
}
