/*
 * Decides which native commands a webview page may call. allowed admits only the "main" webview on
 * the app origin without credentials, lets stop_capture through there, and otherwise matches the
 * path's first two segments against locales and page names read once from the compiled-in
 * permission table. DocumentTrust keeps the document the main window last started loading, and
 * command_gate runs the dispatcher only when both that document and the webview's current URL
 * pass.
 */
#include "core/policy/ipc_policy.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/common/config_sources.hpp"
#include "core/common/expect.hpp"
#include "core/common/origin.hpp"

namespace velmora::ipc_policy {
namespace {

using Words = std::set<std::string, std::less<>>;

bool one_of(const Words& words, std::string_view word) {
    return words.contains(word);
}

// Path segments as stored (still percent-encoded), with the outer slashes removed.
std::vector<std::string_view> segments(std::string_view path) {
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    // An empty or all-slash path gives one empty segment, and inner doubled slashes give empty
    // segments: "/en//app/" becomes ["en", "", "app"].
    std::vector<std::string_view> parts;
    while (true) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return parts;
        }
        path.remove_prefix(slash + 1);
    }
}

// The locales and page names of the permission table's page sets.
struct PageSets {
    Words locales;
    Words sign_in_pages;
    Words app_pages;
};

// Each pattern of a set is "/<locale>/<page>", the page perhaps followed by "*" or "/*".
void read_page_set(const nlohmann::json& page_sets, const char* name, Words& locales,
                   Words& pages) {
    auto set = page_sets.find(name);
    expect(set != page_sets.end() && set->is_array(), "the permission table has its page sets");
    for (const auto& pattern : *set) {
        expect(pattern.is_string(), "page patterns are strings");
        auto parts = segments(pattern.get_ref<const std::string&>());
        expect(parts.size() >= 2, "page patterns name a locale and a page");
        auto page = parts[1];
        while (page.ends_with('*')) {
            page.remove_suffix(1);
        }
        // Locales from both sets go into one set, so a locale listed only for sign-in pages also
        // matches app pages.
        locales.emplace(parts[0]);
        pages.emplace(page);
    }
}

const PageSets& page_sets() {
    // Parsed once, on first use; a table without well-formed page sets fails an expect check
    // rather than giving empty sets.
    static const PageSets sets = [] {
        auto table = nlohmann::json::parse(config_sources::permissions, nullptr, false);
        expect(table.is_object() && table.contains("page_sets"),
               "the compiled-in permission table parses");
        const auto& named = table["page_sets"];
        PageSets read;
        read_page_set(named, "sign-in", read.locales, read.sign_in_pages);
        read_page_set(named, "app", read.locales, read.app_pages);
        return read;
    }();
    return sets;
}

}  // namespace

bool allowed(std::string_view command, std::string_view label, const url::Url& url) {
    if (label != "main" || !origin::is_app_origin_without_credentials(url)) {
        return false;
    }
    // A page whose address moved on (history.pushState) must still be able to
    // let go of the microphone it holds; stopping harms nobody.
    if (command == "stop_capture") {
        return true;
    }
    const auto& sets = page_sets();
    auto parts = segments(url.path());
    if (parts.size() < 2 || !one_of(sets.locales, parts[0])) {
        return false;
    }
    if (command == "begin_native_auth") {
        // Sign-in needs exactly two segments, as in "/en/login"; other commands accept deeper
        // paths under an app page, such as "/en/app/x".
        return parts.size() == 2 && one_of(sets.sign_in_pages, parts[1]);
    }
    return one_of(sets.app_pages, parts[1]);
}

void DocumentTrust::record(std::optional<url::Url> document_url) {
    if (auto locked = document_url_.lock()) {
        **locked = std::move(document_url);
    }
}

bool DocumentTrust::permits(std::string_view command, std::string_view label) {
    // The URL is copied under the lock and judged after it is released, so the policy check never
    // runs while the lock is held.
    std::optional<url::Url> copy;
    {
        auto locked = document_url_.lock();
        if (!locked) {
            return false;
        }
        copy = **locked;
    }
    // No recorded document, or a poisoned lock, refuses every command.
    return copy && allowed(command, label, *copy);
}

bool page_admits(DocumentTrust& trust, std::string_view command, std::string_view label,
                 const std::optional<std::string>& current_url) {
    if (!trust.permits(command, label)) {
        return false;
    }
    auto parsed = current_url ? url::parse(*current_url) : tl::unexpected(url::ParseError{});
    return parsed && allowed(command, label, *parsed);
}

bool command_gate(DocumentTrust& trust, shell::Invocation& invocation,
                  const shell::CommandEntry& dispatcher) {
    if (!page_admits(trust, invocation.command, invocation.source->label(),
                     invocation.source->current_url())) {
        // A refused call is answered here and reported as handled, so the dispatcher never sees
        // it; otherwise the dispatcher's own result is returned.
        invocation.responder->reject(refusal);
        return true;
    }
    return dispatcher(invocation);
}

}  // namespace velmora::ipc_policy
