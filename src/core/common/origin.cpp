/*
 * Supplies the app origin and the extra hosts from settings, and builds and checks URLs against
 * that origin.
 */
#include "core/common/origin.hpp"

#include "core/common/expect.hpp"
#include "core/common/settings.hpp"

namespace velmora::origin {

std::string_view app_origin() {
    return settings::app_origin;
}

const std::array<std::string_view, 3>& extra_hosts() {
    static constexpr std::array<std::string_view, 3> hosts{
        settings::payment_script_host, settings::secondary_host, settings::identity_account_host};
    return hosts;
}

url::Url app_url(std::string_view path) {
    auto parsed = url::parse(app_origin());
    // The origin setting must parse; otherwise the process aborts.
    expect(parsed.has_value(), "app origin parses");
    parsed->set_path(path);
    return *std::move(parsed);
}

bool is_app_origin_without_credentials(const url::Url& url) {
    // The URL's serialized origin is compared as text with the setting, so the two must match
    // exactly.
    return url.origin() == app_origin() && url.username().empty() && url.password().empty();
}

}  // namespace velmora::origin
