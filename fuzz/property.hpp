#pragma once

// What a fuzz target checks beyond "no crash". A broken property aborts, so
// libFuzzer keeps the input and the corpus replay fails with the property named.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velmora::fuzz {

inline void require(bool holds, std::string_view property) {
    if (!holds) {
        std::fprintf(stderr, "broken property: %.*s\n", static_cast<int>(property.size()),
                     property.data());
        std::abort();
    }
}

}  // namespace velmora::fuzz
