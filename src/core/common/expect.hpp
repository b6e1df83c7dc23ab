#pragma once

#include <cstdio>
#include <cstdlib>

namespace velmora {

// Guards constants that cannot fail in a correct build; a failure is a bug.
inline void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

}  // namespace velmora
