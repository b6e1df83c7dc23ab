/*
 * Tests the startup update check against a fake shell::Updates that records each step it is asked
 * to take and fails at whichever step has an error set. configuration_with loads the program's
 * configuration and swaps its updater entry, and Updater joins a fake app, that configuration and
 * the fake in update::Context. check_on_startup works in the background, so tests wait by polling
 * the captured log or the recorded steps, while run is called directly when the test needs the
 * result at once. The cases fix which keys count as configured, the log lines for an install and
 * for each failure, and the release of the downloaded package after install.
 */
#include "core/updates/updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/common/config.hpp"
#include "fakes/fake_app.hpp"
#include "shell/updater.hpp"
#include "support/log.hpp"

namespace velmora {
namespace {

using nlohmann::json;

// Records every step the update task takes and answers from its fields.
class FakeUpdates final : public shell::Updates {
  public:
    // Records its destruction, so tests see when the task drops the downloaded package: after
    // install, whether install succeeds or fails.
    struct Package final : shell::UpdatePackage {
        explicit Package(FakeUpdates& updates) : owner(updates) {}
        ~Package() override { owner.record("package released"); }
        FakeUpdates& owner;
    };

    tl::expected<std::unique_ptr<shell::UpdateChecker>, std::string> checker(
        const std::optional<json>& settings, const semver::Version& current) override {
        // Records the running version and the configured endpoints, which lets tests check what
        // the task passed in.
        record("checker " + semver::to_string(current) + " " +
               (settings ? settings->at("endpoints").dump() : "none"));
        if (checker_error) {
            return tl::unexpected(*checker_error);
        }
        return std::make_unique<Checker>(*this);
    }

    // Locked because steps arrive from the task's thread while the test reads them.
    void record(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }

    // Returns a copy taken under the lock, so callers never read the vector while it grows.
    std::vector<std::string> taken_steps() {
        std::lock_guard lock(mutex);
        return steps;
    }

    // Each error, when set, makes the matching step fail with that text; the steps before it still
    // run.
    std::optional<std::string> checker_error;
    std::optional<std::string> check_error;
    std::optional<std::string> download_error;
    std::optional<std::string> install_error;
    // None: no release is newer than the running one.
    std::optional<std::string> release = "1.2.0";

  private:
    // Reads the owner's fields when each step is called, not when the checker is made.
    struct Checker final : shell::UpdateChecker {
        explicit Checker(FakeUpdates& updates) : owner(updates) {}
        tl::expected<std::optional<shell::AvailableUpdate>, std::string> check() override {
            owner.record("check");
            if (owner.check_error) {
                return tl::unexpected(*owner.check_error);
            }
            if (!owner.release) {
                return std::nullopt;
            }
            // Only a version newer than the running 1.1.0 is reported, as the default "1.2.0" is.
            return shell::AvailableUpdate{*semver::parse_version(*owner.release), "https://u",
                                          "sig"};
        }
        tl::expected<std::unique_ptr<shell::UpdatePackage>, std::string> download(
            const shell::AvailableUpdate& update) override {
            owner.record("download " + semver::to_string(update.version));
            if (owner.download_error) {
                return tl::unexpected(*owner.download_error);
            }
            return std::make_unique<Package>(owner);
        }
        tl::expected<void, std::string> install(shell::UpdatePackage&) override {
            owner.record("install");
            if (owner.install_error) {
                return tl::unexpected(*owner.install_error);
            }
            return {};
        }
        FakeUpdates& owner;
    };

    std::mutex mutex;
    std::vector<std::string> steps;
};

// The program's configuration with the "updater" entry replaced (none removes it).
std::shared_ptr<const Configuration> configuration_with(std::optional<json> updater) {
    // The edit is made on a mutable configuration before it is frozen as const, so each Updater
    // gets its own copy.
    auto config = build_configuration();
    EXPECT_TRUE(config);
    auto& services = config->application.at("services");
    if (updater) {
        services["updater"] = *updater;
    } else {
        services.erase("updater");
    }
    return std::make_shared<const Configuration>(*std::move(config));
}

// Only pubkey varies across the key-guard cases; the endpoint list reappears in the recorded
// checker step.
json updater_entry(json pubkey) {
    return {{"endpoints", {"https://releases.test/desktop/latest.json"}},
            {"pubkey", std::move(pubkey)},
            {"windows", {{"installMode", "passive"}}}};
}

// The update task's context over a fake service.
struct Updater {
    // "a-key" passes the key guard, so a default Updater runs the whole task.
    explicit Updater(std::optional<json> updater = updater_entry("a-key"))
        : config(configuration_with(std::move(updater))) {}

