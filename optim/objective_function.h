#pragma once

#include <functional>
#include <vector>

// The callables the minimisers work with. They know nothing about the model
// behind them.

// Returns f(x) and leaves the gradient of f at x in `gradient`, resized to the
// length of x with every entry overwritten.
using ObjectiveFunction =
    std::function<double(const std::vector<double>& x, std::vector<double>& gradient)>;

// Leaves the Hessian of f at x applied to v in `out`, resized to the length of
// x with every entry overwritten.
using HessianProduct = std::function<void(const std::vector<double>& x,
                                          const std::vector<double>& v, std::vector<double>& out)>;
