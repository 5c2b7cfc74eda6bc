#include "linear/linear_prediction.h"

#include <cblas.h>

std::vector<double> linear_prediction(const std::vector<double>& X, std::size_t n, std::size_t m,
                                      const double* weights, double bias) {
    std::vector<double> out(n, bias);
    const int rows = static_cast<int>(n);
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows, static_cast<int>(m), 1.0, X.data(), rows,
                weights, 1, 1.0, out.data(), 1);
    return out;
}
