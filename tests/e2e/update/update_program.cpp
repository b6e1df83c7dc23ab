// The program with a release signing key made for the tests, whose installer
// can be held at a stage (VELMORA_TEST_UPDATE_HOLD) to be killed there.

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "program/run.hpp"
#include "support/log.hpp"
#include "update/bundle.hpp"

namespace {

void hold_at_chosen_stage(std::string_view stage) {
    const char* wanted = std::getenv("VELMORA_TEST_UPDATE_HOLD");
    if (wanted == nullptr || stage != wanted) {
        return;
    }
    velmora::log_line(velmora::LogArea::updater, "test hold: " + std::string(stage));
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    velmora::update::observe_install_stages(hold_at_chosen_stage);
    auto parts = velmora::shipped_parts();
    parts.configuration = [] {
        return velmora::build_configuration().map([](velmora::Configuration config) {
            config.application.at("services").at("updater").at("pubkey") =
                VELMORA_TEST_RELEASE_PUBKEY;
            return config;
        });
    };
    return velmora::run(argc, argv, std::move(parts));
}
