/*
 * Carries out the page's paste_dictation command. It takes the paste gate's current permit,
 * fetches the job's transcript again, and then, on the blocking pool, checks that the main window,
 * its page, its focus, accessibility trust and the permit still allow the paste before using the
 * permit up. The paste saves the clipboard, writes the transcript as concealed text, sends
 * Control+V and puts the saved contents back, all under one process-wide mutex so two pastes
 * cannot interleave. Each failure becomes a PasteError whose code names the stage: not_armed,
 * unavailable, unverified, app_in_front, accessibility, clipboard, keyboard or internal.
 */
#include "core/paste/native_paste.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "core/common/labels.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "url/url.hpp"

namespace velmora::native_paste {
namespace {

constexpr char command_name[] = "paste_dictation";

PasteError not_armed(std::string message) {
    return {"not_armed", std::move(message)};
}

PasteError unavailable(std::string message) {
    return {"unavailable", std::move(message)};
}

// The main window's current URL must still be admitted for this command by the IPC policy.
// Otherwise the caller answers not_armed.
bool document_still_allowed(ipc_policy::DocumentTrust& trust, shell::Window& window) {
    return ipc_policy::page_admits(trust, command_name, main_window::label, window.webview().url());
}

// The key events of one Control+V; the message of the first failure, if any.
std::optional<std::string> send_paste_keys(shell::KeySender& keys) {
    // If the press fails, no further keys are sent.
    if (auto pressed = keys.press(shell::Key::control); !pressed) {
        return "could not press the modifier: " + pressed.error();
    }
    auto clicked = keys.click(shell::Key::v);
    // Control is released even when the V click failed, so it is not left held down. The click
    // failure is still the one reported.
    auto released = keys.release(shell::Key::control);
    if (!clicked) {
        return "could not send paste: " + clicked.error();
    }
    if (!released) {
        return "could not release the modifier: " + released.error();
    }
    return std::nullopt;
}

// Held from the save to the restore: a second paste in between would save the
// first one's transcript as the user's copy, or put the copy back before the
// first one's keys were served.
std::mutex& paste_sequence() {
    static std::mutex held;
    return held;
}

// A failed restore is logged, and the clipboard is then emptied so the transcript is not left
// behind. The second try is skipped when the saved contents were already empty.
void put_back(shell::ClipboardSession& session, shell::ClipboardContents saved) {
    const bool held_something = !saved.empty();
    auto restored = session.restore(std::move(saved));
    if (restored) {
        return;
    }
    log_line(LogArea::paste, "could not put the clipboard back: " + restored.error());
    // The transcript must not stay behind on the clipboard.
    if (held_something) {
        if (auto cleared = session.restore({}); !cleared) {
            log_line(LogArea::paste, "could not put the clipboard back: " + cleared.error());
        }
    }
}

}  // namespace

shell::Json PasteError::to_json() const {
    return {{"code", code}, {"message", message}};
}

PasteResult paste_via_clipboard(shell::Clipboard& clipboard, shell::Keyboard& keyboard,
                                const Clock& clock, const std::string& text,
                                const std::stop_token& stop) {
    // Held through the settle sleep and the restore, so the next paste waits until the user's
    // clipboard is back.
    std::lock_guard one_at_a_time(paste_sequence());
    auto session = clipboard.open();
    if (!session) {
        return tl::unexpected(PasteError{"clipboard", "clipboard unavailable: " + session.error()});
    }
    // A failed save is treated as an empty clipboard, which put_back then restores.
    auto saved = (*session)->save().value_or(shell::ClipboardContents{});
    if (auto written = (*session)->write_concealed_text(text); !written) {
        put_back(**session, std::move(saved));
        return tl::unexpected(
            PasteError{"clipboard", "clipboard write failed: " + written.error()});
    }
    std::optional<std::string> failure;
    if (auto keys = keyboard.open(); !keys) {
        failure = "keyboard unavailable: " + keys.error();
    } else {
        failure = send_paste_keys(**keys);
        if (!failure) {
            // The wait runs only after all keys went out. The stop token can cut it short.
            clock.sleep_for(paste_settle, stop);
        }
    }
    // Runs on every path after the write, including keyboard failures.
    put_back(**session, std::move(saved));
    if (failure) {
        return tl::unexpected(PasteError{"keyboard", *std::move(failure)});
    }
    return {};
}

PasteResult paste_task(const Context& context, const std::string& text, const PastePermit& permit,
                       const std::stop_token& stop) {
    // The checks run in order, with authorization last. A refusal from any earlier check leaves
    // the permit unused, so the page can try again.
    auto window = context.windows.window(main_window::label);
    if (!window) {
        return tl::unexpected(unavailable("main window unavailable"));
    }
    if (!window->webview().url()) {
        return tl::unexpected(unavailable("page unavailable"));
    }
    if (!document_still_allowed(context.trust, *window)) {
        return tl::unexpected(not_armed("the dictation document changed"));
    }
    if (window->is_focused()) {
        return tl::unexpected(PasteError{"app_in_front", "Velmora is the application in front"});
    }
    if (!context.keyboard.is_trusted()) {
        return tl::unexpected(
            PasteError{"accessibility", "Accessibility permission has not been granted"});
    }
    if (auto authorized = context.gate.authorize_permit(context.clock, text, permit); !authorized) {
        return tl::unexpected(not_armed(authorized.error()));
    }
    return paste_via_clipboard(context.clipboard, context.keyboard, context.clock, text, stop);
}

tl::expected<shell::Json, shell::Json> paste_dictation(const Context& context,
                                                       const std::string& job_id) {
    // The permit is taken before the fetch, and its wall-clock arming time bounds which transcript
    // the fetch accepts.
    auto permit = context.gate.permit(context.clock);
    if (!permit) {
        return tl::unexpected(not_armed(permit.error()).to_json());
    }
    auto text = transcript::fetch(context.transcript, job_id, permit->armed_wall);
    if (!text) {
        return tl::unexpected(PasteError{"unverified", text.error()}.to_json());
    }
    // Counted before the paste. Text that cannot be counted reports 0 characters.
    const auto characters = count_scalar_values(*text).value_or(0);
    auto pasted = context.runtime
                      .spawn_blocking(
                          [&context, text = *text, permit = *permit](const std::stop_token& stop) {
                              return paste_task(context, text, permit, stop);
                          })
                      .join();
    // An empty join means the blocking task produced no result, which is answered as internal.
    if (!pasted) {
        return tl::unexpected(PasteError{"internal", "paste task failed"}.to_json());
    }
    if (!*pasted) {
        return tl::unexpected(pasted->error().to_json());
    }
    return shell::Json{{"characters", characters}};
}

}  // namespace velmora::native_paste
