#pragma once

#include <cstddef>
#include <cstdint>

#include "core/compressed_matrix.h"
#include "logistic/linear_prediction.h"

// predict_linear and predict_classes on a sparse X whose rows are given as
// CSR (X.major rows of X.minor features), read in place: each score is the
// sum of the row's stored entries times their coefficients in stored order,
// the intercept added after. Rows are split into blocks of a fixed size, so
// the answer is the same at every thread count. Returns whether every stored
// value of X is finite.
bool predict_linear_sparse(const CompressedMatrix& X, const double* coef, const double* intercept,
                           std::size_t outputs, PredictionLink link, double* answer,
                           bool logarithm = false);

bool predict_classes_sparse(const CompressedMatrix& X, const double* coef, const double* intercept,
                            std::size_t outputs, std::int64_t* classes);
