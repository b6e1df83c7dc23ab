#include "shell/load_error_page.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(LoadErrorPage, SaysWhatFailedWithMarkupShownAsText) {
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
