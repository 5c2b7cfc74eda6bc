#pragma once

#include <vector>

#include "core/transpose.h"

// (1/n) times the sum of each feature's n values, for an outside matrix read
// where it lies. Each feature's values are added one sample at a time in
// sample order, so the means are the same for every memory order and every
// thread count; groups of features run in parallel, as many as threads.
std::vector<double> feature_means(const StridedMatrix& X);
