#pragma once

#include <cstddef>
#include <vector>

#include "svm/kernel_columns.h"

// Kernel values between the n training samples, as the SMO solver reads them:
// either the "rbf"/"poly" columns, filled as they are needed, or linear dot
// products evaluated on demand from sample-major rows.
class TrainingKernel {
public:
    static TrainingKernel from_columns(KernelColumns& columns);
    static TrainingKernel from_rows(const std::vector<double>& rows, std::size_t n,
                                    std::size_t dimension);

    std::size_t size() const { return n; }
    bool stored() const { return columns != nullptr; }

    double operator()(std::size_t k, std::size_t l) const;

    // Stored columns only.
    bool column_ready(std::size_t l) const { return columns->column_ready(l); }
    const double* stored_column(std::size_t l) const { return columns->column(l); }
    // All stored values, column l at l * size(); only filled columns are valid.
    const double* stored_values() const { return columns->data(); }

    // Every value K(x_l, x_k) for k = 0 ... n-1 into out. From rows this is
    // a BLAS product whose values may differ from operator() by at most
    // column_error() in absolute terms.
    void column(std::size_t l, std::vector<double>& out) const;
    double column_error() const { return approximate_column_error; }

    // True when every kernel value of a training pair is finite; then each
    // one has magnitude at most bound().
    bool finite() const { return all_finite; }
    double bound() const { return magnitude_bound; }

private:
    KernelColumns* columns = nullptr;
    const double* rows = nullptr;
    std::size_t n = 0;
    std::size_t dimension = 0;
    bool all_finite = true;
    double magnitude_bound = 0.0;
    double approximate_column_error = 0.0;
};
