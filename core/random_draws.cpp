#include "core/random_draws.h"

#include <cmath>

std::mt19937 fresh_engine() {
    std::random_device device("default");
    return std::mt19937(device());
}

double canonical_uniform(std::mt19937& engine) {
    const double two_to_32 = 4294967296.0;
    const double low = static_cast<double>(engine());
    const double high = static_cast<double>(engine());
    // The sum is formed in double precision, exactly as the standard library's
    // generate_canonical does, so the rounding (and the draw) is the same.
    const double sum = low + high * two_to_32;
    const double u = sum / (two_to_32 * two_to_32);
    return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

std::size_t uniform_index(std::mt19937& engine, std::size_t count) {
    std::uniform_int_distribution<std::size_t> draw(0, count - 1);
    return draw(engine);
}
