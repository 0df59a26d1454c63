#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// Every stream carries the same pseudo-random table, rotated by a per-stream seed: byte i of stream s is
// table[(s + i) mod kPatternPeriod]. Both ends then send and check with plain copies and memcmp, so checking
// every byte costs little next to the proxy being measured.
constexpr std::size_t kPatternPeriod = std::size_t{1} << 20;

// The table, stored twice in a row so that any window up to kPatternPeriod bytes is contiguous.
const std::uint8_t* patternTable();

inline const std::uint8_t* patternAt(std::uint64_t seed, std::uint64_t offset) {
    return patternTable() + ((seed + offset) & (kPatternPeriod - 1));
}

// True when `data` equals bytes [offset, offset + len) of stream `seed`.
bool patternMatches(std::uint64_t seed, std::uint64_t offset, const std::uint8_t* data, std::size_t len);

} // namespace bench
