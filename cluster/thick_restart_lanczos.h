#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// The leading eigenpairs of a symmetric positive semi-definite operator by
// thick-restart Lanczos (Wu and Simon), with ARPACK's convergence test: what
// scipy's eigsh computes for svds, but with every orthogonalisation a product
// over the whole basis instead of ARPACK's vector-at-a-time updates.
//
// The basis is held as two parts: the first k vectors, which become the
// answer in place, and the rest. Every dense step runs over fixed blocks of
// the vectors' entries, partial sums added in block order, so the answer is
// the same at any number of threads.

// out = G v, both of the operator's size; out never aliases v.
using SymmetricProduct = std::function<void(const double* v, double* out)>;

struct LanczosSettings {
    std::size_t size = 0;   // the operator's order
    std::size_t k = 0;      // eigenpairs wanted, 1 <= k < size
    std::size_t basis = 0;  // vectors of the Krylov basis (ncv), k < basis <= size
    double tol = 0.0;       // relative residual asked for; 0 means machine precision
    std::size_t max_restarts = 0;
};

struct LanczosEigenpairs {
    // k x size row-major: the Ritz vectors, by decreasing Ritz value.
    std::vector<double> vectors;
    std::vector<double> values;
    // Per pair, whether its residual met the test; all of them unless the
    // restarts ran out.
    std::vector<char> converged;
    std::size_t restarts = 0;
    std::size_t products = 0;
};

// Throws std::invalid_argument unless the settings describe a valid basis and
// v0 (size values) is finite.
LanczosEigenpairs leading_eigenpairs(const SymmetricProduct& product, const double* v0,
                                     const LanczosSettings& settings);

// Gives each row of the row-major rows x columns matrix the sign that makes
// its largest entry in absolute value (the first such) positive.
void flip_rows_to_largest(double* matrix, std::size_t rows, std::size_t columns);
