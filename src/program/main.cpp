#include "core/startup/startup.hpp"
#include "program/run.hpp"

int main(int argc, char** argv) {
    return velmora::run(argc, argv, velmora::startup::program_command_bodies());
}
