// Shortcut presses, the tray toggle and the answer watchdog.
#include <chrono>

#include "core/common/labels.hpp"
#include "core/dictation/dictation.hpp"
#include "core/paste/paste_gate.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmora::dictation {
namespace {

constexpr auto answer_limit = std::chrono::milliseconds(2500);

std::optional<Phase> current_phase(DictationUi& ui) {
    return ui.with([](Inner& inner) { return inner.phase; });
}

// Undoes a press the page never answered.
void answer_watchdog(Context& context, std::uint64_t press_generation) {
    auto sleep = context.runtime.spawn_blocking([&context](const std::stop_token& stop) {
        return context.clock.sleep_for(answer_limit, stop);
    });
    // A sleep cut short, or never run, because the program is quitting ends
    // the watchdog: the windows are going and nobody is left to answer.
    auto slept = sleep.join();
    if (slept ? !*slept : context.runtime.stop_requested()) {
        return;
    }
    bool undone = move_to_phase(context, Phase::idle, {}, [press_generation](const Inner& inner) {
        return inner.generation == press_generation && inner.phase == Phase::starting;
    });
    if (!undone) {
        return;
    }
    context.gate.disarm();
    log_line(LogArea::dictation, "the page did not answer the shortcut");
    show_main_window(context.windows);
}

}  // namespace

void tell_page(shell::Windows& windows, std::string_view kind) {
    auto window = windows.window(main_window::label);
    if (!window) {
        log_line(LogArea::dictation, "no main window to tell about the shortcut");
        return;
    }
    auto detail = shell::Json{{"state", kind}}.dump();
    auto told = window->webview().evaluate_script(
        "window.dispatchEvent(new CustomEvent('vl-desktop-dictation', {detail: " + detail + "}));");
    if (!told) {
        log_line(LogArea::dictation, "could not reach the page: " + told.error());
    }
}

void on_shortcut(Context& context, bool pressed) {
    if (!pressed) {
        tell_page(context.windows, "released");
        return;
    }
    // Arming and the move to Starting are decided on two separate readings.
    if (auto phase = current_phase(context.ui); phase && is_at_rest(*phase)) {
        context.gate.arm(context.clock);
    }
    tell_page(context.windows, "pressed");
    auto press_generation = context.ui.with([](Inner& inner) -> std::optional<std::uint64_t> {
        if (inner.phase != Phase::idle) {
            return std::nullopt;
        }
        inner.phase = Phase::starting;
        inner.label = inner.labels.starting;
        return inner.generation;
    });
    if (!press_generation || !*press_generation) {
        return;
    }
    sync_overlay(context);
    context.runtime.spawn(
        [&context, generation = **press_generation] { answer_watchdog(context, generation); });
}

void on_tray_toggle(Context& context) {
    if (auto phase = current_phase(context.ui); phase && is_at_rest(*phase)) {
        context.gate.arm(context.clock);
    }
    tell_page(context.windows, "toggle");
}

}  // namespace velmora::dictation
