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

void arm(shell::App& app) {
    if (auto gate = shell::state_of<PasteGate>(app)) {
        gate->arm(app.clock());
    }
}

void disarm(shell::App& app) {
    if (auto gate = shell::state_of<PasteGate>(app)) {
        gate->disarm();
    }
}

// Undoes a press the page never answered.
void answer_watchdog(shell::App& app, std::uint64_t press_generation) {
    auto sleep = app.runtime().spawn_blocking(
        [&app](const std::stop_token& stop) { return app.clock().sleep_for(answer_limit, stop); });
    // A sleep cut short, or never run, because the program is quitting ends
    // the watchdog: the windows are going and nobody is left to answer.
    auto slept = sleep.join();
    if (slept ? !*slept : app.runtime().stop_requested()) {
        return;
    }
    auto ui = shell::state_of<DictationUi>(app);
    if (!ui) {
        return;
    }
    auto undone = ui->with([press_generation](Inner& inner) {
        if (inner.generation != press_generation || inner.phase != Phase::starting) {
            return false;
        }
        inner.phase = Phase::idle;
        inner.label.clear();
        return true;
    });
    if (!undone.value_or(false)) {
        return;
    }
    disarm(app);
    log_line(LogArea::dictation, "the page did not answer the shortcut");
    sync_overlay(app);
    show_main_window(app);
}

}  // namespace

void tell_page(shell::App& app, std::string_view kind) {
    auto window = app.window(main_window::label);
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

void on_hotkey(shell::App& app, bool pressed) {
    if (!pressed) {
        tell_page(app, "released");
        return;
    }
    auto ui = shell::state_of<DictationUi>(app);
    if (!ui) {
        tell_page(app, "pressed");
        return;
    }
    // Arming and the move to Starting are decided on two separate readings.
    if (auto phase = current_phase(*ui); phase && is_at_rest(*phase)) {
        arm(app);
    }
    tell_page(app, "pressed");
    auto press_generation = ui->with([](Inner& inner) -> std::optional<std::uint64_t> {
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
    sync_overlay(app);
    app.runtime().spawn(
        [&app, generation = **press_generation] { answer_watchdog(app, generation); });
}

void on_tray_toggle(shell::App& app) {
    auto ui = shell::state_of<DictationUi>(app);
    auto phase = ui ? current_phase(*ui) : std::nullopt;
    if (phase && is_at_rest(*phase)) {
        arm(app);
    }
    tell_page(app, "toggle");
}

}  // namespace velmora::dictation
