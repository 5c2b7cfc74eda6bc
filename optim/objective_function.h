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

// The same objective with its gradient produced on request: a line search
// discards the gradients of its rejected trials, and for objectives whose
// gradient costs as much as their value that is work saved. `gradient` leaves
// the gradient at the point of the latest `value` call, exactly as
// ObjectiveFunction would have written it there.
struct DeferredGradientObjective {
    std::function<double(const std::vector<double>& x)> value;
    std::function<void(std::vector<double>& gradient)> gradient;
};

// Wraps an ObjectiveFunction: every value call evaluates f in full and keeps
// the gradient for the next gradient call.
DeferredGradientObjective defer_gradient(const ObjectiveFunction& f);
