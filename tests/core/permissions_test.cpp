/*
 * Tests the permission table, which decides whether a command may run given the command name, the
 * window label and the page URL. Most tests use the table built from the program's own
 * configuration, built once and shared. Others build small tables from inline JSON and an origin
 * to test deny grants, unknown permissions and patterns that do not parse. The case list fixes
 * which paths, schemes, hosts, ports and windows each command accepts. name_pattern_matches is
 * tested on its own.
 */
#include "core/common/permissions.hpp"

#include <gtest/gtest.h>

#include "core/common/config.hpp"

namespace velmora {
namespace {

// The table is built on the first call and kept for the process. value() throws if the
// configuration could not be built, which fails whichever test asked first.
const PermissionTable& table() {
    static const auto config = build_configuration();
    return config.value().permissions;
}

// Every locale the service serves gets the same pages: sign-in for the
// sign-in command, the app's pages for the others, and only in the main window.
// Stopping a capture is admitted on every page of the app, so a page that moved
// away within its document can still release the microphone.
TEST(Permissions, EveryLocaleAdmitsTheSameCommandsOnTheSamePages) {
    const std::string origin = "https://app.velmora.io/";
    for (const char* locale : {"en-us", "en-ca", "fr-ca"}) {
        const std::string base = origin + locale;
        for (const char* page : {"/signin", "/signup"}) {
            EXPECT_TRUE(table().admits("begin_native_auth", "main", base + page)) << base + page;
            EXPECT_TRUE(table().admits("stop_capture", "main", base + page)) << base + page;
            EXPECT_FALSE(table().admits("start_capture", "main", base + page)) << base + page;
        }
        for (const char* page : {"/orgs/1", "/dashboard", "/settings/profile", "/session/2"}) {
            for (const char* command :
                 {"configure_dictation", "report_dictation_phase", "start_capture", "stop_capture",
                  "list_input_devices", "paste_dictation"}) {
                EXPECT_TRUE(table().admits(command, "main", base + page)) << command << base + page;
                // The same commands called from the overlay window are refused on every page.
                EXPECT_FALSE(table().admits(command, "dictation-overlay", base + page));
            }
            EXPECT_FALSE(table().admits("begin_native_auth", "main", base + page)) << base + page;
        }
    }
}

TEST(Permissions, GrantingADenyPermissionAdmitsNothing) {
    // A grant naming deny-c admits nothing for c, yet it does not block the allow-d grant beside
    // it on the same pages.
    auto built = build_permission_table(
        R"({"commands":["c", "d"],"windows":["main"],"page_sets":{"p":["/x"]},
            "grants":[{"permission":"deny-c","pages":"p"},{"permission":"allow-d","pages":"p"}]})",
        "https://app.velmora.io");
    ASSERT_TRUE(built);
    EXPECT_FALSE(built->admits("c", "main", "https://app.velmora.io/x"));
    EXPECT_TRUE(built->admits("d", "main", "https://app.velmora.io/x"));
    // allow-e names a command absent from commands, so the build fails and its error names the
    // permission.
    auto unknown = build_permission_table(
        R"({"commands":["c"],"windows":["main"],"page_sets":{"p":["/x"]},
            "grants":[{"permission":"allow-e","pages":"p"}]})",
        "https://app.velmora.io");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown permission allow-e");
}

struct AclCase {
    const char* command;
    const char* window;
    const char* url;
    bool admitted;
};

// These are the five commands that share the app page set. stop_capture is tested separately
// because its pages are wider.
constexpr const char* five[] = {"configure_dictation", "report_dictation_phase", "start_capture",
                                "list_input_devices", "paste_dictation"};

