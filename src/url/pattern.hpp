#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "url/url.hpp"

namespace velmora::url {

// A URL pattern built from a URL Pattern Standard constructor string, limited to the
// subset the permission table needs: each component is fixed text (with "\" escapes)
// and "*" wildcards. Named groups (":name"), regexp groups ("(...)"), "{...}" groups,
// modifiers ("?", "+", "*" after a wildcard), base URLs and options are parse errors.
class UrlPattern {
  public:
    enum class Component : std::uint8_t {
        protocol,
        username,
        password,
        hostname,
        port,
        pathname,
        search,
        hash,
    };
    static constexpr std::size_t kComponentCount = 8;

    // The standard's reading of a constructor string: components the text does not
    // give are "*", except the port, which is "" once a host is given.
    static tl::expected<UrlPattern, ParseError> parse_constructor_string(std::string_view text);

    // The permission table's reading: as parse_constructor_string, and then an empty
    // search or hash, or an empty or "/" pathname, matches anything as well.
    static tl::expected<UrlPattern, ParseError> parse(std::string_view pattern_text);

    // Every component must match its pattern as a whole, case-sensitively.
    bool matches(const Url& url) const;

    // The component's pattern string, as the standard generates it.
    const std::string& pattern_string(Component component) const;

    // One component: fixed text pieces separated by wildcards.
    struct Glob {
        std::vector<std::string> pieces;  // pieces.size() == wildcard count + 1
        std::string pattern_string;

        bool matches(std::string_view value) const;
    };

  private:
    explicit UrlPattern(std::array<Glob, kComponentCount> globs) : globs_(std::move(globs)) {}

    std::array<Glob, kComponentCount> globs_;
};

}  // namespace velmora::url
