/*
 * Holds the dictation phase names and the dictation UI state. It reads labels, maps phase wire
 * names to Phase values and display names, and tells which phases are at rest. DictationUi keeps
 * its phase, labels and shortcut in one guarded Inner and the tray item in a separately guarded
 * pointer. refresh_tray_item takes the text under the first guard and sets it under the second
 * only after the first `with` call has returned.
 */
#include "core/dictation/dictation.hpp"

#include <array>

#include "core/common/arguments.hpp"
#include "core/common/labels.hpp"

namespace velmora::dictation {
namespace {

struct PhaseName {
    Phase phase;
    std::string_view wire;
    std::string_view display;
};

// display_name indexes this array by the Phase value, so the entry at index i must hold the phase
// whose value is i.
constexpr std::array<PhaseName, 7> phase_names{{
    {Phase::idle, "idle", "Idle"},
    {Phase::starting, "starting", "Starting"},
    {Phase::recording, "recording", "Recording"},
    {Phase::transcribing, "transcribing", "Transcribing"},
    {Phase::inserted, "inserted", "Inserted"},
    {Phase::parked, "parked", "Parked"},
    {Phase::error, "error", "Error"},
}};

}  // namespace

// Takes an object with the four keys or an array of exactly four strings in field order; the first
// failure is returned and partial labels are dropped.
tl::expected<Labels, std::string> read_labels(const shell::Json& value) {
    Labels labels;
    std::array<std::pair<const char*, std::string*>, 4> fields{{{"starting", &labels.starting},
                                                                {"listening", &labels.listening},
                                                                {"tray_start", &labels.tray_start},
                                                                {"tray_stop", &labels.tray_stop}}};
    if (value.is_object()) {
        for (auto& [key, field] : fields) {
            auto found = value.find(key);
            if (found == value.end()) {
                return tl::unexpected("missing field `" + std::string(key) + "`");
            }
            if (!found->is_string()) {
                return tl::unexpected(arguments::type_error(*found, "a string"));
            }
            *field = found->get<std::string>();
        }
        return labels;
    }
    if (value.is_array()) {
        auto count = std::to_string(value.size());
        if (value.size() < fields.size()) {
            return tl::unexpected("invalid length " + count +
                                  ", expected struct Labels with 4 elements");
        }
        if (value.size() > fields.size()) {
            return tl::unexpected("invalid length " + count + ", expected fewer elements in array");
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!value[i].is_string()) {
                return tl::unexpected(arguments::type_error(value[i], "a string"));
            }
            *fields[i].second = value[i].get<std::string>();
        }
        return labels;
    }
    return tl::unexpected(arguments::type_error(value, "struct Labels"));
}

// An exact, case-sensitive linear match; an unknown wire name gives nullopt.
std::optional<Phase> phase_from_wire(std::string_view wire) {
    for (const auto& name : phase_names) {
        if (name.wire == wire) {
            return name.phase;
        }
    }
    return std::nullopt;
}

std::string_view display_name(Phase phase) {
    // For example Phase::recording gives "Recording".
    return phase_names[static_cast<std::size_t>(phase)].display;
}

// Starting, recording and transcribing are the phases not at rest.
bool is_at_rest(Phase phase) {
    return phase == Phase::idle || phase == Phase::inserted || phase == Phase::parked ||
           phase == Phase::error;
}

void DictationUi::set_shortcut(std::optional<std::string> shortcut) {
    // Passing nullopt clears the stored shortcut.
    inner_.with([&](Inner& inner) { inner.shortcut = std::move(shortcut); });
}

void DictationUi::set_tray_item(std::shared_ptr<shell::MenuItem> item) {
    tray_item_.with([&](std::shared_ptr<shell::MenuItem>& held) { held = std::move(item); });
}

void DictationUi::refresh_tray_item() {
    // Only the recording phase shows the stop label; every other phase shows the start label.
    auto text = inner_.with([](Inner& inner) {
        return inner.phase == Phase::recording ? inner.labels.tray_stop : inner.labels.tray_start;
    });
    // When `with` yields no text, the tray item is left unchanged.
    if (!text) {
        return;
    }
    auto item = tray_item_.lock();
    // The text is set only when the lock succeeds and an item has been stored; the result of
    // set_text is ignored.
    if (item && **item) {
        (void)(**item)->set_text(*std::move(text));
    }
}

void show_main_window(shell::Windows& windows) {
    // Same steps as the App overload, reached through Windows instead.
    auto window = windows.window(main_window::label);
    if (!window) {
        return;
    }
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

}  // namespace velmora::dictation
