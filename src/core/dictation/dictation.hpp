#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/paste/paste_gate.hpp"
#include "shell/app.hpp"
#include "shell/shortcuts.hpp"
#include "shell/tray.hpp"
#include "support/guarded.hpp"

namespace velmora::dictation {

// The user-visible texts the page supplies.
struct Labels {
    std::string starting = "Starting\u2026";
    std::string listening = "Listening";
    std::string tray_start = "Start dictation";
    std::string tray_stop = "Stop dictation";
};

// Reads Labels from an object with the four keys or an array of four strings.
tl::expected<Labels, std::string> read_labels(const shell::Json& value);

enum class Phase : std::uint8_t {
    idle,
    starting,
    recording,
    transcribing,
    inserted,
    parked,
    error
};

// The phase a page names ("idle" ... "error"), matched exactly.
std::optional<Phase> phase_from_wire(std::string_view wire);
// "Idle" ... "Error", as the log writes it.
std::string_view display_name(Phase phase);
// Idle, inserted, parked or error: no dictation under way. A press here arms the
// paste gate; a report of one of these disarms it.
bool is_at_rest(Phase phase);

struct Inner {
    std::string label;
    Labels labels;
    std::optional<std::string> shortcut;
    // Raised by every accepted report and every page-load reset; a pending answer
    // watchdog acts only while it is unchanged.
    std::uint64_t generation = 0;
    Phase phase = Phase::idle;
};

// The dictation controller's state and the tray item it retitles, behind two
// locks that are never held together.
class DictationUi {
  public:
    // Runs f on the locked state; none, without running f, when the lock is poisoned.
    template <class F>
    auto with(F&& f) -> std::optional<std::invoke_result_t<F, Inner&>> {
        auto result = inner_.with(std::forward<F>(f));
        if (!result) {
            return std::nullopt;
        }
        return *std::move(result);
    }

    void set_shortcut(std::optional<std::string> shortcut);
    void set_tray_item(std::shared_ptr<shell::MenuItem> item);
    // Shows tray_stop while recording, else tray_start. Main thread only.
    void refresh_tray_item();

  private:
    Guarded<Inner> inner_;
    Guarded<std::shared_ptr<shell::MenuItem>> tray_item_;
};

// What the dictation controller uses.
struct Context {
    shell::Windows& windows;
    shell::Screen& screen;
    Runtime& runtime;
    const Clock& clock;
    DictationUi& ui;
    PasteGate& gate;
    shell::Shortcuts& shortcuts;
};

// The one way to bring the main window forward; callable from any thread.
void show_main_window(shell::Windows& windows);

// A key-down (true) or key-up (false) of the dictation shortcut; main thread,
// inside the shortcut service's callback.
void on_shortcut(Context& context, bool pressed);
// The tray's dictate item.
void on_tray_toggle(Context& context);
// Dispatches vl-desktop-dictation with `kind` in the main page.
void tell_page(shell::Windows& windows, std::string_view kind);

// report_dictation_phase: null, or "unknown dictation phase" /
// "dictation label is too long".
tl::expected<void, std::string> report_dictation_phase(Context& context, std::string_view phase,
                                                       std::string_view label);

// Moves to `phase` showing `label` under a new generation, then retitles the
// tray item and syncs the overlay. `still`, run under the lock, may refuse a
// state that moved on; whether the move happened.
bool move_to_phase(Context& context, Phase phase, std::string label,
                   const std::function<bool(const Inner&)>& still = {});

// Shows, places or hides the overlay to match the phase and the main window's focus.
void sync_overlay(Context& context);

// Where the overlay goes: bottom centre of the monitor's work area, 24 points up.
shell::PhysicalPosition overlay_position(const shell::Monitor& monitor,
                                         shell::PhysicalSize overlay_size);

// configure_dictation: null, or the refusal or the shortcut service's error.
tl::expected<void, std::string> configure_dictation(Context& context,
                                                    const std::optional<std::string>& shortcut,
                                                    const Labels& labels);

// Whether a shortcut text passes the program's own rules: parsed by the service,
// a usable key written exactly, a real modifier, not an editing command.
bool acceptable_shortcut(const shell::Shortcuts& shortcuts, std::string_view text);
// The text of a refused shortcut: quoted, with quotes, backslashes and control
// characters escaped.
std::string refusal_for_shortcut(std::string_view text);

}  // namespace velmora::dictation
