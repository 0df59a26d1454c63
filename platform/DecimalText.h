#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

// A decimal number of one to `maxDigits` ASCII digits and nothing else (no sign, no blanks); nullopt for
// anything else. Leading zeros are the caller's rule: address octets and ports refuse them.
inline std::optional<unsigned> parseDecimal(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

} // namespace platform
