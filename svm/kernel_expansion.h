#pragma once

#include <cstddef>

#include "svm/kernel_evaluator.h"

// Decision values of kernel machines sharing one set of support vectors:
//   out[t, p] = sum_s K(x_t, sv_s) coefficients[s, p] + intercepts[p],
// every sum taken over s in index order, so the result does not depend on
// the number of threads. Samples are handled in blocks against blocks of
// support vectors that stay in cache; blocks of samples run in parallel.
// All matrices are row-major: x (count x dimension), support_vectors
// (support_count x dimension), coefficients (support_count x outputs), out
// (count x outputs).
void kernel_expansion(const double* x, std::size_t count, const double* support_vectors,
                      std::size_t support_count, std::size_t dimension, const double* coefficients,
                      const double* intercepts, std::size_t outputs,
                      const SvcKernelParameters& kernel, double* out);

// decision[p] += sum_s values[s] weights[s, p] over s in index order, one
// sum per output: the accumulation every expansion shares, so dense and
// sparse samples get the same bits from the same kernel values.
inline void add_weighted_values(const double* values, std::size_t count, const double* weights,
                                std::size_t outputs, double* decision) {
    if (outputs == 1) {
        double sum = decision[0];
        for (std::size_t s = 0; s < count; ++s) sum += values[s] * weights[s];
        decision[0] = sum;
        return;
    }
    for (std::size_t s = 0; s < count; ++s) {
        const double value = values[s];
        for (std::size_t p = 0; p < outputs; ++p) decision[p] += value * weights[s * outputs + p];
    }
}
