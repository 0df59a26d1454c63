/*
 * Builds the shared byte table once, on first use, and compares received data with it by position,
 * so a check needs no state beyond a seed and an offset.
 */
#include "bench/Pattern.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace bench {

const std::uint8_t* patternTable() {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(2 * kPatternPeriod);
        std::uint64_t state = 0x6f7276616e656c35; // splitmix64: the same bytes in every process
        for (std::size_t i = 0; i < kPatternPeriod; i += 8) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            z ^= z >> 31;
            std::memcpy(&t[i], &z, 8);
        }
        // With the copy, a window starting at the last byte of the first half can still run a full
        // period.
        std::copy_n(t.begin(), kPatternPeriod, t.begin() + kPatternPeriod);
        return t;
    }();
    return table.data();
}

bool patternMatches(std::uint64_t seed, std::uint64_t offset, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        // patternAt() guarantees one contiguous period, so longer data is compared piecewise.
        std::size_t n = std::min(len, kPatternPeriod);
        if (std::memcmp(patternAt(seed, offset), data, n) != 0)
            return false;
        data += n;
        offset += n;
        len -= n;
    }
    return true;
}

} // namespace bench
