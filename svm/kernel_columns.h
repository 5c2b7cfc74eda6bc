#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "svm/kernels.h"

// The n x n matrix of "rbf" or "poly" kernel values between training
// samples, K(x_k, x_l) at k + l * n. The storage for all n^2 values is
// claimed up front (a size that cannot exist fails with std::bad_alloc), but
// a column is only computed the first time it is asked for: training reads
// the columns of the samples it updates, which are usually few. Every value
// is computed by one formula from the unordered pair {k, l}, so K(x_k, x_l)
// and K(x_l, x_k) are the same bits whichever column holds them.
class KernelColumns {
public:
    // rows: the samples as rows (n x dimension, sample-major); for "rbf"
    // squared_norms holds |x_k|^2 from dot_product. Both must outlive the
    // columns and stay unchanged.
    void prepare(KernelKind kind, const std::vector<double>& rows,
                 const std::vector<double>& squared_norms, std::size_t n, std::size_t dimension,
                 double gamma, double coef0, int degree);
    void clear();

    std::size_t size() const { return n; }
    double value(std::size_t k, std::size_t l) const;
    bool column_ready(std::size_t l) const { return ready[l] != 0; }
    // The n values K(x_k, x_l), k = 0 ... n-1.
    const double* column(std::size_t l);
    // Column l at l * n; only columns already filled hold values.
    const double* data() const { return values.get(); }

    // True when every value is finite with magnitude at most bound().
    bool finite() const { return all_finite; }
    double bound() const { return magnitude_bound; }

private:
    double compute(std::size_t k, std::size_t l) const;
    void settle_bound(const std::vector<double>& squared_norms);

    KernelKind kind = KernelKind::Rbf;
    const double* rows = nullptr;
    const double* norms = nullptr;
    std::size_t n = 0;
    std::size_t dimension = 0;
    double gamma = 0.0;
    double coef0 = 0.0;
    int degree = 0;
    std::unique_ptr<double[]> values;  // uninitialised until a column is filled
    std::vector<char> ready;
    bool all_finite = false;
    double magnitude_bound = 0.0;
};
