/*
 * Builds the self-contained HTML page shown when a page fails to load. The reason and the address
 * are escaped before they enter the markup, and an address over 1000 bytes is cut at a character
 * boundary and marked with an ellipsis. A retry link is added only for a complete http or https
 * address.
 */
#include "shell/load_error_page.hpp"

namespace velmora::shell {
namespace {

std::string escape_html(std::string_view text) {
    std::string escaped;
    // The result is never shorter than the input, so its length is a lower bound.
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            // Both quote characters are escaped, so the text cannot close an attribute in either
            // quoting style.
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Very long addresses would bury the reason; the start says where it was.
std::string_view shortened(std::string_view text) {
    constexpr std::size_t longest = 1000;
    if (text.size() <= longest) {
        return text;
    }
    std::size_t end = longest;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls before a lead byte: if
    // byte 1000 is the third byte of a character starting at 998, the cut is at 998.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Only a web address makes a plain link: anything else could run as script.
bool is_web_address(std::string_view url) {
    auto starts_with = [url](std::string_view prefix) {
        if (url.size() < prefix.size()) {
            return false;
        }
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) {
                return false;
            }
        }
        return true;
    };
    return starts_with("https://") || starts_with("http://");
}

// A link to the failed address, when the whole of it can be given.
std::string try_again_link(std::string_view url) {
    // A cut address would point somewhere else, so no link is made for one over 1000 bytes.
    if (!is_web_address(url) || shortened(url).size() < url.size()) {
        return "";
    }
    return "<p><a href=\"" + escape_html(url) + "\">Try again</a></p>\n";
}

}  // namespace

std::string load_error_page(std::string_view url, std::string_view reason) {
    // The policy allows no scripts, images or other loads, only the inline style block.
    return R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>Velmora could not load this page</title>
<style>
  html, body { margin: 0; height: 100%; background: #0F172A; color: #E2E8F0;
               font: 16px/1.5 system-ui, sans-serif; }
  main { max-width: 40em; padding: 15vh 2em 0; margin: 0 auto; }
  h1 { font-size: 1.5em; font-weight: 600; color: #F8FAFC; margin: 0 0 0.75em; }
  p { margin: 0 0 0.75em; overflow-wrap: anywhere; }
  .url { color: #94A3B8; font-size: 0.875em; }
  a { color: #5EEAD4; }
</style></head>
<body><main>
<h1>Velmora could not load this page</h1>
<p>)" + escape_html(reason) +
           R"(</p>
<p class="url">)" +
           escape_html(shortened(url)) + (url.size() > shortened(url).size() ? "\u2026" : "") +
           R"(</p>
)" + try_again_link(url) +
           R"(</main></body></html>
)";
}

}  // namespace velmora::shell
