// Phase reports from the page and the overlay that follows them.
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/common/labels.hpp"
#include "core/dictation/dictation.hpp"
#include "core/paste/paste_gate.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace velmora::dictation {
namespace {

// The longest label report_dictation_phase accepts. It is counted in Unicode scalar values, or in
// bytes when the label cannot be counted that way.
constexpr std::size_t longest_label = 160;

// The state the overlay page is told. Idle, parked and error give none, which sync_overlay turns
// into "hidden" and a hidden window.
std::optional<std::string_view> overlay_state(Phase phase) {
    switch (phase) {
        case Phase::starting:
            return "starting";
        case Phase::recording:
            return "recording";
        case Phase::transcribing:
            return "transcribing";
        case Phase::inserted:
            return "inserted";
        case Phase::idle:
        case Phase::parked:
        case Phase::error:
            break;
    }
    return std::nullopt;
}

// Clamps a 64-bit coordinate into the 32-bit range of a physical position, so 3,000,000,000
// becomes 2,147,483,647.
std::int32_t saturate(std::int64_t value) {
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value < low ? low : (value > high ? high : value));
}

// 24 points in physical pixels, halves away from zero; not a number gives 0.
std::int32_t margin(double scale_factor) {
    // Scale 1.5 gives 36, scale 1.25 gives 30, and scale 1.0625 gives 25.5, which rounds to 26.
    double pixels = std::round(24.0 * scale_factor);
    if (std::isnan(pixels)) {
        return 0;
    }
    // An infinite or huge scale factor clamps to the int32 limits, so the cast never sees an
    // out-of-range value.
    if (pixels <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (pixels >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(pixels);
}

// Prefers the monitor under the pointer. It falls back to the primary monitor when the pointer
// position, or the monitor under it, is unknown.
std::optional<shell::Monitor> monitor_for_overlay(const shell::Screen& screen) {
    if (auto pointer = screen.cursor_position()) {
        if (auto monitor = screen.monitor_at(*pointer)) {
            return monitor;
        }
    }
    return screen.primary_monitor();
}

}  // namespace

tl::expected<void, std::string> report_dictation_phase(Context& context, std::string_view wire,
                                                       std::string_view label) {
    auto phase = phase_from_wire(wire);
    if (!phase) {
        return tl::unexpected(std::string("unknown dictation phase"));
    }
    // Both checks run before anything changes, so a refused report leaves the phase, the
    // generation and the paste gate as they were.
    if (count_scalar_values(label).value_or(label.size()) > longest_label) {
        return tl::unexpected(std::string("dictation label is too long"));
    }
    // A report that dictation is over withdraws any pending paste permit, so a later
    // paste_dictation answers not_armed.
    if (is_at_rest(*phase)) {
        context.gate.disarm();
    }
    // The result is ignored because, with no `still` check, the move fails only on a poisoned
    // lock. The new generation also stops any pending answer watchdog from undoing this report.
    move_to_phase(context, *phase, std::string(label));
    if (*phase == Phase::parked || *phase == Phase::error) {
        log_line(LogArea::dictation, "page reports " + std::string(display_name(*phase)));
        show_main_window(context.windows);
    }
    return {};
}

bool move_to_phase(Context& context, Phase phase, std::string label,
                   const std::function<bool(const Inner&)>& still) {
    // Phase, label and generation change together under one lock. The bump is what makes an older
    // watchdog's `still` check fail.
    auto moved = context.ui.with([&](Inner& inner) {
        if (still && !still(inner)) {
            return false;
        }
        inner.phase = phase;
        inner.label = std::move(label);
        ++inner.generation;
        return true;
    });
    if (!moved.value_or(false)) {
        return false;
    }
    // Both calls run after `with` has released the state lock, because refresh_tray_item takes the
    // tray lock and the two locks are never held together.
    context.ui.refresh_tray_item();
    sync_overlay(context);
    return true;
}

shell::PhysicalPosition overlay_position(const shell::Monitor& monitor,
                                         shell::PhysicalSize overlay_size) {
    const auto& area = monitor.work_area;
    // The sum is done in 64 bits so large coordinates cannot overflow before saturate. For
    // example, a work area at 0,0 of 1920x1040 with a 400x80 overlay at scale 1.5 gives x = 760
    // and y = 1040 - (80 + 36) = 924.
    std::int64_t x =
        std::int64_t{area.position.x} + (std::int64_t{area.size.width} - overlay_size.width) / 2;
    std::int64_t y = std::int64_t{area.position.y} + area.size.height -
                     (std::int64_t{overlay_size.height} + margin(monitor.scale_factor));
    return {saturate(x), saturate(y)};
}

void sync_overlay(Context& context) {
    auto overlay = context.windows.window(overlay::label);
    if (!overlay) {
        return;
    }
    auto main = context.windows.window(main_window::label);
    // A missing main window counts as unfocused, so the overlay can still show.
    bool main_unfocused = !main || !main->is_focused();
    auto seen =
        context.ui.with([](Inner& inner) { return std::make_pair(inner.phase, inner.label); });
    if (!seen) {
        return;
    }
    auto [phase, label] = *std::move(seen);
    // While the main window has focus the overlay is hidden, whatever the phase.
    auto state = main_unfocused ? overlay_state(phase) : std::nullopt;
    // The state is sent even when hiding, so the overlay page hears "hidden". The replace handler
    // turns invalid UTF-8 in the label into U+FFFD instead of throwing.
    nlohmann::ordered_json object{{"state", state ? *state : "hidden"}, {"label", label}};
    (void)overlay->webview().evaluate_script(
        "window.setDictationState(" +
        object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");");
    if (!state) {
        (void)overlay->hide();
        return;
    }
    // If the monitor or the size is unknown, placement is skipped and the overlay is shown
    // wherever it already is.
    auto monitor = monitor_for_overlay(context.screen);
    auto size = overlay->outer_size();
    if (monitor && size) {
        (void)overlay->set_position(overlay_position(*monitor, *size));
    }
    (void)overlay->show();
}

}  // namespace velmora::dictation
