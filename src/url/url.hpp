#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace velmora::url {

struct ParseError {
    std::string message;
};

enum class SchemeKind : std::uint8_t { not_special, http, https, ws, wss, ftp, file };

namespace detail {
class Parser;

// Component boundaries inside the serialisation; the serialisation is the only copy.
struct Layout {
    std::size_t scheme_end = 0;  // index of the ':' after the scheme
    std::size_t username_start = 0;
    std::size_t username_end = 0;
    std::size_t password_start = 0;
    std::size_t password_end = 0;
    std::size_t host_start = 0;
    std::size_t host_end = 0;
    std::size_t authority_end = 0;  // after the port; scheme_end + 1 when there is no host
    std::size_t path_start = 0;     // after the "/." guard when there is one
    std::size_t query_start = std::string::npos;     // index of '?'
    std::size_t fragment_start = std::string::npos;  // index of '#'
    std::optional<std::uint16_t> port;
    SchemeKind scheme_kind = SchemeKind::not_special;
    bool host_null = true;
    bool opaque_path = false;
};
}  // namespace detail

// A URL record as the WHATWG URL Standard defines it, kept as its serialisation.
class Url {
  public:
    std::string_view href() const { return href_; }
    std::string_view scheme() const {
        return std::string_view(href_).substr(0, layout_.scheme_end);
    }
    bool is_special() const { return layout_.scheme_kind != SchemeKind::not_special; }
    std::string_view username() const;
    std::string_view password() const;
    // The serialised host; nullopt when the host is null, "" when it is empty.
    std::optional<std::string_view> host() const;
    // None when absent or equal to the scheme's default port.
    std::optional<std::uint16_t> port() const { return layout_.port; }
    // The serialised path, percent-encoded as stored; an opaque path as it is.
    std::string_view path() const;
    bool has_opaque_path() const { return layout_.opaque_path; }
    // Without '?'; nullopt when absent, "" when present but empty.
    std::optional<std::string_view> query() const;
    // Without '#'; nullopt when absent, "" when present but empty.
    std::optional<std::string_view> fragment() const;
    // ASCII serialisation of the origin; "null" for an opaque origin.
    std::string origin() const;

    // The standard's pathname setter: ignored for opaque paths.
    void set_path(std::string_view path);
    // Like URLSearchParams.append for each pair followed by the query update.
    void append_query_pairs(std::span<const std::pair<std::string, std::string>> pairs);
    // As the search setter given "?" + query; nullopt removes the query.
    void set_query(std::optional<std::string_view> query);
    // As the hash setter given "#" + fragment; nullopt removes the fragment.
    void set_fragment(std::optional<std::string_view> fragment);

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

  private:
    friend class detail::Parser;
    Url(std::string href, const detail::Layout& layout) : href_(std::move(href)), layout_(layout) {}

    std::size_t path_end() const;

    std::string href_;
    detail::Layout layout_;
};

// The basic URL parser. Invalid UTF-8 in `input` is read as the Encoding Standard's
// UTF-8 decoder reads it: each maximal invalid subsequence becomes U+FFFD.
tl::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace velmora::url
