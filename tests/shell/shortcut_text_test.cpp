/*
 * Tests parse_shortcut, which reads text such as "Control+Shift+KeyD" into a Shortcut of modifier
 * flags and a key, and shortcut_text, which writes a Shortcut back in a fixed standard spelling.
 * parse_shortcut returns an expected-like value: on success it holds the Shortcut, and on failure
 * error() gives the exact message the tests compare. The tests cover every modifier alias,
 * modifiers in any order, every key from shortcut_keys() in any letter case, blanks around tokens,
 * each kind of refusal, and the round trip from a Shortcut to its text and back. The to_case and
 * control helpers supply spellings and the common Control-only modifier set.
 */
#include "shell/shortcut_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace {

using shell::Modifiers;
using shell::parse_shortcut;
using shell::Shortcut;
using shell::shortcut_text;

// Changes only the ASCII letters a–z and A–Z, so each name can be tried all-lower and all-upper
// while any other byte stays as it is; for example "CmdOrCtrl" gives "cmdorctrl" or "CMDORCTRL".
std::string to_case(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The modifier set with only Control, which most expected results below use.
Modifiers control() {
    return {.control = true};
}

// Each alias must map to its modifier flag however its letters are cased; "CommandOrControl" and
// "CmdOrCtrl" set control, not command.
TEST(ShortcutText, EveryModifierNameInAnyCase) {
    struct Case {
        std::string_view name;
        Modifiers modifiers;
    };
    const Case cases[] = {
        {"Control", {.control = true}},
        {"Ctrl", {.control = true}},
        {"CommandOrControl", {.control = true}},
        {"CmdOrCtrl", {.control = true}},
        {"Alt", {.alt = true}},
        {"Option", {.alt = true}},
        {"Shift", {.shift = true}},
        {"Command", {.command = true}},
        {"Cmd", {.command = true}},
        {"Super", {.command = true}},
        {"Meta", {.command = true}},
    };
    for (const auto& c : cases) {
        // Each name is tried three ways: as listed, all lower case and all upper case.
        for (const auto& spelling :
             {std::string(c.name), to_case(c.name, false), to_case(c.name, true)}) {
            auto parsed = parse_shortcut(spelling + "+KeyD");
            // ASSERT ends the test at the first failure, so *parsed is never read from a refused
            // result; the refusal message is printed with the spelling.
            ASSERT_TRUE(parsed) << spelling << ": " << parsed.error();
            EXPECT_EQ(*parsed, (Shortcut{c.modifiers, "KeyD"})) << spelling;
        }
    }
}

// The last token is always the key and every token before it a modifier, in any order; a key alone
// with no modifier is also accepted.
TEST(ShortcutText, ModifiersCombineInAnyOrder) {
    struct Case {
        std::string_view text;
        Shortcut shortcut;
    };
    const Case cases[] = {
        {"CommandOrControl+Shift+KeyD", {{.control = true, .shift = true}, "KeyD"}},
        {"Shift+CmdOrCtrl+KeyD", {{.control = true, .shift = true}, "KeyD"}},
        {"Control+Alt+Digit5", {{.control = true, .alt = true}, "Digit5"}},
        {"Super+Option+Shift+Ctrl+Space",
         {{.control = true, .alt = true, .shift = true, .command = true}, "Space"}},
        {"Command+Shift+Period", {{.shift = true, .command = true}, "Period"}},
        {"KeyD", {{}, "KeyD"}},
        {"F13", {{}, "F13"}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.shortcut) << c.text;
    }
}

// Every key that shortcut_keys() lists, in any case, must come back in the list's own spelling, so
// the parser normalises case and does not keep the user's.
TEST(ShortcutText, EveryKeyInAnyCaseGivesItsStandardSpelling) {
    for (auto key : shell::shortcut_keys()) {
        for (const auto& spelling : {std::string(key), to_case(key, false), to_case(key, true)}) {
            auto parsed = parse_shortcut("Control+" + spelling);
            ASSERT_TRUE(parsed) << spelling << ": " << parsed.error();
            EXPECT_EQ(*parsed, (Shortcut{control(), std::string(key)})) << spelling;
        }
    }
    struct Case {
        std::string_view token;
        std::string_view key;
    };
    // F-keys accept leading zeros: "F0000000001" reads as F1. The refusals below show that the
    // number must still fall in 1 to 24.
    const Case cases[] = {
        {"keyd", "KeyD"},
        {"space", "Space"},
        {"NUMPADENTER", "NumpadEnter"},
        {"arrowup", "ArrowUp"},
        {"bracketleft", "BracketLeft"},
        {"F07", "F7"},
        {"f024", "F24"},
        {"F0000000001", "F1"},
        {"F10", "F10"},
        {"F20", "F20"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_shortcut("Alt+" + std::string(c.token));
        ASSERT_TRUE(parsed) << c.token << ": " << parsed.error();
        EXPECT_EQ(parsed->key, c.key) << c.token;
    }
}

// Putting the list into a set catches a name listed twice, because the set would then be smaller
// than the list.
TEST(ShortcutText, TheKeysOfTheProgramsOwnRulesAreKnown) {
    std::set<std::string_view> known(shell::shortcut_keys().begin(), shell::shortcut_keys().end());
    EXPECT_EQ(known.size(), shell::shortcut_keys().size()) << "a key is listed twice";
    std::vector<std::string> wanted = {
        "Minus",       "Equal",       "Quote",     "Comma",       "Slash",        "Period",
        "Backquote",   "Backslash",   "Semicolon", "BracketLeft", "BracketRight", "Backspace",
        "CapsLock",    "ContextMenu", "Enter",     "Space",       "Tab",          "Delete",
        "NumpadEnter", "Escape",      "ArrowUp",   "ArrowDown",   "ArrowLeft",    "ArrowRight",
        "Home",        "End",         "PageUp",    "PageDown",    "Insert",       "Numpad0",
        "Numpad9"};
    // Adds KeyA to KeyZ, Digit0 to Digit9 and F1 to F24 to the keys that must be known.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        wanted.push_back(std::string("Key") + letter);
    }
    for (char digit = '0'; digit <= '9'; ++digit) {
        wanted.push_back(std::string("Digit") + digit);
    }
    for (int number = 1; number <= 24; ++number) {
        wanted.push_back("F" + std::to_string(number));
    }
    for (const auto& key : wanted) {
        EXPECT_TRUE(known.contains(key)) << key;
    }
}

// Spaces and tabs around each token are dropped before matching; a blank inside a token is not, as
// "Key D" in the refusals shows.
TEST(ShortcutText, BlanksAroundTokensAreIgnored) {
    for (std::string_view text :
         {" Control + KeyD ", "Control+ KeyD", "\tControl\t+\tKeyD\t", "Control  +KeyD"}) {
        auto parsed = parse_shortcut(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, (Shortcut{control(), "KeyD"})) << text;
    }
}

// Each malformed text must be refused with this exact message, which quotes the offending token as
// the user wrote it. Blank-only text counts as empty. An empty last token means there is no key. A
// modifier in the last place names that modifier. Any token before the last that is not a modifier
// is an "unknown modifier", even a key name as in "KeyD+Control". "F+1" splits at the "+", so "F"
// is read as a modifier. Aliases of one modifier repeat it, so "CmdOrCtrl+ctrl" is refused.
TEST(ShortcutText, RefusalsSayWhatIsWrong) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {"", "empty shortcut"},
        {" \t ", "empty shortcut"},
        {"Control+", "the shortcut has no key"},
        {"Control+Shift+ ", "the shortcut has no key"},
        {"Control+Shift", "the shortcut has no key: \"Shift\" is a modifier"},
        {"cmdorctrl", "the shortcut has no key: \"cmdorctrl\" is a modifier"},
        {"+KeyD", "empty modifier before a \"+\""},
        {"Control++KeyD", "empty modifier before a \"+\""},
        {"Control+ +KeyD", "empty modifier before a \"+\""},
        {"Hyper+KeyD", "unknown modifier \"Hyper\""},
        {"KeyD+Control", "unknown modifier \"KeyD\""},
        {"Control+Foo", "unknown key \"Foo\""},
        {"Control+Key D", "unknown key \"Key D\""},
        {"Control+KeyDD", "unknown key \"KeyDD\""},
        {"Control+D", "unknown key \"D\""},
        {"Control+Digit10", "unknown key \"Digit10\""},
        {"Control+F", "unknown key \"F\""},
        {"Control+F0", "unknown key \"F0\""},
        {"Control+F25", "unknown key \"F25\""},
        {"Control+F100", "unknown key \"F100\""},
        {"Control+F256", "unknown key \"F256\""},
        {"Control+F-1", "unknown key \"F-1\""},
        {"Control+F+1", "unknown modifier \"F\""},
        {"Control+Unidentified", "unknown key \"Unidentified\""},
        {"Control+Hyper", "unknown key \"Hyper\""},
        {"Control+Plus", "unknown key \"Plus\""},
        {"Control+K\xC3\xA9yD", "unknown key \"K\xC3\xA9yD\""},
        {"Control+Control+KeyD", "\"Control\" repeats a modifier given before it"},
        {"CmdOrCtrl+ctrl+KeyD", "\"ctrl\" repeats a modifier given before it"},
        {"Cmd+Super+KeyD", "\"Super\" repeats a modifier given before it"},
        {"Alt+Shift+Option+KeyD", "\"Option\" repeats a modifier given before it"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_shortcut(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

// The standard spelling puts modifiers in the order Control, Alt, Shift, Super, uses "Super" for
// every command alias and writes the key in its listed form.
TEST(ShortcutText, TheStandardSpellingReadsBackAsTheSameShortcut) {
    struct Case {
        std::string_view text;
        std::string_view standard;
    };
    const Case cases[] = {
        {"CommandOrControl+Shift+KeyD", "Control+Shift+KeyD"},
        {"meta+option+shift+ctrl+f07", "Control+Alt+Shift+Super+F7"},
        {"Cmd+Space", "Super+Space"},
        {"keyd", "KeyD"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(shortcut_text(*parsed), c.standard);
    }
    for (auto key : shell::shortcut_keys()) {
        // The four mask bits pick control (1), alt (2), shift (4) and command (8); for example
        // mask 5 is Control+Shift. This covers all 16 modifier sets for every key.
        for (int mask = 0; mask < 16; ++mask) {
            Shortcut shortcut{{.control = (mask & 1) != 0,
                               .alt = (mask & 2) != 0,
                               .shift = (mask & 4) != 0,
                               .command = (mask & 8) != 0},
                              std::string(key)};
            // Parsing the standard text must give back the same Shortcut, so shortcut_text never
            // writes anything that parse_shortcut refuses.
            auto again = parse_shortcut(shortcut_text(shortcut));
            ASSERT_TRUE(again) << shortcut_text(shortcut);
            EXPECT_EQ(*again, shortcut) << shortcut_text(shortcut);
        }
    }
}

}  // namespace
}  // namespace velmora
