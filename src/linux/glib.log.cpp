#include "linux/glib.log.hpp"

#include <glib.h>

#include <cstdlib>
#include <string_view>

namespace velmora::linux_shell {
namespace {

GLogWriterOutput drop_record_cb(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer data) noexcept {
    // An error record aborts the process: its reason is worth the line.
    if ((level & G_LOG_LEVEL_ERROR) != 0) {
        return g_log_writer_default(level, fields, count, data);
    }
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_platform_log() {
    const char* wanted = std::getenv("VELMORA_PLATFORM_LOG");
    if (wanted != nullptr && std::string_view(wanted) == "1") {
        return;
    }
    g_log_set_writer_func(drop_record_cb, nullptr, nullptr);
}

}  // namespace velmora::linux_shell
