// The dictation shortcut the page chooses, and the rules it must pass.
#include <algorithm>
#include <array>

#include "core/dictation/dictation.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace velmora::dictation {
namespace {

// Refused with any modifiers. These are compared with the key as the service parsed it, not as it
// was written.
constexpr std::array<std::string_view, 9> refused_keys{"Backspace", "CapsLock",    "ContextMenu",
                                                       "Enter",     "Space",       "Tab",
                                                       "Delete",    "NumpadEnter", "Escape"};
// Accepted as the final token, besides KeyA to KeyZ, Digit0 to Digit9 and F1 to F24.
constexpr std::array<std::string_view, 11> punctuation_keys{
    "Minus",     "Equal",     "Quote",     "Comma",       "Slash",       "Period",
    "Backquote", "Backslash", "Semicolon", "BracketLeft", "BracketRight"};
// Refused only with Control or Command and without Alt, so Control+Alt+KeyC still passes.
constexpr std::array<std::string_view, 6> editing_keys{"KeyA", "KeyC", "KeyV",
                                                       "KeyX", "KeyY", "KeyZ"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// F1 to F24, leading zeros allowed, the number read as an unsigned 8-bit value.
bool is_function_key(std::string_view token) {
    // "F07" is accepted as 7, while "F0", "F25" and "F" are refused. The 255 cap stops the loop
    // before a long run of digits can overflow `value`.
    if (token.size() < 2 || token[0] != 'F') {
        return false;
    }
    unsigned value = 0;
    for (char c : token.substr(1)) {
        if (!is_ascii_digit(c)) {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) {
            return false;
        }
    }
    return value >= 1 && value <= 24;
}

// The last token must be written exactly as a usable key, whatever the parser allows.
bool is_accepted_key_token(std::string_view token) {
    // "KeyQ" and "Digit5" pass; "Keyq", "KeyQQ" and "Digit10" do not.
    if (token.size() == 4 && token.starts_with("Key") && token[3] >= 'A' && token[3] <= 'Z') {
        return true;
    }
    if (token.size() == 6 && token.starts_with("Digit") && is_ascii_digit(token[5])) {
        return true;
    }
    return is_function_key(token) || listed(punctuation_keys, token);
}

std::string_view last_token(std::string_view text) {
    // "Control+Shift+KeyD" gives "KeyD". Text with no '+' is its own token.
    auto plus = text.rfind('+');
    return plus == std::string_view::npos ? text : text.substr(plus + 1);
}

constexpr std::string_view unusable_state =
    "the dictation state is unusable after an earlier failure";

// Releases `previous` and registers `next`. A refused `next` puts `previous`
// back; should that fail too, the state stops naming a shortcut nobody holds.
shell::Result swap_registration(shell::Shortcuts& shortcuts, DictationUi& ui,
                                const std::optional<std::string>& previous,
                                const std::optional<std::string>& next) {
    // The old shortcut is released before the new one is registered. A failed release returns at
    // once, leaving `previous` registered and `next` untried.
    if (previous) {
        auto released = shortcuts.unregister_shortcut(*previous);
        if (!released) {
            return tl::unexpected("could not release the previous shortcut: " + released.error());
        }
        if (!next) {
            log_line(LogArea::dictation, "shortcut released");
        }
    }
    if (next) {
        auto registered = shortcuts.register_shortcut(*next);
        if (!registered) {
            if (previous) {
                // Re-registers the old shortcut so a refused change keeps the one the user had.
                if (auto restored = shortcuts.register_shortcut(*previous); !restored) {
                    log_line(LogArea::dictation,
                             "shortcut " + *previous + " lost: " + restored.error());
                    // The state no longer names a shortcut that is not registered. The true result
                    // only gives `with` a value to return.
                    ui.with([](Inner& inner) {
                        inner.shortcut.reset();
                        return true;
                    });
                }
            }
            return tl::unexpected("could not register the shortcut: " + registered.error());
        }
        log_line(LogArea::dictation, "shortcut " + *next);
    }
    return {};
}

}  // namespace

bool acceptable_shortcut(const shell::Shortcuts& shortcuts, std::string_view text) {
    auto parsed = shortcuts.parse(text);
    if (!parsed) {
        return false;
    }
    const auto& modifiers = parsed->modifiers;
    // Checked on the parsed key first, so a refused key fails even if its spelling would pass the
    // token rule.
    if (listed(refused_keys, parsed->key)) {
        return false;
    }
    // Shift alone is not enough. Control, Alt or Command must be part of the shortcut.
    if (!modifiers.control && !modifiers.alt && !modifiers.command) {
        return false;
    }
    // Checked on the raw text, so only the exact spellings above pass, whatever else the parser
    // would accept.
    if (!is_accepted_key_token(last_token(text))) {
        return false;
    }
    // Control+KeyV and Command+KeyZ are refused, while Alt+KeyV and Control+Alt+KeyZ pass.
    bool editing = listed(editing_keys, parsed->key) && (modifiers.control || modifiers.command) &&
                   !modifiers.alt;
    return !editing;
}

std::string refusal_for_shortcut(std::string_view text) {
    return "shortcut " + debug_form(text) + " cannot be registered system-wide";
}

tl::expected<void, std::string> configure_dictation(Context& context,
                                                    const std::optional<std::string>& shortcut,
                                                    const Labels& labels) {
    // Refused before any registration is touched.
    if (shortcut && !acceptable_shortcut(context.shortcuts, *shortcut)) {
        return tl::unexpected(refusal_for_shortcut(*shortcut));
    }
    // Without the previous text its registration could not be released, and
    // the new one would end up beside it.
    auto read = context.ui.with([](Inner& inner) { return inner.shortcut; });
    // A poisoned state lock refuses the change without touching any registration.
    if (!read) {
        return tl::unexpected(std::string(unusable_state));
    }
    auto previous = *std::move(read);
    // Two equal texts skip the swap. Two empty ones count as changed, but swap_registration then
    // does nothing.
    bool unchanged = previous && shortcut && *previous == *shortcut;
    if (!unchanged) {
        if (auto swapped = swap_registration(context.shortcuts, context.ui, previous, shortcut);
            !swapped) {
            return swapped;
        }
    }
    // Shortcut and labels are stored together only after the registration succeeded.
    auto stored = context.ui.with([&](Inner& inner) {
        inner.shortcut = shortcut;
        inner.labels = labels;
        return true;
    });
    if (!stored) {
        // The registration is rolled back so the service does not hold a shortcut the state never
        // recorded.
        if (!unchanged) {
            (void)swap_registration(context.shortcuts, context.ui, shortcut, previous);
        }
        return tl::unexpected(std::string(unusable_state));
    }
    // Retitles the tray item, which may now show the new labels.
    context.ui.refresh_tray_item();
    return {};
}

}  // namespace velmora::dictation
