#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "url/url.hpp"

namespace velmora::url::detail {

// The basic URL parser's entry points; the only code that builds Url values.
class Parser {
  public:
    static tl::expected<Url, ParseError> parse(std::string_view input, const Url* base);
    // The path start state with a state override, as the pathname setter runs it.
    static void replace_path(Url& url, std::string_view input);

    static const Layout& layout(const Url& url) { return url.layout_; }
    static const std::string& href(const Url& url) { return url.href_; }
    static Url make(std::string href, const Layout& layout) { return Url(std::move(href), layout); }
};

}  // namespace velmora::url::detail
