// Reads pairs of versions, one pair a line separated by a space, and writes
// -1, 0 or 1 a line: how the first compares with the second.

#include <iostream>
#include <string>

#include "semver/semver.hpp"

int main() {
    std::string first;
    std::string second;
    while (std::cin >> first >> second) {
        const auto a = velmora::semver::parse_version(first);
        const auto b = velmora::semver::parse_version(second);
        if (!a || !b) {
            std::cout << "unparsed\n";
            continue;
        }
        const auto order = velmora::semver::compare_precedence(*a, *b);
        std::cout << (order < 0 ? -1 : order > 0 ? 1 : 0) << '\n';
    }
    return 0;
}
