#pragma once

#include <cstddef>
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
