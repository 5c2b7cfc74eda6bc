#include "core/vector_log.h"

#include <cstdint>
#include <cstring>

#include "core/vector_clones.h"

namespace {

// ln 2 in two parts: k * ln2_high is exact for |k| < 2^11.
constexpr double ln2_high = 6.93147180369123816490e-01;
constexpr double ln2_low = 1.90821492927058770002e-10;
constexpr double sqrt2 = 1.41421356237309504880;

// log(1 + f) for f in [sqrt(2)/2 - 1, sqrt(2) - 1], plus k ln 2: with
// s = f / (2 + f), log(1 + f) = 2 s + 2/3 s^3 + ... = f - f^2/2 + s (f^2/2 + R),
// R the minimax polynomial in s^2 of fdlibm.
inline double log_of_reduced(double f, double k) {
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (3.999999999940941908e-01 +
                           w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const double t2 = z * (6.666666666666735130e-01 +
                           w * (2.857142874366239149e-01 +
                                w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const double R = t2 + t1;
    const double half_square = 0.5 * f * f;
    return k * ln2_high - ((half_square - (s * (half_square + R) + k * ln2_low)) - f);
}

}  // namespace

TARNBOK_VECTOR_CLONES void log_in_place(double* __restrict values, std::size_t count) {
    constexpr std::uint64_t mantissa = 0x000fffffffffffffULL;
    constexpr std::uint64_t one = 0x3ff0000000000000ULL;
    for (std::size_t t = 0; t < count; ++t) {
        std::uint64_t bits;
        std::memcpy(&bits, values + t, sizeof bits);
        const auto exponent = static_cast<std::int64_t>(bits >> 52) - 1023;
        // m in [1, 2), exactly.
        const std::uint64_t scaled = (bits & mantissa) | one;
        double m;
        std::memcpy(&m, &scaled, sizeof m);
        const bool upper = m > sqrt2;
        const double k = static_cast<double>(exponent) + (upper ? 1.0 : 0.0);
        // m - 1 and m / 2 - 1 are both exact.
        const double f = upper ? 0.5 * m - 1.0 : m - 1.0;
        values[t] = log_of_reduced(f, k);
    }
}

TARNBOK_VECTOR_CLONES void log1p_in_place(double* __restrict values, std::size_t count) {
    for (std::size_t t = 0; t < count; ++t) {
        const double e = values[t];
        const bool upper = e > sqrt2 - 1.0;
        // (1 + e) / 2 - 1 = (e - 1) / 2, exact for e >= 1/2 and within half
        // a unit of e below.
        const double f = upper ? 0.5 * (e - 1.0) : e;
        values[t] = log_of_reduced(f, upper ? 1.0 : 0.0);
    }
}
