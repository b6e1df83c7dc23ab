// A shortcut text, and after a NUL byte the JSON of the labels, as configure_dictation
// gets them from the page; the first byte sets the scene (bits below). Checked: the
// parser ignores letter case and blanks and reads its own spelling back; a text is
// accepted exactly when it meets every written rule; a refused or failed configuration
// leaves the registration, the stored shortcut, the labels and the tray as they were; a
// successful one stores what it was given and holds when repeated; Labels are read
// from an object with the four keys or an array of four strings, and nothing else.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictation/dictation.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_shortcuts.hpp"
#include "fakes/fake_tray.hpp"
#include "property.hpp"
#include "shell/shortcut_text.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace {

using velmora::fuzz::require;
using velmora::shell::Json;
using velmora::shell::parse_shortcut;

// Bits of the first byte. For example, 0x05 means a previous shortcut is registered and the
// service refuses the new one.
enum Scene : std::uint8_t {
    has_previous = 1,       // "Control+Alt+KeyD" is registered and stored
    previous_is_new = 2,    // ...or the new text itself, when that is acceptable
    new_refused = 4,        // the service cannot register the new text
    release_fails = 8,      // nor release any
    no_shortcut = 16,       // the page sends no shortcut
    previous_refused = 32,  // nor register the previous text again once released
};

constexpr std::string_view other_shortcut = "Control+Alt+KeyD";

// ASCII letters only. Other bytes, including UTF-8 sequences, pass through unchanged.
std::string in_case(std::string_view text, bool upper) {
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

// Both refused, whatever their messages, or both accepted with equal results.
bool same_reading(std::string_view a, std::string_view b) {
    const auto first = parse_shortcut(a);
    const auto second = parse_shortcut(b);
    return first.has_value() == second.has_value() && (!first || *first == *second);
}

void check_parser(std::string_view text) {
    require(same_reading(text, in_case(text, true)) && same_reading(text, in_case(text, false)),
            "names are read in any letter case");
    // Space and tab on both sides.
    require(same_reading(text, " \t" + std::string(text) + "\t "),
            "blanks around the text are ignored");
    const auto parsed = parse_shortcut(text);
    if (!parsed) {
        require(!parsed.error().empty(), "a refused shortcut says why");
        return;
    }
    const auto keys = velmora::shell::shortcut_keys();
    require(std::find(keys.begin(), keys.end(), parsed->key) != keys.end(),
            "the key is a listed key in its standard spelling");
    // The standard spelling from shortcut_text must parse to the same shortcut, tying printer and
    // parser together.
    const auto standard = velmora::shell::shortcut_text(*parsed);
    const auto again = parse_shortcut(standard);
    require(again && *again == *parsed, "the standard spelling reads back as the same shortcut");
}

// The key tokens a shortcut may end in, written exactly so.
std::optional<std::string> accepted_key_token(std::string_view token) {
    // The transparent comparator lets contains take a string_view without building a string.
    static const std::set<std::string, std::less<>> named = [] {
        std::set<std::string, std::less<>> tokens{
            "Minus",     "Equal",     "Quote",     "Comma",       "Slash",       "Period",
            "Backquote", "Backslash", "Semicolon", "BracketLeft", "BracketRight"};
        for (char c = 'A'; c <= 'Z'; ++c) {
            tokens.insert(std::string("Key") + c);
        }
        for (char c = '0'; c <= '9'; ++c) {
            tokens.insert(std::string("Digit") + c);
        }
        return tokens;
    }();
    if (named.contains(token)) {
        return std::string(token);
    }
    if (token.size() < 2 || token[0] != 'F' ||
        token.find_first_not_of("0123456789", 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto digits = token.substr(std::min(token.find_first_not_of('0', 1), token.size()));
    if (digits.empty() || digits.size() > 2 || std::stoi(std::string(digits)) > 24) {
        return std::nullopt;
    }
    return "F" + std::string(digits);
}

// Restates the rules apart from the service. The parser must accept, and the key must not be in
// the refused list. At least one of control, alt or command must be held, so "Shift+KeyD" fails.
// The last token must be an exact key token, so "Control+keyd" fails even if the parser reads it.
// It must not be an editing combination: "Control+KeyC" fails, "Control+Alt+KeyC" passes.
bool meets_the_rules(std::string_view text) {
    const auto parsed = parse_shortcut(text);
    if (!parsed) {
        return false;
    }
    static constexpr std::array<std::string_view, 9> refused{
        "Backspace", "CapsLock", "ContextMenu", "Enter", "Space",
        "Tab",       "Delete",   "NumpadEnter", "Escape"};
    static constexpr std::array<std::string_view, 6> editing{"KeyA", "KeyC", "KeyV",
                                                             "KeyX", "KeyY", "KeyZ"};
    const auto& m = parsed->modifiers;
    // The key token is what follows the last '+', or the whole text when there is none.
    const auto plus = text.rfind('+');
    const auto token = plus == std::string_view::npos ? text : text.substr(plus + 1);
    const auto key = accepted_key_token(token);
    const bool for_editing =
        std::find(editing.begin(), editing.end(), parsed->key) != editing.end() &&
        (m.control || m.command) && !m.alt;
    if (key) {
        require(*key == parsed->key, "an accepted last token is the key the parser read");
    }
    return std::find(refused.begin(), refused.end(), parsed->key) == refused.end() &&
           (m.control || m.alt || m.command) && key && !for_editing;
}

// Every text, acceptable or not, gets a refusal. The quoted part between the fixed words may hold
// no raw control byte, DEL or bare quote, and each backslash must start one of the listed escapes.
// ++i steps over the escaped character, so "\\\\" counts once.
void check_refusal_text(std::string_view text) {
    const auto refusal = velmora::dictation::refusal_for_shortcut(text);
    constexpr std::string_view head = "shortcut \"";
    constexpr std::string_view tail = "\" cannot be registered system-wide";
    require(refusal.starts_with(head) && refusal.ends_with(tail) &&
                refusal.size() >= head.size() + tail.size(),
            "the refusal's fixed words");
    require(velmora::count_scalar_values(refusal).has_value(), "the refusal is UTF-8");
    const auto quoted =
        std::string_view(refusal).substr(head.size(), refusal.size() - head.size() - tail.size());
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const auto c = static_cast<unsigned char>(quoted[i]);
        require(c >= 0x20 && c != 0x7f && c != '"',
                "the quoted text shows no raw control "
                "character or quote");
        if (c == '\\') {
            require(i + 1 < quoted.size() &&
                        std::string_view("\"\\trn0u").find(quoted[i + 1]) != std::string_view::npos,
                    "a backslash in the quoted text starts an escape");
            ++i;
        }
    }
}

std::array<std::string, 4> fields_of(const velmora::dictation::Labels& labels) {
    return {labels.starting, labels.listening, labels.tray_start, labels.tray_stop};
}

// Same rule as the readers' labels: an object with all four string keys, extra keys allowed, or an
// array of exactly four strings. The texts read must match exactly.
std::optional<velmora::dictation::Labels> check_labels(const Json& value) {
    const auto read = velmora::dictation::read_labels(value);
    static constexpr std::array<const char*, 4> keys{"starting", "listening", "tray_start",
                                                     "tray_stop"};
    std::optional<std::array<std::string, 4>> expected;
    if (value.is_object() && std::all_of(keys.begin(), keys.end(), [&](const char* key) {
            return value.contains(key) && value[key].is_string();
        })) {
        expected = std::array<std::string, 4>{};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            (*expected)[i] = value[keys[i]].get<std::string>();
        }
    } else if (value.is_array() && value.size() == keys.size() &&
               std::all_of(value.begin(), value.end(),
                           [](const Json& v) { return v.is_string(); })) {
        expected = std::array<std::string, 4>{};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            (*expected)[i] = value[i].get<std::string>();
        }
    }
    require(read.has_value() == expected.has_value(),
            "labels are read from four strings by key or by position only");
    if (!read) {
        require(!read.error().empty(), "unreadable labels say why");
        return std::nullopt;
    }
    require(fields_of(*read) == *expected, "the labels read are the page's texts");
    return *read;
}

