/*
 * Opens a URL with GIO's default application for it and turns a failure into its error message as
 * a string result.
 */
#include "linux/gio.url_opener.hpp"

#include <gio/gio.h>

#include "linux/gobject.ptr.hpp"

namespace velmora::linux_shell {

shell::Result open_with_default_handler(const std::string& url) {
    GError* raw_error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
        return {};
    }
    GErrorPtr error(raw_error);
    return tl::unexpected(std::string(error ? error->message : "unknown error"));
}

}  // namespace velmora::linux_shell
