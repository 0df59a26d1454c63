#pragma once

#include "store/UntSqliteUtils.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A port number written in decimal digits (leading zeros allowed), 0 to 65535; nullopt for anything else.
std::optional<std::uint16_t> parsePortNumber(std::string_view text);

// The text without leading and trailing characters up to U+0020 (blanks and control characters). In UTF-8
// those are exactly the bytes up to 0x20, so one rule serves both encodings.
template <typename Char> std::basic_string<Char> trimBlanks(std::basic_string_view<Char> text) {
    auto blank = [](Char c) { return static_cast<std::uint32_t>(c) <= 0x20; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::basic_string<Char>(text);
}

// A stored profile as the port list reads it: every text trimmed, protected when either credential is
// non-empty after trimming.
struct ListedPort {
    std::u16string port;
    std::u16string username;
    std::u16string password;
    bool isProtected = false;
};

ListedPort listedPort(const PortProfile& stored);

// A stored client rule as the runner shows it: a network as stored, anything else (a hand edit, a damaged
// file) quoted, with quotes, backslashes and characters outside printable ASCII escaped (\xHH, \uHHHH), so
// that what is shown can be typed back to take the rule off.
std::string shownClientRule(const std::u16string& stored);
// The stored text a quoted form names; nullopt when `typed` is not a well-formed quoted form.
std::optional<std::u16string> unquotedClientRule(std::string_view typed);
