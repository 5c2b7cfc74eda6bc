#include "svm/vector_exp.h"

#include <cstdint>
#include <cstring>

#include "core/vector_clones.h"

namespace {
constexpr double log2e = 1.4426950408889634;
// ln 2 in two parts: k * ln2_high is exact for |k| < 2^11.
constexpr double ln2_high = 6.93147180369123816490e-01;
constexpr double ln2_low = 1.90821492927058770002e-10;
// 1.5 * 2^52: adding it rounds to an integer held in the low mantissa bits.
constexpr double shifter = 6755399441055744.0;
constexpr double smallest = -708.0;
}  // namespace

TARNBOK_VECTOR_CLONES void exp_in_place(double* __restrict values, std::size_t count) {
    for (std::size_t t = 0; t < count; ++t) {
        const double input = values[t];
        const double x = input < smallest ? smallest : input;
        const double shifted = x * log2e + shifter;
        std::uint64_t power;
        std::memcpy(&power, &shifted, sizeof power);
        const double k = shifted - shifter;
        // |r| <= ln 2 / 2, where the Taylor remainder of degree 13 is below
        // 2^-58.
        const double r = (x - k * ln2_high) - k * ln2_low;
        double p = 1.0 / 6227020800.0;
        p = p * r + 1.0 / 479001600.0;
        p = p * r + 1.0 / 39916800.0;
        p = p * r + 1.0 / 3628800.0;
        p = p * r + 1.0 / 362880.0;
        p = p * r + 1.0 / 40320.0;
        p = p * r + 1.0 / 5040.0;
        p = p * r + 1.0 / 720.0;
        p = p * r + 1.0 / 120.0;
        p = p * r + 1.0 / 24.0;
        p = p * r + 1.0 / 6.0;
        p = p * r + 0.5;
        p = p * r + 1.0;
        p = p * r + 1.0;
        // The low bits of `power` hold k in two's complement; shifted into
        // the exponent field they multiply p by 2^k.
        std::uint64_t bits;
        std::memcpy(&bits, &p, sizeof bits);
        bits += power << 52;
        double result;
        std::memcpy(&result, &bits, sizeof result);
        values[t] = input < smallest ? 0.0 : result;
    }
}
