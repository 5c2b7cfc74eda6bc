#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

// Random draws for the estimators that seed themselves from the system's
// entropy source. Every call site that needs unpredictable draws takes a fresh
// engine, so no state is shared between calls or estimators.

// A 32-bit Mersenne Twister seeded with one value of a fresh
// std::random_device opened with the "default" token.
std::mt19937 fresh_engine();

// The canonical 53-bit uniform double in [0, 1) built from two successive
// 32-bit outputs a (first) and b (second): (a + b * 2^32) * 2^-64, with the one
// value that rounds up to 1.0 replaced by the largest double below 1.
double canonical_uniform(std::mt19937& engine);

// An index drawn uniformly from 0 ... count - 1 (count >= 1).
std::size_t uniform_index(std::mt19937& engine, std::size_t count);

// The weighted pick of k-means++: the first index whose running sum of the
// weights, summed in index order, reaches target. A zero target (all weights
// zero) is reached at once by the first index; a target never reached (one
// that is not a number) also gives index 0.
std::size_t first_reaching(const double* weights, std::size_t count, double target);

// NumPy's legacy RandomState(seed).randint(0, high, count), draw for draw,
// into out (high >= 1): its Mersenne Twister is the standard one seeded as
// std::mt19937 seeds, and each draw keeps the bits under the smallest mask
// covering high - 1, drawing again while above it. high == 1 draws nothing.
void legacy_randint(std::uint32_t seed, std::uint32_t high, std::size_t count, std::uint32_t* out);

// Where an estimator's draws come from. Unseeded (the default), every draw
// site takes fresh_engine() exactly as before. Seeded, a draw site instead
// takes an engine determined by the seed, the site and an index, so a fit
// repeats itself exactly whatever the scheduling. Seeds are only set from
// outside the core's own interface.
class RandomSource {
public:
    bool seeded() const { return is_seeded; }
    void seed(std::uint64_t value) {
        seed_value = value;
        is_seeded = true;
    }

    // The engine for draw site `site`, occurrence `index`: fresh_engine()
    // when unseeded.
    std::mt19937 engine(std::uint32_t site, std::uint64_t index = 0) const;

    // An independent seeded source for part `index` of an ensemble (a tree of
    // a forest); unseeded when this one is.
    RandomSource derived(std::uint64_t index) const;

private:
    std::uint64_t seed_value = 0;
    bool is_seeded = false;
};
