#include "core/finite_values.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tbb/parallel_for.h>

#include "core/vector_clones.h"

namespace {

// 256 KiB of values per task.
constexpr std::size_t block_values = 32768;

}  // namespace

// An exponent field of all ones, and only that, carries into the sign bit
// when its lowest bit is added.
TARNBOK_VECTOR_CLONES bool finite_values(const double* __restrict values, std::size_t count) {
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

bool finite_values_in_parallel(const double* values, std::size_t count) {
    const std::size_t blocks = (count + block_values - 1) / block_values;
    if (blocks <= 1) return finite_values(values, count);
    std::vector<char> finite(blocks, 1);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t block) {
        const std::size_t first = block * block_values;
        finite[block] = finite_values(values + first, std::min(block_values, count - first));
    });
    return std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; });
}
