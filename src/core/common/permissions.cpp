/*
 * Builds and queries the command permission table. From JSON it makes an allow and a deny
 * permission for each command, then expands each grant into URL patterns, one per path in the
 * grant's page set, each prefixed with the app origin. Every entry carries all the configured
 * window name patterns. admits needs an entry for the command whose URL pattern matches the page
 * and one of whose window patterns matches the label. Any JSON access error or unparsable pattern
 * fails the whole build.
 */
#include "core/common/permissions.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using Json = nlohmann::json;

// For example "start_capture" becomes "start-capture", giving "allow-start-capture".
std::string dashed(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

}  // namespace

bool name_pattern_matches(std::string_view pattern, std::string_view name) {
    // Iterative glob with one backtrack point for the last "*".
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Records the star; at first it matches an empty run starting at `resume`.
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character; "a*c" against "abxc" retries at n=2,
            // then at n=3, where 'c' matches and the pattern ends, so it matches.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest of the name.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool PermissionTable::admits(std::string_view command, std::string_view label,
                             std::string_view page_url) const {
    // A command with no grant entry is refused.
    auto entries = grants.find(std::string(command));
    if (entries == grants.end()) {
        return false;
    }
    // A page URL that does not parse is refused.
    auto url = url::parse(page_url);
    if (!url) {
        return false;
    }
    return std::any_of(entries->second.begin(), entries->second.end(),
                       [&](const GrantEntry& entry) {
                           return entry.url_pattern.matches(*url) &&
                                  std::any_of(entry.windows.begin(), entry.windows.end(),
                                              [&](const std::string& pattern) {
                                                  return name_pattern_matches(pattern, label);
                                              });
                       });
}

tl::expected<PermissionTable, std::string> build_permission_table(std::string_view source,
                                                                  std::string_view app_origin) {
    auto json = Json::parse(source, nullptr, false);
    if (json.is_discarded()) {
        return tl::unexpected(std::string("the command permissions are not JSON"));
    }
    try {
        PermissionTable table;
        auto windows = json.at("windows").get<std::vector<std::string>>();
        for (const auto& command : json.at("commands").get<std::vector<std::string>>()) {
            table.manifest.push_back({"allow-" + dashed(command), {command}});
            // Granting a deny permission admits nothing: only what is allowed passes.
            table.manifest.push_back({"deny-" + dashed(command), {}});
        }
        for (const auto& grant : json.at("grants")) {
            auto identifier = grant.at("permission").get<std::string>();
            auto permission =
                std::find_if(table.manifest.begin(), table.manifest.end(),
                             [&](const Permission& p) { return p.identifier == identifier; });
            if (permission == table.manifest.end()) {
                // An unknown permission fails the whole build, not just this grant.
                return tl::unexpected("unknown permission " + identifier);
            }
            // A missing page set throws and is reported as malformed by the catch below.
            const auto& pages = json.at("page_sets").at(grant.at("pages").get<std::string>());
            for (const auto& command : permission->allow) {
                // operator[] creates the command's list even when the page set is empty, which
                // still admits nothing.
                auto& entries = table.grants[command];
                for (const auto& path : pages) {
                    // Paths are appended directly to the origin, so each path needs its own
                    // leading "/".
                    auto text = std::string(app_origin) + path.get<std::string>();
                    auto pattern = url::UrlPattern::parse(text);
                    if (!pattern) {
                        return tl::unexpected("URL pattern " + text +
                                              " does not parse: " + pattern.error().message);
                    }
                    // Every entry gets the full window list from the source.
                    entries.push_back({text, *std::move(pattern), windows});
                }
            }
        }
        return table;
    } catch (const Json::exception& error) {
        return tl::unexpected(std::string("malformed command permissions: ") + error.what());
    }
}

}  // namespace velmora
