/*
 * Maps a lower-case scheme to one of the special kinds and gives each kind's default port, so the
 * rest of the URL code can switch on an enum instead of comparing strings.
 */
#include "url/scheme.hpp"

namespace velmora::url {

SchemeKind classify_scheme(std::string_view scheme) {
    // Switching on the length first means each input meets at most two string comparisons; any
    // other length, including an empty scheme, is not special.
    switch (scheme.size()) {
        case 2:
            return scheme == "ws" ? SchemeKind::ws : SchemeKind::not_special;
        case 3:
            if (scheme == "wss") {
                return SchemeKind::wss;
            }
            return scheme == "ftp" ? SchemeKind::ftp : SchemeKind::not_special;
        case 4:
            if (scheme == "http") {
                return SchemeKind::http;
            }
            return scheme == "file" ? SchemeKind::file : SchemeKind::not_special;
        case 5:
            return scheme == "https" ? SchemeKind::https : SchemeKind::not_special;
        default:
            return SchemeKind::not_special;
    }
}

std::optional<std::uint16_t> default_port(SchemeKind kind) {
    switch (kind) {
        case SchemeKind::http:
        case SchemeKind::ws:
            return 80;
        case SchemeKind::https:
        case SchemeKind::wss:
            return 443;
        case SchemeKind::ftp:
            return 21;
        case SchemeKind::file:
        case SchemeKind::not_special:
            return std::nullopt;
    }
    // Reached only when kind holds a value outside the enumerators, since every named case returns
    // above.
    return std::nullopt;
}

}  // namespace velmora::url
