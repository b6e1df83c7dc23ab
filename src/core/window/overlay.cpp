#include "core/window/overlay.hpp"

#include "assets/assets.hpp"
#include "core/common/expect.hpp"
#include "url/url.hpp"

namespace velmora::overlay {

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
    expect(url::parse(page_url).has_value(), "valid dictation overlay URL");
    auto window = windows.create_window(overlay_window_spec());
    if (!window) {
        return tl::unexpected(window.error());
    }
    return (*window)->set_ignore_cursor_events(true);
}

shell::SchemeResponse overlay_page_handler(std::string_view) {
    return {200,
            {{"Content-Type", "text/html; charset=utf-8"},
             {"Content-Security-Policy",
              "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'"}},
            std::string(assets::overlay_page())};
}

}  // namespace velmora::overlay
