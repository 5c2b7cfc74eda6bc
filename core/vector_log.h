#pragma once

#include <cstddef>

// Natural logarithms within one unit in the last place, written with plain
// multiplications, additions and divisions (the exponent split off in the
// bits, then the polynomial of fdlibm's log on [sqrt(2)/2, sqrt(2)]), so that
// the loops vectorise and give the same bits on every x86-64 processor
// whatever the vector width.

// values[t] = log(values[t]) for positive, finite, normal values.
void log_in_place(double* values, std::size_t count);

// values[t] = log(1 + values[t]) for values in [0, 1], without rounding
// 1 + values[t] first.
void log1p_in_place(double* values, std::size_t count);
