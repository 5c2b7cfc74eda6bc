#pragma once

#include <cstddef>

#include "core/typed_matrix.h"

// The scores X coefᵀ + intercept of a fitted linear regressor, in one pass
// over X read where it lies.

// X in float64 or float32 at any byte strides and alignment.
using ScoreInput = TypedMatrix;

// Writes rows x outputs scores, row-major, to answer; coef is outputs x
// features row-major, intercept holds outputs values, both finite. Each score
// is summed in float64 over the features in eight interleaved partial sums
// added in a fixed order, then the intercept is added: the same bits
// whatever X's layout, the vector width of the processor and the number of
// threads. Rows are split into blocks that depend on the shape alone, run in
// parallel; interruption is checked between blocks.
//
// Returns whether every score is finite. With finite coefficients a value of
// X that is not finite makes the scores of its row NaN or infinite, so this
// is X's finiteness check as well (a false answer may also mean a finite X
// whose products overflow).
bool blocked_scores(const ScoreInput& X, const double* coef, const double* intercept,
                    std::size_t outputs, double* answer);
