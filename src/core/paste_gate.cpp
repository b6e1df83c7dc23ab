/*
 * Keeps the epoch and the current arming under one lock. Arming bumps the epoch and stores a
 * permit stamped with it and with both clocks; disarming bumps it and clears the permit; state
 * returns a copy.
 */
#include "core/paste_gate.hpp"

namespace velmora {

void PasteGate::arm(const Clock& clock) {
    auto armed_at = clock.monotonic_now();
    auto state = state_.lock();
    if (!state) {
        return;
    }
    auto& gate = **state;
    ++gate.epoch;
    gate.armed = PastePermit{gate.epoch, armed_at, clock.wall_now()};
}

void PasteGate::disarm() {
    auto state = state_.lock();
    if (!state) {
        return;
    }
    ++(*state)->epoch;
    (*state)->armed.reset();
}

std::optional<GateState> PasteGate::state() {
    auto state = state_.lock();
    if (!state) {
        return std::nullopt;
    }
    return **state;
}

}  // namespace velmora
