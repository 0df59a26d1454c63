#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// The pieces one after another, in a string sized once. Messages are built with this rather than with
// `"literal" + std::string(...)`, whose inlined insert GCC 12 flags (-Wrestrict, -Wstringop-overread) in an
// optimised build although it is sound.
inline std::string joinedText(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces)
        size += piece.size();
    std::string text;
    text.reserve(size);
    for (const std::string_view piece : pieces)
        text.append(piece);
    return text;
}

} // namespace platform
