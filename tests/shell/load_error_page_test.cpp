/*
 * Tests shell::load_error_page, which builds an HTML page from a failed address and an error text.
 * Both inputs must appear HTML-escaped, and the page must never hold a script tag and must carry
 * default-src 'none'. A "Try again" link appears only for http or https addresses short enough to
 * show whole. A very long address is cut on a UTF-8 character boundary and ends in an ellipsis,
 * which keeps the page small.
 */
#include "shell/load_error_page.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(LoadErrorPage, SaysWhatFailedWithMarkupShownAsText) {
    // Both arguments carry <, >, &, quotes and apostrophes, so the test sees each escape: &lt;
    // &gt; &amp; &#39; &quot;.
    auto page = shell::load_error_page("https://app.velmora.io/a?b=<script>&c='d'",
                                       "Error resolving \"app\": <none>");
    EXPECT_NE(page.find("Velmora could not load this page"), std::string::npos);
    EXPECT_NE(page.find("https://app.velmora.io/a?b=&lt;script&gt;&amp;c=&#39;d&#39;"),
              std::string::npos);
    EXPECT_NE(page.find("Error resolving &quot;app&quot;: &lt;none&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    // Light text on the window's own background.
    EXPECT_NE(page.find("background: #0F172A; color: #E2E8F0"), std::string::npos);
}

// Only the http and https schemes get the link, in any letter case ("HTTP:"), and the href value
// is escaped too. javascript:, data:, other schemes and the empty string get neither a link nor
// the "Try again" text.
TEST(LoadErrorPage, OffersAPlainLinkToTheFailedWebAddressOnly) {
    struct Case {
        const char* url;
        const char* link;
    };
    const Case cases[] = {
        {"https://app.velmora.io/en-us/signin", "<a href=\"https://app.velmora.io/en-us/signin\">"},
        {"HTTP://app.velmora.io/a?b=\"c\"&d",
         "<a href=\"HTTP://app.velmora.io/a?b=&quot;c&quot;&amp;d\">"},
        {"javascript:alert(1)", nullptr},
        {"data:text/html,<b>x</b>", nullptr},
        {"vl-dictation://localhost/dictation.html", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto page = shell::load_error_page(c.url, "Could not connect");
        if (c.link == nullptr) {
            EXPECT_EQ(page.find("<a "), std::string::npos) << c.url;
            EXPECT_EQ(page.find("Try again"), std::string::npos) << c.url;
        } else {
            EXPECT_NE(page.find(std::string(c.link) + "Try again</a>"), std::string::npos) << page;
        }
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_NE(page.find("default-src 'none'"), std::string::npos) << "the page may run script";
    }
    // An address too long to show whole gets no link that would lead elsewhere.
    auto long_page =
        shell::load_error_page("https://app.velmora.io/" + std::string(2000, 'a'), "x");
    EXPECT_EQ(long_page.find("Try again"), std::string::npos);
}

// The 23-byte prefix and the 976 a's end at byte 999, so é takes bytes 999–1000. The a's must run
// straight into the ellipsis, and the two million b's must not push the page past 4000 bytes.
TEST(LoadErrorPage, AVeryLongAddressIsCutAtACharacterBoundary) {
    std::string url =
        "https://app.velmora.io/" + std::string(976, 'a') + "\u00e9" + std::string(2'000'000, 'b');
    auto page = shell::load_error_page(url, "too long");
    EXPECT_LT(page.size(), 4000u);
    // The two-byte character straddles the cut: it goes whole.
    EXPECT_NE(page.find(std::string(976, 'a') + "\u2026"), std::string::npos);
    EXPECT_NE(page.find("too long"), std::string::npos);
}

}  // namespace
}  // namespace velmora
