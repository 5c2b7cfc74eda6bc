/*
 * Guards the size of a linear model's design matrix and builds it from the features plus a column
 * of ones.
 */
#include "core/design_matrix.h"

#include "core/huge_pages.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <tbb/parallel_for.h>

void check_design_matrix_size(std::size_t n, std::size_t m) {
    const std::size_t limit = static_cast<std::size_t>(INT_MAX);
    // Dividing the limit avoids overflow in n * (m + 1). With m = 1 the quotient is 1073741823, so
    // one more row is refused. Testing m first keeps m + 1 within range.
    if (m >= limit || (n != 0 && n > limit / (m + 1))) {
        throw std::invalid_argument(
            "X is too large for the linear solvers: n * (m + 1) must not exceed 2147483647");
    }
}

void augment_with_bias(const double* X, int n, int m, std::vector<double>& A, bool parallel_copy) {
    const std::size_t rows = static_cast<std::size_t>(n);
    // Has to precede resize, which writes zeros and so touches the pages; the advice should be in
    // place by then.
    reserve_huge_pages(A, rows * (static_cast<std::size_t>(m) + 1));
    A.resize(rows * (static_cast<std::size_t>(m) + 1));
    auto copy_column = [&](int j) {
        const std::size_t offset = static_cast<std::size_t>(j) * rows;
        std::copy(X + offset, X + offset + rows, A.begin() + offset);
    };
    if (parallel_copy) {
        tbb::parallel_for(0, m, copy_column);
    } else {
        for (int j = 0; j < m; ++j) copy_column(j);
    }
    std::fill(A.begin() + static_cast<std::size_t>(m) * rows, A.end(), 1.0);
}
