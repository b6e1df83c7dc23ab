/*
 * Reads shortcut text such as "Ctrl + Shift + KeyA" into a Shortcut and writes one back in a fixed
 * canonical form. Modifiers are matched by alias and keys against the W3C code table, both
 * ignoring ASCII case. The last "+"-separated part is the key and every earlier part a modifier.
 * The text written for a parsed Shortcut parses back to the same Shortcut.
 */
#include "shell/shortcut_text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "support/text.hpp"

namespace velmora::shell {
namespace {

// The physical keys of the W3C code values, without the legacy ones that
// duplicate a modifier or another key (Hyper, Super, Turbo, Abort, Resume,
// Suspend, Hiragana, Katakana) and without Unidentified.
constexpr auto keys = std::to_array<std::string_view>(
    {// Writing system keys.
     "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Digit0", "Digit1", "Digit2",
     "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "Equal", "IntlBackslash",
     "IntlRo", "IntlYen", "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
     "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU",
     "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ", "Minus", "Period", "Quote", "Semicolon", "Slash",
     // Functional keys.
     "AltLeft", "AltRight", "Backspace", "CapsLock", "ContextMenu", "ControlLeft", "ControlRight",
     "Enter", "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "Space", "Tab", "Convert",
     "KanaMode", "Lang1", "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert",
     // Control pad and arrows.
     "Delete", "End", "Help", "Home", "Insert", "PageDown", "PageUp", "ArrowDown", "ArrowLeft",
     "ArrowRight", "ArrowUp",
     // Numpad.
     "NumLock", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6",
     "Numpad7", "Numpad8", "Numpad9", "NumpadAdd", "NumpadBackspace", "NumpadClear",
     "NumpadClearEntry", "NumpadComma", "NumpadDecimal", "NumpadDivide", "NumpadEnter",
     "NumpadEqual", "NumpadHash", "NumpadMemoryAdd", "NumpadMemoryClear", "NumpadMemoryRecall",
     "NumpadMemoryStore", "NumpadMemorySubtract", "NumpadMultiply", "NumpadParenLeft",
     "NumpadParenRight", "NumpadStar", "NumpadSubtract",
     // Function section.
     "Escape", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13",
     "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24", "Fn", "FnLock",
     "PrintScreen", "ScrollLock", "Pause",
     // Media keys.
     "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh",
     "BrowserSearch", "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail",
     "MediaPlayPause", "MediaSelect", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Power",
     "Sleep", "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "WakeUp",
     // The editing keys of older keyboards.
     "Again", "Copy", "Cut", "Find", "Open", "Paste", "Props", "Select", "Undo"});

// Only spaces and tabs are trimmed; other whitespace stays in the token and makes it unknown.
constexpr std::string_view blanks = " \t";

// ASCII only, and independent of the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_blanks(std::string_view token) {
    auto first = token.find_first_not_of(blanks);
    // An all-blank token becomes empty, which the callers report as a missing modifier or key.
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = token.find_last_not_of(blanks);
    return token.substr(first, last - first + 1);
}

enum class Modifier { control, alt, shift, command };

std::optional<Modifier> modifier_named(std::string_view name) {
    struct Alias {
        std::string_view name;
        Modifier modifier;
    };
    // CommandOrControl and CmdOrCtrl always mean Control; Super and Meta share the command flag,
    // so "Super+Meta+KeyA" is refused as a repeat.
    static constexpr std::array<Alias, 11> aliases{{
        {"Control", Modifier::control},
        {"Ctrl", Modifier::control},
        {"CommandOrControl", Modifier::control},
        {"CmdOrCtrl", Modifier::control},
        {"Alt", Modifier::alt},
        {"Option", Modifier::alt},
        {"Shift", Modifier::shift},
        {"Command", Modifier::command},
        {"Cmd", Modifier::command},
        {"Super", Modifier::command},
        {"Meta", Modifier::command},
    }};
    for (const auto& alias : aliases) {
        if (same_ignoring_case(name, alias.name)) {
            return alias.modifier;
        }
    }
    return std::nullopt;
}

// Hands back the flag so parse_shortcut can test and set it in one place; the command case falls
// through to the final return, so every path returns.
bool& flag_of(Modifiers& modifiers, Modifier modifier) {
    switch (modifier) {
        case Modifier::control:
            return modifiers.control;
        case Modifier::alt:
            return modifiers.alt;
        case Modifier::shift:
            return modifiers.shift;
        case Modifier::command:
            break;
    }
    return modifiers.command;
}

// "F" and a number from 1 to 24, leading zeros allowed.
std::optional<std::string> function_key(std::string_view name) {
    // Needs at least one character after the "F"; "Fn" and "FnLock" fail the digit test below and
    // are found in the table instead.
    if (name.size() < 2 || lower(name.front()) != 'f') {
        return std::nullopt;
    }
    auto digits = name.substr(1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // With no nonzero digit the search gives npos, clamped to the size, so "F00" yields an empty
    // string and is refused.
    auto significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    // Capping at two digits before the sum keeps the number from overflowing; "F007" becomes "F7"
    // and "F25" is refused.
    if (significant.empty() || significant.size() > 2) {
        return std::nullopt;
    }
    int number = 0;
    for (char digit : significant) {
        number = number * 10 + (digit - '0');
    }
    if (number > 24) {
        return std::nullopt;
    }
    return "F" + std::string(significant);
}

std::optional<std::string> key_named(std::string_view name) {
    // Tried first so zero-padded forms like "f09" are normalised; the table's own F1 to F24
    // entries are then never reached.
    if (auto function = function_key(name)) {
        return function;
    }
    for (auto key : keys) {
        if (same_ignoring_case(name, key)) {
            // The table's spelling is returned, so "keya" comes back as "KeyA".
            return std::string(key);
        }
    }
    return std::nullopt;
}

}  // namespace

tl::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
    // An empty or all-blank text gets its own message instead of "no key".
    if (trim_blanks(text).empty()) {
        return tl::unexpected(std::string("empty shortcut"));
    }
    Shortcut shortcut;
    for (;;) {
        auto plus = text.find('+');
        auto token = trim_blanks(text.substr(0, plus));
        if (plus == std::string_view::npos) {
            // "Ctrl+" ends with an empty part and so has no key.
            if (token.empty()) {
                return tl::unexpected(std::string("the shortcut has no key"));
            }
            // A lone modifier such as "Shift" is reported as such rather than as an unknown key.
            if (modifier_named(token)) {
                return tl::unexpected("the shortcut has no key: " + debug_form(token) +
                                      " is a modifier");
            }
            auto key = key_named(token);
            if (!key) {
                return tl::unexpected("unknown key " + debug_form(token));
            }
            shortcut.key = *std::move(key);
            return shortcut;
        }
        if (token.empty()) {
            return tl::unexpected(std::string("empty modifier before a \"+\""));
        }
        auto modifier = modifier_named(token);
        if (!modifier) {
            return tl::unexpected("unknown modifier " + debug_form(token));
        }
        bool& flag = flag_of(shortcut.modifiers, *modifier);
        // Aliases count as the same modifier: "Ctrl+CmdOrCtrl+KeyA" is refused here.
        if (flag) {
            return tl::unexpected(debug_form(token) + " repeats a modifier given before it");
        }
        flag = true;
        // A "+" always separates, so no key can be written with one.
        text.remove_prefix(plus + 1);
    }
}

std::string shortcut_text(const Shortcut& shortcut) {
    std::string text;
    const auto& modifiers = shortcut.modifiers;
    // The order is fixed whatever the input order, and the command flag is written as Super, an
    // alias parse_shortcut reads back: control and shift with KeyA give "Control+Shift+KeyA".
    const std::array<std::pair<bool, std::string_view>, 4> names{{{modifiers.control, "Control+"},
                                                                  {modifiers.alt, "Alt+"},
                                                                  {modifiers.shift, "Shift+"},
                                                                  {modifiers.command, "Super+"}}};
    for (auto [on, name] : names) {
        if (on) {
            text += name;
        }
    }
    return text + shortcut.key;
}

std::span<const std::string_view> shortcut_keys() {
    // A view over the static table, valid for the program's lifetime, in table order.
    return keys;
}

}  // namespace velmora::shell
