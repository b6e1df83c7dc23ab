#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "support/clock.hpp"
#include "support/guarded.hpp"

namespace velmora {

// The record of one arming; copied, never shared.
struct PastePermit {
    std::uint64_t epoch = 0;
    std::chrono::steady_clock::time_point armed_at;
    std::chrono::system_clock::time_point armed_wall;
};

struct GateState {
    std::uint64_t epoch = 0;
    std::optional<PastePermit> armed;
};

namespace paste_limits {
// Exactly this long after the arming still counts.
inline constexpr std::chrono::seconds window{360};
inline constexpr std::size_t max_characters = 20'000;
}  // namespace paste_limits

// Why a text may not be pasted, or none when it may.
std::optional<std::string> paste_text_refusal(std::string_view utf8);

// Ties every paste to one press of the dictation shortcut: each arming or
// disarming moves the epoch, so a permit taken before it is worthless.
class PasteGate {
  public:
    // A poisoned lock changes nothing.
    void arm(const Clock& clock);
    void disarm();

    // A copy of the current arming; the gate is left as it is.
    tl::expected<PastePermit, std::string> permit(const Clock& clock);

    // Uses the arming up when `text` may be pasted and `permit` still belongs
    // to it. Refusals leave the gate as it was.
    tl::expected<void, std::string> authorize_permit(const Clock& clock, std::string_view text,
                                                     const PastePermit& permit);

    // The gate as it is now; none when its lock is poisoned.
    std::optional<GateState> state();

  private:
    Guarded<GateState> state_;
};

}  // namespace velmora
