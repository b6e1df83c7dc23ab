#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "url/pattern.hpp"
#include "url/url.hpp"

namespace velmora {

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
};

struct GrantEntry {
    std::string url_pattern_text;
    url::UrlPattern url_pattern;
    std::vector<std::string> windows;
};

// The command permissions the shell enforces before the program sees a call.
struct PermissionTable {
    std::vector<Permission> manifest;
    std::map<std::string, std::vector<GrantEntry>> grants;

    // `label` names the calling window and its webview alike.
    bool admits(std::string_view command, std::string_view label, std::string_view page_url) const;
};

// Builds the table from its JSON source; every pattern must parse.
tl::expected<PermissionTable, std::string> build_permission_table(std::string_view source,
                                                                  std::string_view app_origin);

// Name patterns where "*" matches any run and "?" any one character.
bool name_pattern_matches(std::string_view pattern, std::string_view name);

}  // namespace velmora
