/*
 * Implements the Url accessors and setters over one serialised string plus a Layout of component
 * offsets. Getters slice href_ with string_views, so what they return stays valid only until a
 * setter changes href_. Setters rewrite one span of href_ in place and then move the offsets that
 * follow it; set_query and set_fragment both work from path_end() and fragment_start, so the query
 * must always sit between the path and the fragment. Path replacement goes to the parser, which
 * has friend access to the layout.
 */
#include "url/url.hpp"

#include "url/form_urlencoded.hpp"
#include "url/input.hpp"
#include "url/parser.hpp"
#include "url/percent_encoding.hpp"

namespace velmora::url {

std::string_view Url::username() const {
    return std::string_view(href_).substr(layout_.username_start,
                                          layout_.username_end - layout_.username_start);
}

std::string_view Url::password() const {
    return std::string_view(href_).substr(layout_.password_start,
                                          layout_.password_end - layout_.password_start);
}

std::optional<std::string_view> Url::host() const {
    if (layout_.host_null) {
        return std::nullopt;
    }
    return std::string_view(href_).substr(layout_.host_start,
                                          layout_.host_end - layout_.host_start);
}

std::size_t Url::path_end() const {
    if (layout_.query_start != std::string::npos) {
        return layout_.query_start;
    }
    return layout_.fragment_start != std::string::npos ? layout_.fragment_start : href_.size();
}

std::string_view Url::path() const {
    return std::string_view(href_).substr(layout_.path_start, path_end() - layout_.path_start);
}

std::optional<std::string_view> Url::query() const {
    if (layout_.query_start == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t end =
        layout_.fragment_start != std::string::npos ? layout_.fragment_start : href_.size();
    // The +1 and -1 drop the '?' itself: for "?x#y", with query_start 0 and fragment_start 2, the
    // view is "x".
    return std::string_view(href_).substr(layout_.query_start + 1, end - layout_.query_start - 1);
}

std::optional<std::string_view> Url::fragment() const {
    if (layout_.fragment_start == std::string::npos) {
        return std::nullopt;
    }
    return std::string_view(href_).substr(layout_.fragment_start + 1);
}

std::string Url::origin() const {
    switch (layout_.scheme_kind) {
        case SchemeKind::http:
        case SchemeKind::https:
        case SchemeKind::ws:
        case SchemeKind::wss:
        case SchemeKind::ftp: {
            // scheme "://" host [":" port] is exactly the serialisation minus credentials.
            std::string origin(href_, 0, layout_.scheme_end + 3);
            // host_start to authority_end covers the host and any ":port" after it, so the
            // credentials stored before host_start are left out.
            origin.append(href_, layout_.host_start, layout_.authority_end - layout_.host_start);
            return origin;
        }
        case SchemeKind::file:
            return "null";
        case SchemeKind::not_special:
            break;
    }
    // A blob URL takes the origin of the URL its path parses to, but only when that inner URL is
    // http or https; any other inner scheme, or a parse failure, gives "null".
    if (scheme() == "blob") {
        const auto inner = parse(path());
        if (inner && (inner->layout_.scheme_kind == SchemeKind::http ||
                      inner->layout_.scheme_kind == SchemeKind::https)) {
            return inner->origin();
        }
    }
    return "null";
}

void Url::set_path(std::string_view path) {
    detail::Parser::replace_path(*this, path);
}

void Url::append_query_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
    if (pairs.empty()) {
        return;
    }
    // The existing query is split into pairs, the new pairs go after them, and the whole list is
    // serialised again, so the old query text is replaced by its re-serialised form.
    QueryPairs all = parse_form_urlencoded(query().value_or(std::string_view()));
    all.insert(all.end(), pairs.begin(), pairs.end());
    set_query(serialize_form_urlencoded(all));
}

void Url::set_query(std::optional<std::string_view> query) {
    std::string encoded;
    if (query) {
        const CleanInput clean(*query);
        encoded.push_back('?');
        // Special schemes use special_query, which additionally encodes the apostrophe.
        append_percent_encoded(encoded, clean.view(),
                               is_special() ? EncodeSet::special_query : EncodeSet::query);
    }
    const std::size_t start = path_end();
    const std::size_t end =
        layout_.fragment_start != std::string::npos ? layout_.fragment_start : href_.size();
    // Replaces whatever lay between the path and the fragment, an old "?..." or nothing, with the
    // new text; an empty encoded string removes the query.
    href_.replace(start, end - start, encoded);
    layout_.query_start = query ? start : std::string::npos;
    if (layout_.fragment_start != std::string::npos) {
        // The fragment shifts by the change in query length, so its '#' now sits right after the
        // new query text.
        layout_.fragment_start = start + encoded.size();
    }
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    const std::size_t start =
        layout_.fragment_start != std::string::npos ? layout_.fragment_start : href_.size();
    // Cutting at the old '#' drops any previous fragment; with none, start equals href_.size() and
    // resize changes nothing.
    href_.resize(start);
    layout_.fragment_start = std::string::npos;
    if (fragment) {
        const CleanInput clean(*fragment);
        layout_.fragment_start = start;
        href_.push_back('#');
        append_percent_encoded(href_, clean.view(), EncodeSet::fragment);
    }
}

}  // namespace velmora::url
