/*
 * Widens one row of a strided float or double matrix into contiguous doubles, choosing the element
 * type once per row so the copying loops never test it.
 */
#include "core/typed_matrix.h"

#include <cstring>

namespace {

template <typename Value>
void gather_row(const char* row, std::ptrdiff_t stride, std::size_t p, double* target) {
    if (stride == static_cast<std::ptrdiff_t>(sizeof(Value))) {
        // A contiguous row: a loop the compiler vectorises.
        for (std::size_t j = 0; j < p; ++j) {
            // Copying the bytes out lets row have any alignment, where dereferencing a cast
            // pointer would need one fit for Value.
            Value value;
            std::memcpy(&value, row + j * sizeof(Value), sizeof value);
            target[j] = static_cast<double>(value);
        }
        return;
    }
    // Strides count bytes and may be negative: with stride -8, j = 2 reads 16 bytes before row, so
    // j is cast to signed before multiplying.
    for (std::size_t j = 0; j < p; ++j) {
        Value value;
        std::memcpy(&value, row + static_cast<std::ptrdiff_t>(j) * stride, sizeof value);
        target[j] = static_cast<double>(value);
    }
}

}  // namespace

// The caller keeps i within the matrix and gives target room for X.features doubles; neither is
// checked here.
void gather_typed_row(const TypedMatrix& X, std::size_t i, double* target) {
    const char* row = X.data + static_cast<std::ptrdiff_t>(i) * X.row_stride;
    if (X.single_precision) {
        gather_row<float>(row, X.column_stride, X.features, target);
    } else {
        gather_row<double>(row, X.column_stride, X.features, target);
    }
}
