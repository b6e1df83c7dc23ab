/*
 * Keeps the single pending paste permit and judges text before it may be pasted. arm issues a
 * permit stamped with a fresh epoch and both clocks, and disarm withdraws it. permit hands out a
 * copy while it is within paste_limits::window, and authorize_permit uses it up once the text
 * passes paste_text_refusal and the epoch still matches. Every arm and disarm raises the epoch, so
 * a copy taken before either can never be authorized afterwards.
 */
#include "core/paste/paste_gate.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "support/text.hpp"

namespace velmora {
namespace {

constexpr char state_unavailable[] = "paste state unavailable";

// C0 and C1 control characters, except tab, newline and carriage return.
bool is_refused_control(char32_t c) {
    const bool control = c <= 0x1f || (c >= 0x7f && c <= 0x9f);
    return control && c != U'\t' && c != U'\n' && c != U'\r';
}

bool is_invisible(char32_t c) {
    static constexpr std::array<std::pair<char32_t, char32_t>, 8> ranges = {{
        {0x00ad, 0x00ad},
        {0x200b, 0x200f},
        {0x2028, 0x202e},
        {0x2060, 0x2064},
        {0x2066, 0x206f},
        {0xfeff, 0xfeff},
        {0xfff9, 0xfffb},
        {0xe0000, 0xe007f},
    }};
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// The comparison is inclusive, so a permit exactly `window` old is still valid.
bool still_valid(const PastePermit& permit, std::chrono::steady_clock::time_point at) {
    return at - permit.armed_at <= paste_limits::window;
}

}  // namespace

std::optional<std::string> paste_text_refusal(std::string_view utf8) {
    if (utf8.empty()) {
        return "cannot paste empty text";
    }
    // Bytes that are no text at all are refused with the control characters.
    auto text = decode_utf8(utf8);
    if (!text) {
        return "text contains control characters";
    }
    // The limit counts decoded code points, not bytes.
    if (text->size() > paste_limits::max_characters) {
        return "text is too long to paste";
    }
    if (std::any_of(text->begin(), text->end(), is_refused_control)) {
        return "text contains control characters";
    }
    if (std::any_of(text->begin(), text->end(), is_invisible)) {
        return "text contains invisible characters";
    }
    return std::nullopt;
}

void PasteGate::arm(const Clock& clock) {
    // The time is read before taking the lock, so waiting for the lock does not shorten the
    // permit's life.
    auto armed_at = clock.monotonic_now();
    auto state = state_.lock();
    if (!state) {
        return;
    }
    auto& gate = **state;
    ++gate.epoch;
    gate.armed = PastePermit{gate.epoch, armed_at, clock.wall_now()};
}

void PasteGate::disarm() {
    auto state = state_.lock();
    if (!state) {
        return;
    }
    ++(*state)->epoch;
    (*state)->armed.reset();
}

tl::expected<PastePermit, std::string> PasteGate::permit(const Clock& clock) {
    auto state = state_.lock();
    if (!state) {
        return tl::unexpected(std::string(state_unavailable));
    }
    const auto& armed = (*state)->armed;
    if (!armed || !still_valid(*armed, clock.monotonic_now())) {
        return tl::unexpected(std::string("no native dictation is awaiting a paste"));
    }
    return *armed;
}

tl::expected<void, std::string> PasteGate::authorize_permit(const Clock& clock,
                                                            std::string_view text,
                                                            const PastePermit& permit) {
    // The time is read before the text is judged, so slow checking cannot stretch the window.
    const auto judged_at = clock.monotonic_now();
    if (auto refusal = paste_text_refusal(text)) {
        return tl::unexpected(*std::move(refusal));
    }
    auto state = state_.lock();
    if (!state) {
        return tl::unexpected(std::string(state_unavailable));
    }
    auto& armed = (*state)->armed;
    // A permit copied before any later arm or disarm carries an older epoch and is refused here.
    if (!armed || !still_valid(*armed, judged_at) || armed->epoch != permit.epoch) {
        return tl::unexpected(std::string("paste does not belong to the current native dictation"));
    }
    // Clearing the permit makes it single-use: a second paste needs a new arm.
    armed.reset();
    return {};
}

// A copy of the epoch and the permit, or none if the lock is poisoned.
std::optional<GateState> PasteGate::state() {
    auto state = state_.lock();
    if (!state) {
        return std::nullopt;
    }
    return **state;
}

}  // namespace velmora
