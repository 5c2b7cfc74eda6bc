#pragma once

#include <string>
#include <string_view>

#include "bindings/native_call.h"

// The model an update started from, kept as the estimator's saved state
// (save_state / load_state, declared beside each estimator): load_state
// builds the whole model aside before replacing it, so putting the old
// model back cannot leave a mix either.
template <class Estimator>
class KeptModel final : public ModelSnapshot {
public:
    explicit KeptModel(Estimator& estimator) : estimator(estimator) {}

    void take() override { state = save_state(estimator); }
    void restore() override { load_state(estimator, std::string_view(state)); }

private:
    Estimator& estimator;
    std::string state;
};
