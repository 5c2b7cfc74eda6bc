#pragma once

#include <cstddef>

#include "svm/kernel_evaluator.h"
#include "svm/sparse_samples.h"

// kernel_expansion (svm/kernel_expansion.h) for CSR samples against CSR
// support vectors of the same number of features:
//   out[t, p] = sum_s K(x_t, sv_s) coefficients[s, p] + intercepts[p].
// Each inner product is summed over the support vector's non-zeros in index
// order, and each decision over s in index order, so the values are the
// dense expansion's on the same data densified, whatever the threads.
template <class Index, class SupportIndex>
void sparse_kernel_expansion(const CsrMatrixView<Index>& x,
                             const CsrMatrixView<SupportIndex>& support_vectors,
                             const double* coefficients, const double* intercepts,
                             std::size_t outputs, const SvcKernelParameters& kernel, double* out);
