/*
 * Both returned lambdas hold one shared buffer, which value overwrites and gradient copies out, so
 * copies of the pair also share the latest gradient.
 */
#include "optim/objective_function.h"

#include <memory>

DeferredGradientObjective defer_gradient(const ObjectiveFunction& f) {
    auto latest_gradient = std::make_shared<std::vector<double>>();
    return {[f, latest_gradient](const std::vector<double>& x) {
                latest_gradient->assign(x.size(), 0.0);
                return f(x, *latest_gradient);
            },
            [latest_gradient](std::vector<double>& gradient) { gradient = *latest_gradient; }};
}
