#include "core/split_products.h"

#include <algorithm>

#include <cblas.h>
#include <tbb/parallel_for.h>

#include "core/serial_blas.h"

namespace {

// Rows per block of A x: a multiple of 8, and the last block takes a short
// remainder, so no block is a handful of rows where the whole call is not.
constexpr std::size_t rows_per_block = 4096;
// Columns per group of Aᵀ r: a multiple of 4.
constexpr std::size_t columns_per_group = 8;

}  // namespace

void split_product(const double* A, std::size_t n, std::size_t p, std::size_t lda, const double* x,
                   double* y) {
    const SerialBlas serial_blas;
    if (n == 0) return;
    if (p == 0) {
        std::fill(y, y + n, 0.0);
        return;
    }
    const std::size_t blocks = std::max<std::size_t>(1, n / rows_per_block);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        const std::size_t begin = block * rows_per_block;
        const std::size_t end = block + 1 == blocks ? n : begin + rows_per_block;
        cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(end - begin), static_cast<int>(p),
                    1.0, A + begin, static_cast<int>(lda), x, 1, 0.0, y + begin, 1);
    });
}

void split_transposed_product(const double* A, std::size_t n, std::size_t p, std::size_t lda,
                              const double* r, double* out) {
    const SerialBlas serial_blas;
    // With no rows BLAS returns without touching out.
    std::fill(out, out + p, 0.0);
    if (n == 0 || p == 0) return;
    const std::size_t groups = (p + columns_per_group - 1) / columns_per_group;
    tbb::parallel_for(std::size_t{0}, groups, [&](std::size_t group) {
        const std::size_t first = group * columns_per_group;
        const std::size_t count = std::min(columns_per_group, p - first);
        cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(n), static_cast<int>(count), 1.0,
                    A + first * lda, static_cast<int>(lda), r, 1, 0.0, out + first, 1);
    });
}
