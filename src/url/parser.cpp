/*
 * Implements the URL parser as a Machine whose state methods call one another in tail position.
 * They append straight to one output string and record in Layout where each component starts and
 * ends. Relative input copies slices of the base URL's serialisation by its layout offsets, so
 * those offsets must match base_href exactly. Dot segments are folded and Windows drive letters
 * fixed as each path segment ends. replace_path rebuilds only the path of an existing Url and
 * reattaches its query and fragment.
 */
#include "url/parser.hpp"

#include <array>
#include <charconv>

#include "url/host.hpp"
#include "url/input.hpp"
#include "url/percent_encoding.hpp"
#include "url/scheme.hpp"

namespace velmora::url {
namespace detail {
namespace {

using Result = tl::expected<Url, ParseError>;
// at() returns this past the end. Bytes are read as unsigned char, so it never equals a real byte.
constexpr int kEof = -1;
constexpr std::size_t npos = std::string::npos;

bool is_ascii_alpha(int c) {
    // Setting bit 0x20 folds upper-case letters onto lower-case ones, so one range test covers
    // both; kEof stays negative and fails.
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_scheme_char(int c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Bytes a path segment copies as they are: no delimiter, nothing to encode.
constexpr std::array<bool, 256> make_plain_path_bytes() {
    // A run in run_path stops at any excluded byte so its loop can test that byte for '/', '\\',
    // '?' or '#'. '%' is plain, so escapes already present stay in the same run.
    std::array<bool, 256> plain{};
    for (int b = 0x21; b < 0x7F; ++b) {
        plain[b] = true;
    }
    for (unsigned char c : std::string_view("\"#<>?`{}^/\\")) {
        plain[c] = false;
    }
    return plain;
}
constexpr std::array<bool, 256> kPlainPathBytes = make_plain_path_bytes();

bool is_plain_path_byte(char c) {
    return kPlainPathBytes[static_cast<unsigned char>(c)];
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// True for "c:", "c|/x" or "C:#f", but not for "c:x", where the letter begins a longer segment.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
        return false;
    }
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_encoded_dot(std::string_view s) {
    return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

bool is_single_dot_segment(std::string_view s) {
    return s == "." || is_encoded_dot(s);
}

// Accepts "..", ".%2e", "%2e." and "%2e%2e", with the e in either case.
bool is_double_dot_segment(std::string_view s) {
    switch (s.size()) {
        case 2:
            return s == "..";
        case 4:
            return (s[0] == '.' && is_encoded_dot(s.substr(1))) ||
                   (s[3] == '.' && is_encoded_dot(s.substr(0, 3)));
        case 6:
            return is_encoded_dot(s.substr(0, 3)) && is_encoded_dot(s.substr(3));
        default:
            return false;
    }
}

tl::unexpected<ParseError> failure(const char* message) {
    return tl::unexpected(ParseError{message});
}

// Runs the parser's states, writing the serialisation as it goes.
class Machine {
  public:
    Machine(std::string_view input, const Url* base) : in_(input), base_(base) {
        out_.reserve(input.size() + 16);
    }

    Result run();
    Url replace_path(const Url& url);

  private:
    int at(std::size_t i) const {
        return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
    }
    bool special() const { return l_.scheme_kind != SchemeKind::not_special; }
    bool is_file() const { return l_.scheme_kind == SchemeKind::file; }
    bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }
    // base_layout and base_href require base_ to be non-null.
    const Layout& base_layout() const { return Parser::layout(*base_); }
    const std::string& base_href() const { return Parser::href(*base_); }
    bool base_is_file() const {
        return base_ != nullptr && base_layout().scheme_kind == SchemeKind::file;
    }
    std::size_t skip_slashes(std::size_t p) const {
        while (at(p) == '/' || at(p) == '\\') {
            ++p;
        }
        return p;
    }

    void write_scheme(std::string_view scheme);
    void set_empty_credentials();
    Result after_scheme(std::size_t p);
    Result no_scheme();
    Result relative(std::size_t p);
    Result authority(std::size_t p);
    Result file(std::size_t p);
    Result path_start(std::size_t p);
    Result path(std::size_t p);
    Result opaque_path(std::size_t p);
    Result query(std::size_t p);
    Result fragment(std::size_t p);
    Result finish();

    std::size_t run_path(std::size_t p, bool state_override);
    void finish_segment(std::size_t mark, bool followed_by_slash);
    void shorten_path();
    void copy_base_authority();
    void copy_base_path();
    void copy_base_query();
    bool append_port(std::string_view digits);

    std::string_view in_;
    const Url* base_;
    std::string out_;
    Layout l_;
};

// Lower-cases all of out_, which at both call sites holds only the scheme. It then puts the host,
// authority and credential offsets just past the ':', so a URL without an authority has them
// empty.
void Machine::write_scheme(std::string_view scheme) {
    out_.append(scheme);
    for (char& c : out_) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    }
    l_.scheme_end = out_.size();
    out_.push_back(':');
    l_.scheme_kind = classify_scheme(std::string_view(out_).substr(0, l_.scheme_end));
    l_.host_start = l_.host_end = l_.authority_end = out_.size();
    set_empty_credentials();
}

void Machine::set_empty_credentials() {
    l_.username_start = l_.username_end = l_.password_start = l_.password_end = out_.size();
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.', ending at ':'. Anything else,
// such as "1a:x" or "a b:", is parsed relative to base_.
Result Machine::run() {
    if (is_ascii_alpha(at(0))) {
        std::size_t end = 1;
        while (is_scheme_char(at(end))) {
            ++end;
        }
        if (at(end) == ':') {
            write_scheme(in_.substr(0, end));
            return after_scheme(end + 1);
        }
    }
    return no_scheme();
}

Result Machine::after_scheme(std::size_t p) {
    if (is_file()) {
        return file(p);
    }
    if (special()) {
        const bool same_as_base =
            base_ != nullptr && base_->scheme() == std::string_view(out_).substr(0, l_.scheme_end);
        if (same_as_base && !(at(p) == '/' && at(p + 1) == '/')) {
            return relative(p);
        }
        return authority(skip_slashes(p));
    }
    // A non-special scheme with a single '/' has a path but no authority, as in "foo:/x"; without
    // '/', the rest is an opaque path.
    if (at(p) == '/') {
        if (at(p + 1) == '/') {
            return authority(p + 2);
        }
        l_.path_start = out_.size();
        return path(p + 1);
    }
    return opaque_path(p);
}

Result Machine::no_scheme() {
    if (base_ == nullptr) {
        return failure("relative URL without a base");
    }
    const Layout& base = base_layout();
    // Against an opaque base only a fragment is allowed. The base is copied up to its old
    // fragment, and its layout still holds because that prefix is unchanged.
    if (base.opaque_path) {
        if (at(0) != '#') {
            return failure("relative URL against a base with an opaque path");
        }
        const std::size_t end =
            base.fragment_start == npos ? base_href().size() : base.fragment_start;
        out_.assign(base_href(), 0, end);
        l_ = base;
        l_.fragment_start = npos;
        return fragment(1);
    }
    write_scheme(base_->scheme());
    if (is_file()) {
        return file(0);
    }
    return relative(0);
}

// A single slash keeps the base's authority and starts a new path. Otherwise parsing starts from
// the base path: empty input also keeps its query, '?' replaces it, and '#' keeps it and adds a
// fragment. Path text first drops the base's last segment, so "c" against "/a/b" becomes "/a/c".
Result Machine::relative(std::size_t p) {
    const int c = at(p);
    if (is_slash(c)) {
        const int next = at(p + 1);
        if (special() && (next == '/' || next == '\\')) {
            return authority(skip_slashes(p + 2));
        }
        if (!special() && next == '/') {
            return authority(p + 2);
        }
        copy_base_authority();
        l_.path_start = out_.size();
        return path(p + 1);
    }
    copy_base_authority();
    l_.path_start = out_.size();
    copy_base_path();
    if (c == kEof) {
        copy_base_query();
        return finish();
    }
    if (c == '?') {
        return query(p + 1);
    }
    if (c == '#') {
        copy_base_query();
        return fragment(p + 1);
    }
    shorten_path();
    return path(p);
}

// The authority runs to the first '/', '?', '#' or, for special schemes, '\\'. Credentials end at
// its last '@', so in "a@b@h" they are "a@b". They split at their first ':' into username and
// password. An empty password writes no ':', and '@' is written only when something precedes it.
Result Machine::authority(std::size_t p) {
    out_.append("//");
    l_.host_null = false;
    std::size_t end = p;
    while (end < in_.size()) {
        const char c = in_[end];
        if (c == '/' || c == '?' || c == '#' || (c == '\\' && special())) {
            break;
        }
        ++end;
    }
    set_empty_credentials();
    const std::size_t at_sign = in_.substr(p, end - p).rfind('@');
    if (at_sign != npos) {
        const std::string_view credentials = in_.substr(p, at_sign);
        const std::size_t colon = credentials.find(':');
        append_percent_encoded(out_, credentials.substr(0, colon), EncodeSet::userinfo);
        l_.username_end = l_.password_start = l_.password_end = out_.size();
        if (colon != npos && colon + 1 < credentials.size()) {
            out_.push_back(':');
            l_.password_start = out_.size();
            append_percent_encoded(out_, credentials.substr(colon + 1), EncodeSet::userinfo);
            l_.password_end = out_.size();
        }
        if (out_.size() > l_.username_start) {
            out_.push_back('@');
        }
        p += at_sign + 1;
        if (p == end) {
            return failure("credentials without a host");
        }
    }
    std::size_t host_end = p;
    bool inside_brackets = false;
    // Colons inside brackets belong to an IPv6 literal, so "[::1]:8080" splits at the colon after
    // ']'.
    for (; host_end < end; ++host_end) {
        const char c = in_[host_end];
        if (c == '[') {
            inside_brackets = true;
        } else if (c == ']') {
            inside_brackets = false;
        } else if (c == ':' && !inside_brackets) {
            break;
        }
    }
    const std::string_view host_text = in_.substr(p, host_end - p);
    if (host_text.empty() && (special() || host_end < end)) {
        return failure("missing host");
    }
    l_.host_start = out_.size();
    if (auto host = append_host(out_, host_text, special()); !host) {
        return tl::unexpected(std::move(host.error()));
    }
    l_.host_end = out_.size();
    if (host_end < end && !append_port(in_.substr(host_end + 1, end - host_end - 1))) {
        return failure("invalid port");
    }
    l_.authority_end = out_.size();
    return path_start(end);
}

// Checking after each digit rejects the value as soon as it passes 65535, before it could wrap.
// Empty digits are accepted and write nothing. A value equal to default_port for the scheme kind
// is dropped without setting l_.port.
bool Machine::append_port(std::string_view digits) {
    std::uint32_t value = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) {
            return false;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            return false;
        }
    }
    if (digits.empty() || value == default_port(l_.scheme_kind)) {
        return true;
    }
    l_.port = static_cast<std::uint16_t>(value);
    char text[8];
    text[0] = ':';
    const auto end = std::to_chars(text + 1, text + sizeof text, value).ptr;
    out_.append(text, static_cast<std::size_t>(end - text));
    return true;
}

Result Machine::file(std::size_t p) {
    l_.host_null = false;
    const int c = at(p);
    if (c == '/' || c == '\\') {
        const int next = at(p + 1);
        if (next == '/' || next == '\\') {
            const std::size_t host_begin = p + 2;
            std::size_t end = host_begin;
            while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' &&
                   in_[end] != '#') {
                ++end;
            }
            const std::string_view host_text = in_.substr(host_begin, end - host_begin);
            out_.append("//");
            set_empty_credentials();
            l_.host_start = out_.size();
            if (is_windows_drive_letter(host_text)) {
                l_.host_end = l_.authority_end = l_.path_start = out_.size();
                return path(host_begin);
            }
            if (!host_text.empty()) {
                if (auto host = append_host(out_, host_text, true); !host) {
                    return tl::unexpected(std::move(host.error()));
                }
                if (std::string_view(out_).substr(l_.host_start) == "localhost") {
                    out_.resize(l_.host_start);
                }
            }
            l_.host_end = l_.authority_end = out_.size();
            return path_start(end);
        }
        if (base_is_file()) {
            copy_base_authority();
        } else {
            out_.append("//");
            set_empty_credentials();
            l_.host_start = l_.host_end = l_.authority_end = out_.size();
        }
        l_.path_start = out_.size();
        if (base_is_file() && !starts_with_windows_drive_letter(in_.substr(p + 1))) {
            const Layout& base = base_layout();
            const std::string_view base_path =
                std::string_view(base_href()).substr(base.path_start);
            if (base_path.size() >= 3 && is_ascii_alpha(base_path[1]) && base_path[2] == ':' &&
                (base_path.size() == 3 || base_path[3] == '/' || base_path[3] == '?' ||
                 base_path[3] == '#')) {
                out_.append(base_path.substr(0, 3));
            }
        }
        return path(p + 1);
    }
    // Without a slash, a file base resolves like relative(). Input starting with a drive letter
    // discards the whole base path instead of only its last segment.
    if (base_is_file()) {
        copy_base_authority();
        l_.path_start = out_.size();
        copy_base_path();
        if (c == kEof) {
            copy_base_query();
            return finish();
        }
        if (c == '?') {
            return query(p + 1);
        }
        if (c == '#') {
            copy_base_query();
            return fragment(p + 1);
        }
        if (starts_with_windows_drive_letter(in_.substr(p))) {
            out_.resize(l_.path_start);
        } else {
            shorten_path();
        }
        return path(p);
    }
    // Without a file base, the input is all path under an empty host.
    out_.append("//");
    set_empty_credentials();
    l_.host_start = l_.host_end = l_.authority_end = l_.path_start = out_.size();
    return path(p);
}

Result Machine::path_start(std::size_t p) {
    l_.path_start = out_.size();
    const int c = at(p);
    if (special()) {
        return path(c == '/' || c == '\\' ? p + 1 : p);
    }
    if (c == '?') {
        return query(p + 1);
    }
    if (c == '#') {
        return fragment(p + 1);
    }
    if (c == kEof) {
        return finish();
    }
    return path(c == '/' ? p + 1 : p);
}

Result Machine::path(std::size_t p) {
    p = run_path(p, false);
    const int c = at(p);
    if (c == '?') {
        return query(p + 1);
    }
    if (c == '#') {
        return fragment(p + 1);
    }
    return finish();
}

// Each pass writes '/' and one segment, passing runs of plain bytes to the encoder together. With
// state_override, '?' and '#' stay in the segment. Returns the position of the byte that ended the
// last segment.
std::size_t Machine::run_path(std::size_t p, bool state_override) {
    const bool backslash_is_slash = special();
    while (true) {
        const std::size_t mark = out_.size();
        out_.push_back('/');
        int c = at(p);
        while (c != kEof && c != '/' && !(c == '\\' && backslash_is_slash) &&
               (state_override || (c != '?' && c != '#'))) {
            std::size_t run_end = p + 1;
            while (run_end < in_.size() && is_plain_path_byte(in_[run_end])) {
                ++run_end;
            }
            append_percent_encoded(out_, in_.substr(p, run_end - p), EncodeSet::path);
            p = run_end;
            c = at(p);
        }
        const bool slash = c == '/' || (c == '\\' && backslash_is_slash);
        finish_segment(mark, slash);
        if (!slash) {
            return p;
        }
        ++p;
    }
}

// The segment is whatever follows the '/' at mark. ".." removes itself and the previous segment,
// and "." removes itself. At the end of the path a '/' is put back, so "/a/b/.." and "/a/." both
// give "/a/". A drive letter as the first file segment gets ':' for '|': "/c|" becomes "/c:".
void Machine::finish_segment(std::size_t mark, bool followed_by_slash) {
    const std::string_view segment = std::string_view(out_).substr(mark + 1);
    if (is_double_dot_segment(segment)) {
        out_.resize(mark);
        shorten_path();
        if (!followed_by_slash) {
            out_.push_back('/');
        }
    } else if (is_single_dot_segment(segment)) {
        out_.resize(mark);
        if (!followed_by_slash) {
            out_.push_back('/');
        }
    } else if (is_file() && mark == l_.path_start && is_windows_drive_letter(segment)) {
        out_[mark + 2] = ':';
    }
}

// Cuts out_ back to its last '/', dropping the last segment ("/a/b" becomes "/a"), but leaves a
// lone file drive letter such as "/C:" in place.
void Machine::shorten_path() {
    const std::size_t length = out_.size() - l_.path_start;
    if (length == 0) {
        return;
    }
    if (is_file() && length == 3 && is_ascii_alpha(out_[l_.path_start + 1]) &&
        out_[l_.path_start + 2] == ':') {
        return;
    }
    out_.resize(out_.rfind('/'));
}

void Machine::copy_base_authority() {
    // The scheme is the base's, so every offset up to the path is the base's too.
    const Layout& base = base_layout();
    // Copies from just after the base's ':' up to its authority_end, taking the "//", credentials,
    // host and port.
    out_.append(base_href(), base.scheme_end + 1, base.authority_end - base.scheme_end - 1);
    l_.username_start = base.username_start;
    l_.username_end = base.username_end;
    l_.password_start = base.password_start;
    l_.password_end = base.password_end;
    l_.host_start = base.host_start;
    l_.host_end = base.host_end;
    l_.authority_end = base.authority_end;
    l_.host_null = base.host_null;
    l_.port = base.port;
}

void Machine::copy_base_path() {
    const Layout& base = base_layout();
    std::size_t end = base.query_start != npos ? base.query_start : base.fragment_start;
    if (end == npos) {
        end = base_href().size();
    }
    out_.append(base_href(), base.path_start, end - base.path_start);
}

void Machine::copy_base_query() {
    const Layout& base = base_layout();
    if (base.query_start == npos) {
        return;
    }
    const std::size_t end = base.fragment_start == npos ? base_href().size() : base.fragment_start;
    l_.query_start = out_.size();
    out_.append(base_href(), base.query_start, end - base.query_start);
}

Result Machine::opaque_path(std::size_t p) {
    l_.opaque_path = true;
    l_.path_start = out_.size();
    for (;; ++p) {
        const int c = at(p);
        if (c == '?') {
            return query(p + 1);
        }
        if (c == '#') {
            return fragment(p + 1);
        }
        if (c == kEof) {
            return finish();
        }
        if (c == ' ') {
            // Spaces that would end the path are dropped.
            std::size_t run_end = p + 1;
            while (at(run_end) == ' ') {
                ++run_end;
            }
            const int next = at(run_end);
            if (next != '?' && next != '#' && next != kEof) {
                out_.append(run_end - p, ' ');
            }
            // p lands on the last space, so the loop's increment moves past the whole run.
            p = run_end - 1;
        } else {
            // Every other byte is encoded one at a time with the c0_control set.
            append_percent_encoded(out_, in_.substr(p, 1), EncodeSet::c0_control);
        }
    }
}

// Everything up to the first '#' is the query, so any later '#' falls inside the fragment. Special
// schemes use their own encode set.
Result Machine::query(std::size_t p) {
    l_.query_start = out_.size();
    out_.push_back('?');
    std::size_t end = in_.find('#', p);
    if (end == npos) {
        end = in_.size();
    }
    append_percent_encoded(out_, in_.substr(p, end - p),
                           special() ? EncodeSet::special_query : EncodeSet::query);
    if (end < in_.size()) {
        return fragment(end + 1);
    }
    return finish();
}

Result Machine::fragment(std::size_t p) {
    l_.fragment_start = out_.size();
    out_.push_back('#');
    append_percent_encoded(out_, in_.substr(p), EncodeSet::fragment);
    return finish();
}

Result Machine::finish() {
    // A path starting with an empty segment would read as an authority without "/.".
    if (l_.host_null && !l_.opaque_path) {
        const std::size_t ps = l_.path_start;
        // For example, "foo:/..//x" folds to the path "//x" and is written "foo:/.//x". The query
        // and fragment offsets shift by the two inserted bytes.
        if (out_.size() >= ps + 2 && out_[ps] == '/' && out_[ps + 1] == '/') {
            out_.insert(ps, "/.");
            l_.path_start += 2;
            if (l_.query_start != npos) {
                l_.query_start += 2;
            }
            if (l_.fragment_start != npos) {
                l_.fragment_start += 2;
            }
        }
    }
    return Parser::make(std::move(out_), l_);
}

// Keeps everything before the path, rebuilds the path from the input with the state override, and
// reattaches the old query and fragment. Empty input gives a special URL the path "/", a URL with
// a host an empty path, and one without a host "/".
Url Machine::replace_path(const Url& url) {
    const Layout& old = Parser::layout(url);
    const std::string& old_href = Parser::href(url);
    l_ = old;
    out_.assign(old_href, 0, old.authority_end);
    l_.path_start = out_.size();
    l_.query_start = l_.fragment_start = npos;
    const int c = at(0);
    if (special()) {
        run_path(c == '/' || c == '\\' ? 1 : 0, true);
    } else if (c != kEof) {
        run_path(c == '/' ? 1 : 0, true);
    } else if (old.host_null) {
        out_.push_back('/');
    }
    // tail is where the old query or fragment began, and their new offsets keep the same distance
    // from it. With the old query at 20, the fragment at 25 and the new path ending at 15, they
    // move to 15 and 20.
    std::size_t tail = old.query_start != npos ? old.query_start : old.fragment_start;
    if (tail != npos) {
        if (old.query_start != npos) {
            l_.query_start = out_.size() + (old.query_start - tail);
        }
        if (old.fragment_start != npos) {
            l_.fragment_start = out_.size() + (old.fragment_start - tail);
        }
        out_.append(old_href, tail);
    }
    return *finish();
}

}  // namespace

// Only parse trims C0 controls and spaces; replace_path cleans its input without trimming.
tl::expected<Url, ParseError> Parser::parse(std::string_view input, const Url* base) {
    const CleanInput clean(trim_c0_control_and_space(input));
    return Machine(clean.view(), base).run();
}

void Parser::replace_path(Url& url, std::string_view input) {
    // A URL with an opaque path keeps it unchanged.
    if (url.layout_.opaque_path) {
        return;
    }
    const CleanInput clean(input);
    url = Machine(clean.view(), nullptr).replace_path(url);
}

}  // namespace detail

tl::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
    return detail::Parser::parse(input, base);
}

}  // namespace velmora::url
