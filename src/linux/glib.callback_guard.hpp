#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace velmora::linux_shell {

// Writes the one line that says a callback failed; never throws.
void log_callback_failure(std::string_view where, std::string_view what) noexcept;

// The body of every callback that a C library (GLib, GTK, WebKit, X11, ...) calls:
// an exception must not unwind through their frames. It is caught and logged,
// then `on_failure` answers whatever the callback leaves pending.
template <class Body, class OnFailure>
void guard_callback(std::string_view where, Body&& body, OnFailure&& on_failure) noexcept {
    try {
        std::forward<Body>(body)();
        return;
    } catch (const std::exception& e) {
        log_callback_failure(where, e.what());
    } catch (...) {
        log_callback_failure(where, "unknown exception");
    }
    try {
        std::forward<OnFailure>(on_failure)();
    } catch (...) {
        log_callback_failure(where, "its failure handling failed too");
    }
}

template <class Body>
void guard_callback(std::string_view where, Body&& body) noexcept {
    guard_callback(where, std::forward<Body>(body), [] {});
}

// For callbacks that answer a value: `fallback` when the body throws.
template <class T, class Body>
T guard_callback_or(std::string_view where, T fallback, Body&& body) noexcept {
    T answer = fallback;
    guard_callback(where, [&] { answer = std::forward<Body>(body)(); });
    return answer;
}

}  // namespace velmora::linux_shell
