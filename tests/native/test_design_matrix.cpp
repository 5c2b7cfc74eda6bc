/*
 * Exercises augmentation of a column-major matrix, which keeps its n * m values in front and gains
 * n ones behind them. Most cases go through the model's method, while the free function is called
 * directly to force the serial or the parallel copy. The last test covers only the size check,
 * which needs no matrix at all and so can use dimensions near 2^31.
 */
#include <vector>

#include "core/design_matrix.h"
#include "linear/linear_regression.h"
#include "tests/native/check.h"

NATIVE_TEST(augment_with_bias_appends_ones_column) {
    const std::vector<double> X = {1, 2, 3, 4, 5, 6};
    LinearRegression model;
    const std::vector<double> A = model.augmentWithBias(X.data(), 3, 2);
    CHECK((A == std::vector<double>{1, 2, 3, 4, 5, 6, 1, 1, 1}));
}

NATIVE_TEST(augment_with_bias_serial_and_parallel_copies_agree) {
    // m = 9 takes the plain loop, m = 10 the parallel one; the first nine
    // columns and the ones column must come out identical.
    const int n = 7;
    std::vector<double> X(static_cast<std::size_t>(n) * 10);
    for (std::size_t k = 0; k < X.size(); ++k) X[k] = 0.5 * static_cast<double>(k) - 3.0;
    LinearRegression model;
    const std::vector<double> narrow = model.augmentWithBias(X.data(), n, 9);
    const std::vector<double> wide = model.augmentWithBias(X.data(), n, 10);
    CHECK(narrow.size() == static_cast<std::size_t>(n) * 10);
    CHECK(wide.size() == static_cast<std::size_t>(n) * 11);
    // With 7 rows, the nine shared columns fill entries 0 to 62 in both results. The ones then
    // start at 63 in narrow and at 70 in wide, after the tenth column.
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * 9; ++k) CHECK(narrow[k] == wide[k]);
    for (int i = 0; i < n; ++i) CHECK(narrow[9 * n + i] == 1.0 && wide[10 * n + i] == 1.0);

    std::vector<double> serial, parallel;
    augment_with_bias(X.data(), n, 10, serial, false);
    augment_with_bias(X.data(), n, 10, parallel, true);
    CHECK(serial == parallel);
}

NATIVE_TEST(augment_with_bias_shrinks_buffer_without_stale_values) {
    std::vector<double> big(20 * 3, 9.0);
    std::vector<double> small = {1, 2, 3, 4};
    LinearRegression model;
    // The larger matrix must go first through the same model: its result has 80 values, so any of
    // its nines left behind would show among the 6 expected next.
    model.augmentWithBias(big.data(), 20, 3);
    const std::vector<double>& A = model.augmentWithBias(small.data(), 2, 2);
    CHECK((A == std::vector<double>{1, 2, 3, 4, 1, 1}));
}

NATIVE_TEST(design_matrix_size_limit) {
    check_design_matrix_size(1, 2147483646);  // n * (m + 1) = 2^31 - 1 fits
    // Both of these products are 2^31, one above the limit: 2 * 2^30, then 1 * 2^31, where m + 1
    // alone already overflows a 32-bit int.
    CHECK_THROWS(check_design_matrix_size(2, 1073741823), std::invalid_argument);
    CHECK_THROWS(check_design_matrix_size(1, 2147483647), std::invalid_argument);
    CHECK_THROWS(check_design_matrix_size(1u << 31, 0), std::invalid_argument);
}
