#include "core/common/permissions.hpp"

#include <gtest/gtest.h>

#include "core/common/config.hpp"

namespace velmora {
namespace {

const PermissionTable& table() {
    static const auto config = build_configuration();
    return config.value().permissions;
}

TEST(Permissions, TableHoldsSevenCommandsAndSixtySevenEntries) {
    std::size_t entries = 0;
    std::vector<std::string> commands;
    for (const auto& [command, grants] : table().grants) {
        commands.push_back(command);
        entries += grants.size();
        for (const auto& grant : grants) {
            EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_EQ(grant.url_pattern_text.rfind("https://app.velmora.io/", 0), 0u);
        }
    }
    EXPECT_EQ(commands,
              (std::vector<std::string>{
                  "begin_native_auth", "configure_dictation", "list_input_devices",
                  "paste_dictation", "report_dictation_phase", "start_capture", "stop_capture"}));
    EXPECT_EQ(entries, 67u);
    EXPECT_EQ(table().grants.at("begin_native_auth").size(), 6u);
    ASSERT_EQ(table().grants.at("stop_capture").size(), 1u);
    EXPECT_EQ(table().grants.at("stop_capture")[0].url_pattern_text, "https://app.velmora.io/*");
    EXPECT_EQ(table().manifest_key, "__app-acl__");
    ASSERT_EQ(table().manifest.size(), 14u);
    EXPECT_EQ(table().manifest[0].identifier, "allow-begin-native-auth");
    EXPECT_EQ(table().manifest[13].identifier, "deny-stop-capture");
}

struct AclCase {
    const char* command;
    const char* window;
    const char* url;
    bool admitted;
};

constexpr const char* five[] = {"configure_dictation", "report_dictation_phase", "start_capture",
                                "list_input_devices", "paste_dictation"};

std::vector<AclCase> acl_cases() {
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
    cases.push_back({"stop_capture", "dictation-overlay", "https://app.velmora.io/", false});
    for (const char* command : five) {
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
    for (const auto& c : acl_cases()) {
        EXPECT_EQ(table().admits(c.command, c.window, c.window, c.url), c.admitted)
            << c.command << " " << c.window << " " << c.url;
    }
}

TEST(Permissions, NamePatternsUseStarAndQuestionMark) {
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
    auto broken = build_permission_table(
        R"({"manifest":"m","commands":["c"],"windows":["main"],
            "page_sets":{"p":["/x/(unclosed"]},
            "grants":[{"permission":"allow-c","pages":"p"}]})",
        "https://app.velmora.io");
    EXPECT_FALSE(broken.has_value());
    EXPECT_FALSE(build_permission_table("{", "https://app.velmora.io").has_value());
}

}  // namespace
}  // namespace velmora
