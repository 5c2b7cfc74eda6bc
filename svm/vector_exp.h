#pragma once

#include <cstddef>

// values[t] = exp(values[t]) within one unit in the last place, for
// arguments up to 709 (the rbf kernel's are never positive beyond rounding);
// below -708 the result is 0 (the true value is below 1e-307). Written with plain multiplications
// and additions (Cody-Waite reduction by ln 2, degree-13 Taylor polynomial, exponent added in the
// bits), so that the loop vectorises and gives the same bits on every
// x86-64 processor whatever the vector width.
void exp_in_place(double* values, std::size_t count);
