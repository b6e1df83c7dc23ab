/*
 * Starts the program from its shipped parts and returns its exit status.
 */
#include "program/run.hpp"

int main(int argc, char** argv) {
    return velmora::run(argc, argv, velmora::shipped_parts());
}