std::vector<AclCase> acl_cases() {
    // Sign-in admits only the exact path. Query and fragment are ignored, but a trailing slash or
    // an extra segment fails. Command names must match exactly in case and whitespace, and
    // commands absent from the table are refused.
    std::vector<AclCase> cases{
        {"begin_native_auth", "main", "https://app.velmora.io/en-us/signin", true},
        {"begin_native_auth", "main", "https://app.velmora.io/fr-ca/signup?next=x#top", true},
        {"begin_native_auth", "main", "https://app.velmora.io/en-us/signin/", false},
        {"begin_native_auth", "main", "https://app.velmora.io/en-us/signin/extra", false},
        {"begin_native_auth", "main", "https://app.velmora.io/en-us/dashboard", false},
        {"begin_native_auth", "dictation-overlay", "https://app.velmora.io/en-us/signin", false},
        {"begin_native_auth", "main", "http://app.velmora.io/en-us/signin", false},
        {"Begin_native_auth", "main", "https://app.velmora.io/en-us/signin", false},
        {"begin_native_auth ", "main", "https://app.velmora.io/en-us/signin", false},
        {"plugin:process|exit", "main", "https://app.velmora.io/en-us/dashboard", false},
        {"open_url", "main", "https://app.velmora.io/en-us/dashboard", false},
    };
    // Stopping is admitted on every page of the app origin, so that a page
    // whose address moved away can still release the microphone.
    for (auto [url, admitted] : std::initializer_list<std::pair<const char*, bool>>{
             {"https://app.velmora.io/en-us/signin", true},
             {"https://app.velmora.io/", true},
             {"https://app.velmora.io/en-us/orgs", true},
             {"https://app.velmora.io/anything/at/all?x=1#y", true},
             {"http://app.velmora.io/en-us/signin", false},
             {"https://www.velmora.io/en-us/dashboard", false},
             {"https://app.velmora.io:8443/en-us/dashboard", false},
             {"not a url", false},
         }) {
        cases.push_back({"stop_capture", "main", url, admitted});
    }
    // Even the widest page set is held to the main window.
    cases.push_back({"stop_capture", "dictation-overlay", "https://app.velmora.io/", false});
    for (const char* command : five) {
        // Page entries behave differently. /orgs alone fails while /orgs/ passes, and /session
        // alone fails while /session/42 passes. /dashboard and /settings match as prefixes, so
        // /dashboards and /settingsx pass. Locales match only in the listed lowercase forms, and
        // scheme, host and port must equal the origin.
        for (auto [url, admitted] : std::initializer_list<std::pair<const char*, bool>>{
                 {"https://app.velmora.io/en-us/orgs/", true},
                 {"https://app.velmora.io/en-us/orgs/abc/def", true},
                 {"https://app.velmora.io/en-us/orgs", false},
                 {"https://app.velmora.io/en-ca/dashboard", true},
                 {"https://app.velmora.io/en-ca/dashboard/x", true},
                 {"https://app.velmora.io/en-ca/dashboards", true},
                 {"https://app.velmora.io/en-us/settings", true},
                 {"https://app.velmora.io/en-us/settingsx", true},
                 {"https://app.velmora.io/en-us/session/42", true},
                 {"https://app.velmora.io/en-us/session", false},
                 {"https://app.velmora.io/EN-US/orgs/x", false},
                 {"https://app.velmora.io/de-de/orgs/x", false},
                 {"http://app.velmora.io/en-us/orgs/x", false},
                 {"https://www.velmora.io/en-us/orgs/x", false},
                 {"https://app.velmora.io:8443/en-us/orgs/x", false},
                 {"https://app.velmora.io/en-us/signin", false},
                 {"not a url", false},
             }) {
            cases.push_back({command, "main", url, admitted});
        }
        cases.push_back(
            {command, "dictation-overlay", "https://app.velmora.io/en-us/orgs/x", false});
    }
    return cases;
}

TEST(Permissions, AdmitOnlyGrantedPagesOfTheMainWindow) {
    // Each case is streamed on failure because the list holds over a hundred entries.
    for (const auto& c : acl_cases()) {
        EXPECT_EQ(table().admits(c.command, c.window, c.url), c.admitted)
            << c.command << " " << c.window << " " << c.url;
    }
}

TEST(Permissions, NamePatternsUseStarAndQuestionMark) {
    // Matching is whole-string and case-sensitive: * takes any run of characters, even an empty
    // one, and ? takes exactly one.
    EXPECT_TRUE(name_pattern_matches("main", "main"));
    EXPECT_FALSE(name_pattern_matches("main", "main2"));
    EXPECT_FALSE(name_pattern_matches("main", "Main"));
    EXPECT_TRUE(name_pattern_matches("ma*", "main"));
    EXPECT_TRUE(name_pattern_matches("m?in", "main"));
    EXPECT_TRUE(name_pattern_matches("*", ""));
    EXPECT_FALSE(name_pattern_matches("?", ""));
    EXPECT_TRUE(name_pattern_matches("*-overlay", "dictation-overlay"));
}

TEST(Permissions, APatternThatDoesNotParseIsAnError) {
    // Page entries are parsed when the table is built, so an unbalanced one fails the build rather
    // than a later check. Text that is not JSON fails too.
    auto broken = build_permission_table(
        R"({"commands":["c"],"windows":["main"],
            "page_sets":{"p":["/x/(unclosed"]},
            "grants":[{"permission":"allow-c","pages":"p"}]})",
        "https://app.velmora.io");
    EXPECT_FALSE(broken.has_value());
    EXPECT_FALSE(build_permission_table("{", "https://app.velmora.io").has_value());
}

}  // namespace
}  // namespace velmora
