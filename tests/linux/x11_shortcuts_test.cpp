/*
 * Tests the table that gives each key name of the shortcut notation its Linux kernel input-event
 * code, which becomes an X key code by adding 8. One test walks every key from
 * shell::shortcut_keys() and requires, for all but the listed exceptions, a code that fits X's
 * range and belongs to no other key. Another pins a sample of names to fixed kernel numbers, and
 * the last checks that only the exact spelling is found.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "linux/x11.shortcuts.hpp"
#include "shell/shortcut_text.hpp"

namespace velmora {
namespace {

using linux_shell::evdev_code;

// Keys of the notation that no X server can deliver: their kernel codes, if
// any, lie beyond X's 255 key codes.
const std::set<std::string_view> keys_without_x_code = {
    "Fn",
    "FnLock",
    "NumpadBackspace",
    "NumpadClear",
    "NumpadClearEntry",
    "NumpadHash",
    "NumpadMemoryAdd",
    "NumpadMemoryClear",
    "NumpadMemoryRecall",
    "NumpadMemoryStore",
    "NumpadMemorySubtract",
    "NumpadStar",
};

// A listed exception must yield no code at all, and every other key must yield one; the map then
// catches two names sharing a code, which X could not tell apart.
TEST(X11ShortcutKeys, EveryOtherKeyHasItsOwnXKeyCode) {
    std::map<unsigned, std::string_view> owners;
    for (auto key : shell::shortcut_keys()) {
        auto code = evdev_code(key);
        if (keys_without_x_code.contains(key)) {
            EXPECT_FALSE(code) << key;
            continue;
        }
        ASSERT_TRUE(code) << key;
        // X key codes are the kernel's plus 8 and stop at 255.
        EXPECT_LE(*code + 8, 255U) << key;
        // emplace refuses a code already present, and owner then points at the earlier key, so the
        // failure names both keys.
        auto [owner, added] = owners.emplace(*code, key);
        EXPECT_TRUE(added) << key << " and " << owner->second << " share the code " << *code;
    }
}

TEST(X11ShortcutKeys, CodesOfTheKernelsInputEvents) {
    // Numbers of linux/input-event-codes.h, written out to catch a wrong name in the table.
    const std::map<std::string_view, unsigned> cases = {
        {"Escape", 1},
        {"Digit1", 2},
        {"Digit0", 11},
        {"KeyQ", 16},
        {"KeyA", 30},
        {"KeyD", 32},
        {"Backquote", 41},
        {"KeyZ", 44},
        {"Slash", 53},
        {"NumpadMultiply", 55},
        {"Space", 57},
        {"F1", 59},
        {"F10", 68},
        {"NumLock", 69},
        {"Numpad7", 71},
        {"Numpad0", 82},
        {"IntlBackslash", 86},
        {"F11", 87},
        {"F12", 88},
        {"IntlRo", 89},
        {"NumpadEnter", 96},
        {"ControlRight", 97},
        {"PrintScreen", 99},
        {"AltRight", 100},
        {"ArrowUp", 103},
        {"ArrowDown", 108},
        {"Delete", 111},
        {"AudioVolumeMute", 113},
        {"Power", 116},
        {"NumpadEqual", 117},
        {"Pause", 119},
        {"NumpadComma", 121},
        {"Lang1", 122},
        {"IntlYen", 124},
        {"MetaLeft", 125},
        {"ContextMenu", 127},
        {"BrowserStop", 128},
        {"Select", 132},
        {"Help", 138},
        {"LaunchApp2", 140},
        {"Sleep", 142},
        {"LaunchApp1", 144},
        {"LaunchMail", 155},
        {"BrowserBack", 158},
        {"Eject", 161},
        {"MediaPlayPause", 164},
        {"MediaSelect", 171},
        {"BrowserHome", 172},
        {"NumpadParenLeft", 179},
        {"F13", 183},
        {"F24", 194},
        {"BrowserSearch", 217},
    };
    // evdev_code returns an optional, so a name missing from the table fails here as surely as a
    // wrong number does.
    for (const auto& [key, code] : cases) {
        EXPECT_EQ(evdev_code(key), code) << key;
    }
}

TEST(X11ShortcutKeys, OnlyTheStandardSpellingIsLookedUp) {
    // The lookup is exact and case-sensitive: lower case, upper case, the empty string, an inner
    // space, "Unidentified" and the sideless "Control" all give no code.
    for (std::string_view key : {"keyd", "KEYD", "", "Key D", "Unidentified", "Control"}) {
        EXPECT_FALSE(evdev_code(key)) << key;
    }
}

}  // namespace
}  // namespace velmora
