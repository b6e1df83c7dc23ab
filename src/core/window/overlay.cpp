/*
 * Describes the hidden, transparent, always-on-top dictation overlay window and serves its page
 * for every request of the overlay scheme. The page's content security policy is read once from
 * the page's own meta element and sent again as a response header.
 */
#include "core/window/overlay.hpp"

#include <string>

#include "assets/assets.hpp"
#include "core/common/expect.hpp"
#include "url/url.hpp"

namespace velmora::overlay {
namespace {

constexpr std::string_view policy_meta = R"(<meta http-equiv="Content-Security-Policy" content=")";

// The policy the page states in its meta element; the response sends it again.
std::string stated_policy(std::string_view page) {
    // Fails through expect when the page has no such meta; the policy taken runs up to the next
    // double quote.
    auto at = page.find(policy_meta);
    expect(at != std::string_view::npos, "the overlay page states its content security policy");
    page.remove_prefix(at + policy_meta.size());
    return std::string(page.substr(0, page.find('"')));
}

}  // namespace

shell::WindowSpec overlay_window_spec() {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = page_url;
    spec.title = "Dictation";
    spec.inner_size = {420, 64};
    spec.visible = false;
    spec.transparent = true;
    spec.shaped_by_page = true;
    spec.decorations = false;
    spec.shadow = false;
    spec.resizable = false;
    spec.always_on_top = true;
    spec.all_workspaces = true;
    spec.focused = false;
    spec.focusable = false;
    return spec;
}

shell::Result build_overlay_window(shell::Windows& windows) {
    // The page URL is checked before any window is made.
    expect(url::parse(page_url).has_value(), "valid dictation overlay URL");
    auto window = windows.create_window(overlay_window_spec());
    if (!window) {
        return tl::unexpected(window.error());
    }
    // Clicks pass through the overlay to whatever lies beneath it.
    return (*window)->set_ignore_cursor_events(true);
}

shell::SchemeResponse overlay_page_handler(std::string_view) {
    // Parsed on the first request only, then reused for every later one.
    static const std::string policy = stated_policy(assets::overlay_page());
    return {200,
            {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", policy}},
            std::string(assets::overlay_page())};
}

}  // namespace velmora::overlay
