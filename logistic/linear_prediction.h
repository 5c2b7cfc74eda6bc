#pragma once

#include <cstddef>
#include <cstdint>

#include "core/typed_matrix.h"

// The predictions of a fitted linear classifier, scikit-learn's formulas
// evaluated in one pass over X: the scores X W^T + b of each row block, then
// in place the link that turns them into what the caller asked for.

enum class PredictionLink {
    identity,  // the scores themselves
    logistic,  // sigmoids: [1 - p, p] for one output, else normalised to sum 1
    softmax,   // max-subtracted softmax; one output d stands for [-d, d]
};

// X is taken in place, float64 or float32 at any strides.
using PredictionInput = TypedMatrix;

// Values per row of the answer: the outputs, or two for a single output
// under a probability link.
std::size_t prediction_width(std::size_t outputs, PredictionLink link);

// Writes rows x prediction_width(outputs, link) values, row-major, to answer.
// coef is outputs x features row-major, intercept has outputs values. Rows are
// split into blocks that depend on the shape alone and each block is computed
// alone with single-threaded BLAS, so the answer is the same at every thread
// count. Checks for interruption between blocks. Returns whether every value
// of X is finite (the check rides on the pass, where X is in cache).
// With logarithm, the natural logarithm of each value of the answer instead
// (scikit-learn's predict_log_proba takes the logarithm of its probabilities).
bool predict_linear(const PredictionInput& X, const double* coef, const double* intercept,
                    std::size_t outputs, PredictionLink link, double* answer,
                    bool logarithm = false);

// Writes rows class indices to classes: the first largest score of each row
// (a NaN score counts as the largest, as NumPy's argmax has it), or for a
// single output 1 where the score is positive, else 0; blocked like
// predict_linear. Returns whether every value of X is finite.
bool predict_classes(const PredictionInput& X, const double* coef, const double* intercept,
                     std::size_t outputs, std::int64_t* classes);

// The link applied to a block of scores (rows x outputs, row-major), as
// predict_linear applies it: rows x prediction_width(outputs, link) values
// to answer, which may be scores itself where the widths agree.
void link_scores(const double* scores, std::size_t rows, std::size_t outputs, PredictionLink link,
                 bool logarithm, double* answer);

// The class index of each row of scores, as predict_classes picks it.
void classes_of_scores(const double* scores, std::size_t rows, std::size_t outputs,
                       std::int64_t* classes);
