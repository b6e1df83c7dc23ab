// The program with a release signing key made for the tests, whose installer
// can be held at a stage (VELMORA_TEST_UPDATE_HOLD) to be killed there.

#include <string>

#include "core/startup/startup.hpp"
#include "program/run.hpp"
#include "update/bundle.hpp"

int main(int argc, char** argv) {
    velmora::update::enable_install_test_hold();
    return velmora::run(argc, argv, velmora::startup::program_command_bodies(),
                        std::string(VELMORA_TEST_RELEASE_PUBKEY));
}