// Everything a configuration may change. The defaulted == compares all four fields.
struct Snapshot {
    std::optional<std::string> shortcut;
    std::array<std::string, 4> labels;
    std::set<std::string> registered;
    std::string tray_text;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One application for the whole run (its task runtime starts threads); each input
// gets a fresh service, state and tray item in it.
velmora::testing::FakeApp& shared_app() {
    // Static, so the app and its runtime threads live for the whole run.
    static velmora::testing::FakeApp app;
    return app;
}

// Members are built in declaration order, so context, declared last, refers to an app, ui, gate
// and shortcuts that already exist.
struct World {
    World() { ui->set_tray_item(tray_item); }

    Snapshot snapshot() const {
        // with runs the lambda on the state, and the dereferenced result is a copy taken at that
        // moment.
        auto inner = *ui->with([](velmora::dictation::Inner& state) { return state; });
        return {inner.shortcut, fields_of(inner.labels), shortcuts->registered, tray_item->text};
    }

    velmora::testing::FakeApp& app = shared_app();
    std::shared_ptr<velmora::testing::FakeShortcuts> shortcuts =
        std::make_shared<velmora::testing::FakeShortcuts>();
    std::shared_ptr<velmora::dictation::DictationUi> ui =
        std::make_shared<velmora::dictation::DictationUi>();
    std::shared_ptr<velmora::testing::FakeMenuItem> tray_item =
        std::make_shared<velmora::testing::FakeMenuItem>("dictate", "Start dictation");
    velmora::PasteGate gate;
    velmora::dictation::Context context{app, app,  app.task_runtime, app.fake_clock,
                                        *ui, gate, *shortcuts};
};

// Builds the scene's starting state: an optional previous shortcut registered and stored, refusals
// and a failing release in the fake service. Then it checks one configure_dictation call and its
// repeat.
void check_configure(std::uint8_t scene, const std::optional<std::string>& shortcut,
                     const velmora::dictation::Labels& labels) {
    World world;
    const bool acceptable =
        shortcut && velmora::dictation::acceptable_shortcut(*world.shortcuts, *shortcut);
    std::optional<std::string> previous;
    // previous_is_new applies only when the new text is acceptable. Otherwise has_previous, if
    // set, falls back to other_shortcut.
    if ((scene & previous_is_new) != 0 && acceptable) {
        previous = shortcut;
    } else if ((scene & has_previous) != 0) {
        previous = std::string(other_shortcut);
    }
    if (previous) {
        world.ui->set_shortcut(previous);
        world.shortcuts->registered.insert(*previous);
    }
    if (shortcut && (scene & new_refused) != 0) {
        world.shortcuts->refused.insert(*shortcut);
    }
    if (previous && (scene & previous_refused) != 0) {
        world.shortcuts->refused.insert(*previous);
    }
    if ((scene & release_fails) != 0) {
        world.shortcuts->release_error = "the display went away";
    }
    // Sets the tray text from the starting state before the snapshot that failures are compared
    // against.
    world.ui->refresh_tray_item();
    const auto before = world.snapshot();

    velmora::ScopedLogCapture log;
    const auto done = velmora::dictation::configure_dictation(world.context, shortcut, labels);
    const auto after = world.snapshot();
    if (shortcut && !acceptable) {
        require(!done && done.error() == velmora::dictation::refusal_for_shortcut(*shortcut) &&
                    world.shortcuts->calls.empty(),
                "a refused shortcut is answered before the service is asked");
    }
    if (!done) {
        auto kept = before;
        // The one allowed change on failure: the previous shortcut was released, then refused on
        // re-registration, so it is neither registered nor stored.
        if (previous && (scene & previous_refused) != 0 &&
            done.error().starts_with("could not register the shortcut: ")) {
            // Released and could not be put back: the state stops naming it.
            kept.registered.erase(*previous);
            kept.shortcut.reset();
        }
        require(after == kept, "a failed configuration changes nothing it stores");
        return;
    }
    require(after.shortcut == shortcut && after.labels == fields_of(labels) &&
                after.tray_text == labels.tray_start,
            "a configuration stores the shortcut and the labels and retitles the tray");
    require(shortcut ? after.registered.contains(*shortcut) && after.registered.size() == 1
                     : after.registered.empty(),
            "exactly the configured shortcut is registered");
    std::vector<std::string> lines;
    // A changed shortcut logs its new text, a change to none logs a release, and no change must
    // make no service calls.
    if (previous != shortcut && shortcut) {
        lines.push_back("[dictation] shortcut " + *shortcut);
    } else if (previous != shortcut) {
        lines.push_back("[dictation] shortcut released");
    } else {
        require(world.shortcuts->calls.empty(), "the same text again leaves the service alone");
    }
    require(log.lines() == lines, "a change of shortcut is logged in one line");
    // Cleared so the repeat is judged by its own calls alone.
    world.shortcuts->calls.clear();
    require(velmora::dictation::configure_dictation(world.context, shortcut, labels) &&
                world.shortcuts->calls.empty() && world.snapshot() == after,
            "a configuration repeated is a no-op");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The shortcut text runs up to the first NUL, or to the end when there is none. The JSON of
    // the labels follows the NUL.
    const std::uint8_t scene = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto split = rest.find('\0');
    const auto text = rest.substr(0, split);

    check_parser(text);
    // An empty fake service, so acceptance depends only on the text.
    require(velmora::dictation::acceptable_shortcut(velmora::testing::FakeShortcuts{}, text) ==
                meets_the_rules(text),
            "a shortcut is accepted exactly when it meets every rule");
    check_refusal_text(text);

    velmora::dictation::Labels labels;
    // Without a NUL, or with JSON that does not parse or read as labels, default Labels are
    // configured.
    if (split != std::string_view::npos) {
        const auto value = Json::parse(rest.substr(split + 1), nullptr, false);
        if (!value.is_discarded()) {
            if (auto read = check_labels(value)) {
                labels = *std::move(read);
            }
        }
    }
    // With no_shortcut set the page sends none, though the text was still checked above.
    const auto shortcut =
        (scene & no_shortcut) != 0 ? std::nullopt : std::optional<std::string>(text);
    check_configure(scene, shortcut, labels);
    return 0;
}
