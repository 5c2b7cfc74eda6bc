#include "core/random_draws.h"

#include <cmath>

namespace {

// Site reserved for deriving the sources of an ensemble's parts, apart from
// every draw site an estimator names.
constexpr std::uint32_t derivation_site = 0xffffffffu;

std::mt19937 seeded_engine(std::uint64_t seed, std::uint32_t site, std::uint64_t index) {
    // seed_seq spreads every input bit over the whole engine state, so
    // neighbouring seeds, sites or indices still give unrelated streams.
    std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                           site, static_cast<std::uint32_t>(index),
                           static_cast<std::uint32_t>(index >> 32)};
    return std::mt19937(sequence);
}

}  // namespace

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

void legacy_randint(std::uint32_t seed, std::uint32_t high, std::size_t count, std::uint32_t* out) {
    const std::uint32_t largest = high - 1;
    if (largest == 0) {
        for (std::size_t k = 0; k < count; ++k) out[k] = 0;
        return;
    }
    std::uint32_t mask = largest;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    std::mt19937 engine(seed);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t value;
        do {
            value = static_cast<std::uint32_t>(engine()) & mask;
        } while (value > largest);
        out[k] = value;
    }
}

std::mt19937 RandomSource::engine(std::uint32_t site, std::uint64_t index) const {
    if (!is_seeded) return fresh_engine();
    return seeded_engine(seed_value, site, index);
}

RandomSource RandomSource::derived(std::uint64_t index) const {
    RandomSource part;
    if (is_seeded) {
        std::mt19937 engine = seeded_engine(seed_value, derivation_site, index);
        const std::uint64_t high = engine();
        part.seed(high << 32 | engine());
    }
    return part;
}

std::size_t first_reaching(const double* weights, std::size_t count, double target) {
    double running = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        running += weights[i];
        if (running >= target) return i;
    }
    return 0;
}
