#pragma once

#include "core/list/PortSettings.h"
#include "store/UntSqliteUtils.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A port number written in decimal digits (leading zeros allowed), 0 to 65535; nullopt for anything else.
// For what a user types; stored texts go through readPortText().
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

// What a stored port text (already trimmed) says. Both programs read it by this one rule: a whole number
// (an optional sign, then digits; leading zeros allowed) is a port when it lies in 1 to 65535 and is never
// cast into that range; anything else is not a number at all.
struct PortText {
    enum class Kind { Port, OutOfRange, NotANumber };
    Kind kind = Kind::NotANumber;
    std::uint16_t port = 0; // for Kind::Port

    bool usable() const { return kind == Kind::Port; }
};
PortText readPortText(std::u16string_view text);

// Why a port text cannot be served, in the words both programs show ("Port 0 cannot be used: ...");
// empty for a usable one.
std::string unusablePortReason(std::u16string_view text, const PortText& read);
// The refusal of a text that is not a port number.
std::string notAPortNumber(const std::string& text);

// A stored profile as the port list reads it: every text trimmed, protected when either credential is
// non-empty after trimming. `text` is the row's caption and the key of its stored rows.
struct StoredPort {
    std::u16string text;
    PortText number;
    PortSettings settings; // settings.port is 0 unless the text is usable
    // A stored setting that could not be read ("listen=\"xyz\": ..."): the port is refused at Launch rather
    // than served otherwise than it was set. Empty for a sound row.
    std::string settingsProblem;

    bool isProtected() const { return settings.isProtected(); }
    // Why the port cannot be served, in words; empty when it can.
    std::string unusableReason() const;
};

StoredPort storedPort(const PortProfile& stored, std::vector<std::u16string> allowedClients = {});

// Every stored port with its settings, in the database's order, read through one open connection: one
// statement for the ports, one for each table of settings (client rules, named settings, users, destination
// rules).
std::vector<StoredPort> loadStoredPorts(TSQLiteDatabase& db);
