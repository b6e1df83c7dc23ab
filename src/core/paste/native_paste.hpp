#pragma once

// The verified paste: the transcript fetched again by native code is pasted
// into the application in front through the clipboard and a synthesised
// Control+V, once per arming of the paste gate.

#include <chrono>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "core/paste/paste_gate.hpp"
#include "core/paste/transcript_fetch.hpp"
#include "core/policy/ipc_policy.hpp"
#include "shell/app.hpp"
#include "shell/clipboard.hpp"
#include "shell/keyboard.hpp"

namespace velmora::native_paste {

// How long the clipboard keeps the transcript after the keystroke, for the
// application in front to ask for it.
inline constexpr std::chrono::milliseconds paste_settle{300};

// What the verified paste uses.
struct Context {
    shell::Windows& windows;
    Runtime& runtime;
    const Clock& clock;
    PasteGate& gate;
    ipc_policy::DocumentTrust& trust;
    shell::Clipboard& clipboard;
    shell::Keyboard& keyboard;
    transcript::Context transcript;
};

// The error answer of paste_dictation.
struct PasteError {
    std::string code;
    std::string message;

    shell::Json to_json() const;
    friend bool operator==(const PasteError&, const PasteError&) = default;
};

using PasteResult = tl::expected<void, PasteError>;

// Checks that the page, the focus and the trust still allow the paste, uses
// the arming up, then pastes. Blocks; runs on the blocking pool.
PasteResult paste_task(const Context& context, const std::string& text, const PastePermit& permit,
                       const std::stop_token& stop);

// Puts the text on the clipboard, sends Control+V and puts back what the
// clipboard held, whatever fails on the way.
PasteResult paste_via_clipboard(shell::Clipboard& clipboard, shell::Keyboard& keyboard,
                                const Clock& clock, const std::string& text,
                                const std::stop_token& stop);

// The page command: answers {"characters": n} or a PasteError object.
tl::expected<shell::Json, shell::Json> paste_dictation(const Context& context,
                                                       const std::string& job_id);

}  // namespace velmora::native_paste