    testing::FakeApp app;
    std::shared_ptr<const Configuration> config;
    FakeUpdates updates;
    // Declared last, so the configuration and the fake exist before their references are taken.
    update::Context context{app.runtime(), *config, updates};
};

// The task is never joined, so its last line is what a test waits for.
std::vector<std::string> lines_once_ended(const ScopedLogCapture& log, std::string_view last) {
    // Up to 10,000 polls 2 ms apart, roughly 20 s, before the test fails; the lines are returned
    // once the newest one contains the awaited text.
    for (int i = 0; i < 10000; ++i) {
        auto lines = log.lines();
        if (!lines.empty() && lines.back().find(last) != std::string::npos) {
            return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the update task never wrote " << last;
    return log.lines();
}

// A key is usable only when pubkey is a non-empty string that does not begin with the exact
// upper-case "REPLACE_WITH". A missing or non-object entry, a missing key, or a null, number,
// array or object key is refused. Lower or mixed case, a leading "x" and a shorter prefix all
// pass.
TEST(UpdaterKeyGuard, SkipsOnlyAMissingOrPlaceholderKey) {
    struct Case {
        std::optional<json> entry;
        bool usable;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {json::object(), false},
        {json{{"endpoints", json::array()}}, false},
        {updater_entry(nullptr), false},
        {updater_entry(152), false},
        {updater_entry(json::array({"key"})), false},
        {updater_entry(json::object()), false},
        {updater_entry(""), false},
        {updater_entry("REPLACE_WITH"), false},
        {updater_entry("REPLACE_WITH_RELEASE_MINISIGN_PUBLIC_KEY"), false},
        {json("a text entry"), false},
        {updater_entry("xREPLACE_WITH"), true},
        {updater_entry("replace_with_the_key"), true},
        {updater_entry("Replace_With"), true},
        {updater_entry("REPLACE_WIT"), true},
        {updater_entry("k"), true},
        {updater_entry(std::string(152, 'A')), true},
    };
    for (const auto& item : cases) {
        const auto text = item.entry ? item.entry->dump() : "no entry";
        EXPECT_EQ(update::has_release_key(item.entry), item.usable) << text;

        // Each case also runs the task: usable keys reach checker and check, two steps, and write
        // nothing, while unusable ones write only the skip line and never touch the service.
        Updater app(item.entry);
        ScopedLogCapture log;
        // With no newer release, a usable key produces no log line, so the steps are the only sign
        // the task ran.
        app.updates.release = std::nullopt;
        update::check_on_startup(app.context);
        if (item.usable) {
            // Nothing is written when no release is newer, so the task is
            // waited for through its steps.
            for (int i = 0; i < 10000 && app.updates.taken_steps().size() < 2; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_EQ(app.updates.taken_steps().size(), 2u) << text;
        } else {
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{"[updater] no release signing key configured; "
                                               "skipping the update check"})
                << text;
            EXPECT_TRUE(app.updates.taken_steps().empty()) << text;
        }
    }
}

// Release 1.2.0 against running 1.1.0 gives two lines, and the package is released only after
// install.
TEST(UpdaterTask, InstallsANewerReleaseWithItsTwoLines) {
    Updater app;
    ScopedLogCapture log;
    update::check_on_startup(app.context);
    EXPECT_EQ(lines_once_ended(log, "applies on next launch"),
              (std::vector<std::string>{"[updater] 1.2.0 available; downloading",
                                        "[updater] update installed; applies on next launch"}));
    EXPECT_EQ(
        app.updates.taken_steps(),
        (std::vector<std::string>{R"(checker 1.1.0 ["https://releases.test/desktop/latest.json"])",
                                  "check", "download 1.2.0", "install", "package released"}));
}

TEST(UpdaterTask, WritesNothingWithoutANewerRelease) {
    Updater app;
    app.updates.release = std::nullopt;
    ScopedLogCapture log;
    // run reports success when no release is newer, and the check is the last step taken.
    EXPECT_TRUE(update::run(app.context));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(app.updates.taken_steps().back(), "check");
}

TEST(UpdaterTask, AnyFailedStepIsTheOneSkippedLine) {
    struct Case {
        // A pointer to member picks the error field each case sets on the fake.
        std::optional<std::string> FakeUpdates::*error;
        std::vector<std::string> lines;
        std::string last_step;
    };
    // Failing before a release is known writes one line; failing after the announcement writes
    // two. After an install failure the last step is still the package release.
    const Case cases[] = {
        {&FakeUpdates::checker_error,
         {"[updater] check skipped: failure"},
         R"(checker 1.1.0 ["https://releases.test/desktop/latest.json"])"},
        {&FakeUpdates::check_error, {"[updater] check skipped: failure"}, "check"},
        {&FakeUpdates::download_error,
         {"[updater] 1.2.0 available; downloading", "[updater] check skipped: failure"},
         "download 1.2.0"},
        {&FakeUpdates::install_error,
         {"[updater] 1.2.0 available; downloading", "[updater] check skipped: failure"},
         "package released"},
    };
    for (const auto& item : cases) {
        Updater app;
        // Assigns through the member pointer, so exactly one step fails per case.
        app.updates.*item.error = "failure";
        ScopedLogCapture log;
        update::check_on_startup(app.context);
        EXPECT_EQ(lines_once_ended(log, "check skipped"), item.lines);
        EXPECT_EQ(app.updates.taken_steps().back(), item.last_step);
    }
}

}  // namespace
}  // namespace velmora
