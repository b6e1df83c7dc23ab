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
    struct Package final : shell::UpdatePackage {
        explicit Package(FakeUpdates& updates) : owner(updates) {}
        ~Package() override { owner.record("package released"); }
        FakeUpdates& owner;
    };

    std::unique_ptr<shell::UpdaterBuilder> updater(std::optional<json> settings,
                                                   semver::Version current) override {
        record("updater " + semver::to_string(current) + " " +
               (settings ? settings->at("endpoints").dump() : "none"));
        return std::make_unique<Builder>(*this);
    }

    void record(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }

    std::vector<std::string> taken_steps() {
        std::lock_guard lock(mutex);
        return steps;
    }

    std::optional<std::string> build_error;
    std::optional<std::string> check_error;
    std::optional<std::string> download_error;
    std::optional<std::string> install_error;
    std::string release = "1.2.0";
    shell::VersionComparator comparator;

  private:
    struct Builder final : shell::UpdaterBuilder {
        explicit Builder(FakeUpdates& updates) : owner(updates) {}
        void set_version_comparator(shell::VersionComparator comparator) override {
            owner.record("comparator");
            owner.comparator = std::move(comparator);
        }
        tl::expected<std::unique_ptr<shell::UpdateChecker>, std::string> build() override {
            owner.record("build");
            if (owner.build_error) {
                return tl::unexpected(*owner.build_error);
            }
            return std::make_unique<Checker>(owner);
        }
        FakeUpdates& owner;
    };

    struct Checker final : shell::UpdateChecker {
        explicit Checker(FakeUpdates& updates) : owner(updates) {}
        tl::expected<std::optional<shell::AvailableUpdate>, std::string> check() override {
            owner.record("check");
            if (owner.check_error) {
                return tl::unexpected(*owner.check_error);
            }
            auto release = *semver::parse_version(owner.release);
            if (!owner.comparator(*semver::parse_version("1.1.0"), release)) {
                return std::nullopt;
            }
            return shell::AvailableUpdate{release, "linux-x86_64", "https://u", "sig"};
        }
        // The task shows no progress, so nothing here could tell its
        // callbacks apart from none.
        tl::expected<std::unique_ptr<shell::UpdatePackage>, std::string> download(
            const shell::AvailableUpdate&, shell::DownloadChunk, shell::DownloadFinished) override {
            owner.record("download");
            if (owner.download_error) {
                return tl::unexpected(*owner.download_error);
            }
            return std::make_unique<Package>(owner);
        }
        tl::expected<void, std::string> install(const shell::AvailableUpdate& update,
                                                shell::UpdatePackage&) override {
            owner.record("install " + semver::to_string(update.version));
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

json updater_entry(json pubkey) {
    return {{"endpoints", {"https://releases.test/desktop/latest.json"}},
            {"pubkey", std::move(pubkey)},
            {"windows", {{"installMode", "passive"}}}};
}

struct UpdaterApp : testing::FakeApp {
    explicit UpdaterApp(std::optional<json> updater = updater_entry("a-key")) {
        registry.manage(configuration_with(std::move(updater)));
        service_registry.manage<shell::Updates>(updates);
    }
    std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
};

// The task is never joined, so its last line is what a test waits for.
std::vector<std::string> lines_once_ended(const ScopedLogCapture& log, std::string_view last) {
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
        EXPECT_EQ(updater::has_release_key(item.entry), item.usable) << text;

        UpdaterApp app(item.entry);
        ScopedLogCapture log;
        app.updates->release = "1.1.0";
        updater::check_on_startup(app);
        if (item.usable) {
            // Nothing is written when no release is newer, so the task is
            // waited for through its steps.
            for (int i = 0; i < 10000 && app.updates->taken_steps().size() < 4; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_EQ(app.updates->taken_steps().size(), 4u) << text;
        } else {
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{"[updater] no release signing key configured; "
                                               "skipping the update check"})
                << text;
            EXPECT_TRUE(app.updates->taken_steps().empty()) << text;
        }
    }
}

TEST(UpdaterTask, InstallsANewerReleaseWithItsTwoLines) {
    UpdaterApp app;
    ScopedLogCapture log;
    updater::check_on_startup(app);
    EXPECT_EQ(lines_once_ended(log, "applies on next launch"),
              (std::vector<std::string>{"[updater] 1.2.0 available; downloading",
                                        "[updater] update installed; applies on next launch"}));
    EXPECT_EQ(app.updates->taken_steps(),
              (std::vector<std::string>{
                  R"(updater 1.1.0 ["https://releases.test/desktop/latest.json"])", "comparator",
                  "build", "check", "download", "install 1.2.0", "package released"}));
}

TEST(UpdaterTask, WritesNothingWithoutANewerRelease) {
    for (const auto* release : {"1.1.0", "1.1.0-rc.1", "1.0.9"}) {
        UpdaterApp app;
        app.updates->release = release;
        ScopedLogCapture log;
        EXPECT_TRUE(updater::run(app)) << release;
        EXPECT_TRUE(log.lines().empty()) << release;
        EXPECT_EQ(app.updates->taken_steps().back(), "check") << release;
    }
}

TEST(UpdaterTask, AnyFailedStepIsTheOneSkippedLine) {
    struct Case {
        std::optional<std::string> FakeUpdates::*error;
        std::vector<std::string> lines;
        std::string last_step;
    };
    const Case cases[] = {
        {&FakeUpdates::build_error, {"[updater] check skipped: failure"}, "build"},
        {&FakeUpdates::check_error, {"[updater] check skipped: failure"}, "check"},
        {&FakeUpdates::download_error,
         {"[updater] 1.2.0 available; downloading", "[updater] check skipped: failure"},
         "download"},
        {&FakeUpdates::install_error,
         {"[updater] 1.2.0 available; downloading", "[updater] check skipped: failure"},
         "package released"},
    };
    for (const auto& item : cases) {
        UpdaterApp app;
        (*app.updates).*item.error = "failure";
        ScopedLogCapture log;
        updater::check_on_startup(app);
        EXPECT_EQ(lines_once_ended(log, "check skipped"), item.lines);
        EXPECT_EQ(app.updates->taken_steps().back(), item.last_step);
    }
}

TEST(UpdaterComparator, OrdersByPrecedenceThenBuildMetadata) {
    struct Case {
        std::string_view current;
        std::string_view release;
        bool newer;
    };
    const Case cases[] = {
        {"1.1.0", "1.1.1", true},
        {"1.1.0", "1.2.0-beta.1", true},
        {"1.1.0", "2.0.0", true},
        {"1.1.0", "1.1.0+1", true},
        {"1.1.0", "1.1.0", false},
        {"1.1.0", "1.1.0-rc.1", false},
        {"1.1.0", "1.0.9", false},
        {"1.1.0+1", "1.1.0", false},
        {"1.1.0+1", "1.1.0+1", false},
        {"1.1.0+0", "1.1.0+00", true},
        {"1.1.0+00", "1.1.0+1", true},
        {"1.1.0+1", "1.1.0+01", true},
        {"1.1.0+01", "1.1.0+001", true},
        {"1.1.0+001", "1.1.0+2", true},
        {"1.1.0+2", "1.1.0+001", false},
        {"1.1.0+9", "1.1.0+10", true},
        {"1.1.0+99", "1.1.0+a", true},
        {"1.1.0+a", "1.1.0+ab", true},
        {"1.1.0+a.b", "1.1.0+a.b.0", true},
        {"1.1.0+B", "1.1.0+a", true},
        {"1.1.0-rc.1+zzz", "1.1.0-rc.2", true},
        {"1.1.0-rc.2", "1.1.0-rc.10", true},
        {"1.1.0-rc.10", "1.1.0-rc.a", true},
        {"1.1.0-rc", "1.1.0-rc.0", true},
        {"18446744073709551614.0.0", "18446744073709551615.0.0", true},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(updater::release_is_newer(*semver::parse_version(item.current),
                                            *semver::parse_version(item.release)),
                  item.newer)
            << item.current << " then " << item.release;
    }
}

}  // namespace
}  // namespace velmora
