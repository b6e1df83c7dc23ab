// A page's message through the page-call pipeline to the argument readers of the
// commands. The first byte picks the form: even, the rest is the whole message;
// odd, the rest is the arguments text of one command, wrapped in a message here.
// Checked: the arguments are read exactly when the JSON reader reads them within the
// depth limit, and read back the same once written; every call is answered once;
// each reader takes the parameters in order and stops at the first it cannot take,
// with an error that names the command and the key and quotes the page's text intact.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/commands/commands.hpp"
#include "core/common/arguments.hpp"
#include "fakes/fake_invocation.hpp"
#include "property.hpp"
#include "shell/page_call.hpp"
#include "support/text.hpp"

namespace {

using velmora::fuzz::require;
using velmora::shell::Json;

// Depth limit for call arguments, matching the refusal text "nest deeper than 256 levels". As
// depth_of counts, a value with 256 nested brackets is still read and one with 257 is refused.
constexpr int deepest_arguments = 256;
// U+FFFD in UTF-8. written() puts it in place of invalid UTF-8, so an error may hold it only where
// the written payload does too.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// How expected_outcome takes a value: text needs a JSON string, labels go through expected_labels,
// and channel needs an object with a "channel" key.
enum class Kind { text, labels, channel };

// A missing or null value ends the call when required. Otherwise it is taken as null.
struct Parameter {
    std::string_view key;
    Kind kind;
    bool required;
};

// Parameters are listed in the order the readers take them, so the first one that cannot be taken
// is the one the error must name.
struct CommandParameters {
    std::string_view name;
    std::vector<Parameter> parameters;
};

// Seven commands. In the odd input form, the first byte picks one of them, or an eighth slot for
// unlisted_command. stop_capture and list_input_devices take nothing, so for them only an
// error-free read is checked.
const std::array<CommandParameters, 7>& commands() {
    // Built once. command_named hands out pointers into it, and they stay valid for the whole run.
    static const std::array<CommandParameters, 7> table{{
        {"begin_native_auth", {{"provider", Kind::text, true}, {"email", Kind::text, false}}},
        {"configure_dictation", {{"hotkey", Kind::text, false}, {"labels", Kind::labels, true}}},
        {"report_dictation_phase",
         {{"phase", Kind::text, true}, {"label", Kind::text, true}, {"code", Kind::text, false}}},
        {"start_capture", {{"deviceId", Kind::text, false}, {"onSamples", Kind::channel, true}}},
        {"stop_capture", {}},
        {"list_input_devices", {}},
        {"paste_dictation", {{"jobId", Kind::text, true}}},
    }};
    return table;
}

// Passes the permissions but names no command.
constexpr std::string_view unlisted_command = "unlisted_command";

// Exact-name lookup. It returns nullptr for unlisted_command too, which the permission callback
// still admits.
const CommandParameters* command_named(std::string_view name) {
    for (const auto& command : commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// Walks with its own stack instead of recursion, so deep input costs heap, not call depth. A
// scalar is 0 and each array or object adds one: `1` is 0, `[]` is 1, `{"a":[2]}` is 2.
int depth_of(const Json& value) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        // Copied out before pop_back, which would invalidate a reference to the back element.
        auto [next, depth] = pending.back();
        pending.pop_back();
        if (next->is_structured()) {
            deepest = std::max(deepest, depth + 1);
            for (const auto& child : *next) {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
    return deepest;
}

// JSON text as defined: what the JSON reader reads, where no raw NUL may stand (the
// reader itself stops at one).
Json json_text(std::string_view text) {
    // Text with a raw NUL counts as not JSON, so the reference never reads less than it is given.
    if (text.find('\0') != std::string_view::npos) {
        return Json(Json::value_t::discarded);
    }
    // No callback and no exceptions: invalid text yields a discarded value that callers test.
    return Json::parse(text, nullptr, false);
}

// Compact output with invalid UTF-8 replaced rather than thrown on, so any payload, including the
// odd-form wrapper, can be written.
std::string written(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Holds parse_call_arguments to the reference: valid JSON nested no deeper than the limit is read,
// and anything else is refused with one of two messages. A read value must equal the reference and
// survive a write and a second read.
void check_arguments(std::string_view text) {
    const auto read = velmora::shell::parse_call_arguments(text);
    const auto reference = json_text(text);
    const bool readable = !reference.is_discarded() && depth_of(reference) <= deepest_arguments;
    require(read.has_value() == readable,
            "arguments are read exactly when they are JSON within the depth limit");
    if (!read) {
        require(read.error() == "the arguments are not valid JSON" ||
                    read.error() == "the arguments nest deeper than 256 levels",
                "a refusal of the arguments says why");
        return;
    }
    require(*read == reference, "the arguments are the JSON reader's value");
    // Reads the compact written form, so differences in whitespace or escaping in the page's text
    // must not change the value.
    const auto again = velmora::shell::parse_call_arguments(written(*read));
    require(again && *again == *read, "written arguments read back the same");
}

// Labels as the reader promises them: an object with the four keys or an array of four
// strings, each a string.
std::optional<Json> expected_labels(const Json& value) {
    // The key order fixes the position of each text, the same order actual_outcome lists the
    // reader's fields in.
    static constexpr std::array<const char*, 4> keys{"starting", "listening", "tray_start",
                                                     "tray_stop"};
    Json texts = Json::array();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Json* found = nullptr;
        // An object is looked up by key, and extra keys do not matter. An array must have exactly
        // four elements, taken by position. Anything else, or any non-string, gives nullopt.
        if (value.is_object() && value.contains(keys[i])) {
            found = &value[keys[i]];
        } else if (value.is_array() && value.size() == keys.size()) {
            found = &value[i];
        }
        if (found == nullptr || !found->is_string()) {
            return std::nullopt;
        }
        texts.push_back(*found);
    }
    return texts;
}

// Both the prediction and the real readers are reduced to this shape, so check_readers compares
// them directly.
struct Outcome {
    // The values taken, by key, or the error.
    Json taken = Json::object();
    std::optional<std::string> error;
};

// Predicts each reader, parameter by parameter in table order. Example: report_dictation_phase
// with {"phase":"a"} takes phase, then stops at label with missing_key. A value of the wrong kind
// yields only the message prefix, since the reader's own wording is not modelled.
Outcome expected_outcome(const CommandParameters& command, const velmora::shell::Invocation& call) {
    Outcome outcome;
    for (const auto& parameter : command.parameters) {
        const std::string prefix = "invalid args `" + std::string(parameter.key) +
                                   "` for command `" + std::string(command.name) + "`: ";
        // Checked inside the loop, so unreadable arguments are reported only by commands that take
        // at least one parameter, and under the first one's key.
        if (call.payload_error) {
            outcome.error = prefix + *call.payload_error;
            return outcome;
        }
        const Json* value = nullptr;
        // A payload that is not an object, such as an array or a string, leaves every key absent.
        if (call.payload.is_object() && call.payload.contains(parameter.key)) {
            value = &call.payload[std::string(parameter.key)];
        }
        if (value == nullptr || value->is_null()) {
            if (parameter.required) {
                outcome.error = velmora::arguments::missing_key(command.name, parameter.key);
                return outcome;
            }
            outcome.taken[parameter.key] = nullptr;
            continue;
        }
        std::optional<Json> taken;
        if (parameter.kind == Kind::text && value->is_string()) {
            taken = *value;
        } else if (parameter.kind == Kind::labels) {
            taken = expected_labels(*value);
        } else if (parameter.kind == Kind::channel && value->is_object() &&
                   value->contains("channel")) {
            // A marker, not the value: actual_outcome writes the same word once it has seen a
            // non-null channel.
            taken = "channel";
        }
        if (!taken) {
            outcome.error = prefix;  // the reader's message follows
            return outcome;
        }
        outcome.taken[parameter.key] = *taken;
    }
    return outcome;
}

// Gives absent optional fields the same null that expected_outcome records.
Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Runs the real reader for the name and rebuilds the same keyed shape. Names without a reader
// leave the empty object and no error.
Outcome actual_outcome(std::string_view name, const velmora::shell::Invocation& call) {
    namespace commands = velmora::commands;
    Outcome outcome;
    // On failure keeps the reader's error text. Otherwise fill writes the taken values.
    auto take = [&](const auto& read, auto fill) {
        if (read) {
            fill(*read);
        } else {
            outcome.error = read.error();
        }
    };
    if (name == "begin_native_auth") {
        take(commands::read_begin_native_auth(call), [&](const auto& args) {
            outcome.taken = {{"provider", args.provider}, {"email", text_or_null(args.email)}};
        });
    } else if (name == "configure_dictation") {
        take(commands::read_configure_dictation(call), [&](const auto& args) {
            const auto& labels = args.labels;
            // The reader's shortcut field is reported under the page's key, "hotkey".
            outcome.taken = {
                {"hotkey", text_or_null(args.shortcut)},
                {"labels",
                 {labels.starting, labels.listening, labels.tray_start, labels.tray_stop}}};
        });
    } else if (name == "report_dictation_phase") {
        take(commands::read_report_dictation_phase(call), [&](const auto& args) {
            outcome.taken = {
                {"phase", args.phase}, {"label", args.label}, {"code", text_or_null(args.code)}};
        });
    } else if (name == "start_capture") {
        take(commands::read_start_capture(call), [&](const auto& args) {
            require(args.on_samples != nullptr, "a taken channel is a channel");
            outcome.taken = {{"deviceId", text_or_null(args.device_id)}, {"onSamples", "channel"}};
        });
    } else if (name == "paste_dictation") {
        take(commands::read_paste_dictation(call), [&](const auto& args) {
            outcome.taken = {{"jobId", args.job_id}};
        });
    }
    return outcome;
}

// The error must be valid UTF-8. A replacement character may appear only if the written payload
// has one. The reply envelope must parse and carry the error unchanged.
void check_error_text(const std::string& error, const Json& payload) {
    require(velmora::count_scalar_values(error).has_value(), "an argument error is UTF-8");
    require(error.find(replacement_character) == std::string::npos ||
                written(payload).find(replacement_character) != std::string::npos,
            "an argument error quotes the page's text without breaking a character");
    const auto reply = Json::parse(velmora::shell::reply_envelope(false, error), nullptr, false);
    require(!reply.is_discarded() && reply["ok"] == false && reply["error"] == error,
            "the page reads the error as it was written");
}

void check_readers(const CommandParameters& command, const velmora::shell::Invocation& call) {
    const auto expected = expected_outcome(command, call);
    const auto actual = actual_outcome(command.name, call);
    // The no-error branch compares values only when the command takes parameters.
    if (!expected.error) {
        require(!actual.error, "a payload with every parameter is read");
        if (!command.parameters.empty()) {
            require(actual.taken == expected.taken, "the values taken are the page's values");
        }
        return;
    }
    require(actual.error.has_value(), "a parameter that cannot be taken ends the call");
    // A prefix match, because for a value of the wrong kind only the prefix up to the reader's own
    // message is predicted.
    require(actual.error->starts_with(*expected.error),
            "the first parameter that cannot be taken is the one named");
    check_error_text(*actual.error, call.payload);
}

// Filled by the host callbacks during dispatch, to tell afterwards how far the call went.
struct Seen {
    std::vector<std::string> permission_checks;
    std::vector<velmora::shell::Invocation> entered;
};

// Dispatches one message through a host that admits table names plus unlisted_command. For known
// names, the entry runs check_readers and resolves. For others it returns false. The reference
// reading of the envelope then decides which outcome must have happened: malformed, refused by the
// permissions, or admitted.
void check_call(std::string_view message) {
    Seen seen;
    velmora::shell::PageCallHost host{
        [&](std::string_view command, std::string_view, std::string_view) {
            seen.permission_checks.emplace_back(command);
            return command_named(command) != nullptr || command == unlisted_command;
        },
        [&](velmora::shell::Invocation& call) {
            // A copy, so payload and payload_error can be compared after dispatch returns.
            seen.entered.push_back(call);
            const auto* command = command_named(call.command);
            if (command == nullptr) {
                return false;
            }
            check_readers(*command, call);
            // The single answer for a known command. The count check below fails if the pipeline
            // answers again.
            call.responder->resolve(nullptr);
            return true;
        }};
    auto responder = std::make_shared<velmora::testing::RecordingResponder>();
    velmora::shell::dispatch_page_call(
        message,
        std::make_shared<velmora::testing::FakeCallSource>("main", "https://app.velmora.io/"),
        responder, host);
    require(responder->answers() == 1, "every call is answered exactly once");

    // A well-formed envelope needs string "command" and "args". Args given as a JSON object, for
    // example, counts as malformed.
    const auto envelope = json_text(message);
    const bool well_formed = envelope.is_object() && envelope.contains("command") &&
                             envelope["command"].is_string() && envelope.contains("args") &&
                             envelope["args"].is_string();
    if (!well_formed) {
        require(responder->current()->value == "malformed page call" &&
                    seen.permission_checks.empty() && seen.entered.empty(),
                "a malformed message goes no further than its refusal");
        return;
    }
    const auto& name = envelope["command"].get_ref<const std::string&>();
    const auto& args = envelope["args"].get_ref<const std::string&>();
    require(seen.permission_checks == std::vector<std::string>{name},
            "the permissions see the command's name once");
    check_arguments(args);
    if (command_named(name) == nullptr && name != unlisted_command) {
        require(seen.entered.empty() &&
                    responder->current()->value == velmora::shell::acl_refusal(name),
                "a command the permissions refuse is answered with their refusal");
        return;
    }
    require(seen.entered.size() == 1, "an admitted call reaches the entry");
    // Read again here to predict exactly what the entry should have received.
    const auto read = velmora::shell::parse_call_arguments(args);
    const auto& call = seen.entered.front();
    require(read ? !call.payload_error && call.payload == *read
                 : call.payload_error == read.error() && call.payload.is_null(),
            "the entry gets the arguments or why they could not be read");
    // The entry returned false for this name, so the pipeline's own not-found answer is the only
    // one.
    if (name == unlisted_command) {
        require(responder->current()->value == "Command " + name + " not found",
                "a call the entry leaves is answered as not found");
    }
}

}  // namespace

// An empty input has no form byte and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        check_call(rest);
        return 0;
    }
    // The remaining seven bits pick modulo eight. First byte 0x05 gives 2, report_dictation_phase.
    // 0x0F gives 7, past the table, so unlisted_command.
    const std::size_t choice = (data[0] >> 1) % (commands().size() + 1);
    const std::string name(choice < commands().size() ? commands()[choice].name : unlisted_command);
    check_arguments(rest);
    // written() replaces invalid UTF-8, so the args the pipeline sees can differ from the bytes
    // checked on the line above.
    check_call(written(Json{{"command", name}, {"args", std::string(rest)}}));
    return 0;
}
