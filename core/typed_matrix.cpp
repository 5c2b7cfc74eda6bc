#include "core/typed_matrix.h"

#include <cstdint>
#include <cstring>

#include "core/vector_clones.h"

namespace {

template <typename Value>
void gather_row(const char* row, std::ptrdiff_t stride, std::size_t p, double* target) {
    if (stride == static_cast<std::ptrdiff_t>(sizeof(Value))) {
        // A contiguous row: a loop the compiler vectorises.
        for (std::size_t j = 0; j < p; ++j) {
            Value value;
            std::memcpy(&value, row + j * sizeof(Value), sizeof value);
            target[j] = static_cast<double>(value);
        }
        return;
    }
    for (std::size_t j = 0; j < p; ++j) {
        Value value;
        std::memcpy(&value, row + static_cast<std::ptrdiff_t>(j) * stride, sizeof value);
        target[j] = static_cast<double>(value);
    }
}

// An exponent field of all ones, and only that, carries into the sign bit
// when its lowest bit is added: integer operations without a branch, so that
// the loop vectorises.
TARNBOK_VECTOR_CLONES bool finite_bits(const double* __restrict values, std::size_t count) {
    constexpr std::uint64_t exponent = 0x7ff0000000000000ULL;
    constexpr std::uint64_t lowest_exponent_bit = 0x0010000000000000ULL;
    std::uint64_t carries = 0;
    for (std::size_t t = 0; t < count; ++t) {
        std::uint64_t bits;
        std::memcpy(&bits, values + t, sizeof bits);
        carries |= (bits & exponent) + lowest_exponent_bit;
    }
    return (carries >> 63) == 0;
}

}  // namespace

void gather_typed_row(const TypedMatrix& X, std::size_t i, double* target) {
    const char* row = X.data + static_cast<std::ptrdiff_t>(i) * X.row_stride;
    if (X.single_precision) {
        gather_row<float>(row, X.column_stride, X.features, target);
    } else {
        gather_row<double>(row, X.column_stride, X.features, target);
    }
}

bool finite_values(const double* values, std::size_t count) {
    return finite_bits(values, count);
}
