/*
 * Reads port numbers strictly from decimal text and gives a stored profile's texts without
 * surrounding blanks.
 */
#include "app/PortText.h"

#include <charconv>

std::optional<std::uint16_t> parsePortNumber(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Thirty digits overflow and set error; 65536 parses but is over the limit.
    if (error != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

ListedPort listedPort(const PortProfile& stored) {
    ListedPort listed{trimBlanks<char16_t>(stored.port), trimBlanks<char16_t>(stored.username),
                      trimBlanks<char16_t>(stored.password)};
    // A password without a username is enough to count as protected.
    listed.isProtected = !listed.username.empty() || !listed.password.empty();
    return listed;
}
