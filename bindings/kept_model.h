#pragma once

#include <optional>
#include <string>

#include "bindings/native_call.h"

// The model an update started from, kept as the estimator's saved state so
// that a failed or interrupted update leaves the estimator exactly as it was
// (the state round-trips bit for bit, fitted or not).
template <class Estimator>
class KeptModel final : public ModelSnapshot {
public:
    explicit KeptModel(Estimator& estimator) : estimator(estimator) {}

    void take() override { state = save_state(estimator); }
    void restore() override {
        if (state) load_state(estimator, *state);
    }

private:
    Estimator& estimator;
    std::optional<std::string> state;
};
