// Fixed-capacity text of 0 to N bytes, one byte per character; no terminating NUL.
#pragma once

#include <cstdint>

namespace files {

template <int N>
struct ShortString {
    static_assert(N >= 1 && N <= 255);
    static constexpr int Capacity = N;
    uint8_t Length;
    uint8_t Chars[N];
};

}  // namespace files
