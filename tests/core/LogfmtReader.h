/*
 * Walks the line once from left to right with a single cursor, taking a key, its equals sign, a
 * value and the separating space in turn. Whatever breaks the format gives up the whole line, so a
 * caller never gets half of its fields. The result is sorted by key, so the order of the fields in
 * the line is lost.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Reads one logfmt line back into its fields the way a log tool would, apart from the code that writes
// them: `key=value` separated by spaces, values either plain or in double quotes with backslash escapes
// (\" \\ \n \r \t \xNN). Nothing, when the line does not parse or holds a key twice.
inline std::optional<std::map<std::string, std::string>> readLogfmt(std::string_view line) {
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    // Only lowercase digits count, so \x1f gives 1 * 16 + 15 = 31 while \x1F is refused.
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    // An empty line skips the loop and gives an empty map, not nothing.
    while (at < line.size()) {
        const std::size_t equals = line.find('=', at);
        if (equals == std::string_view::npos || equals == at)
            return std::nullopt;
        std::string key(line.substr(at, equals - at));
        // A word without an equals sign ends up in the next key: "a b=1" yields the key "a b" and
        // is refused here, as is a second space between fields.
        if (key.find(' ') != std::string::npos || key.find('"') != std::string::npos)
            return std::nullopt;
        at = equals + 1;
        std::string value;
        if (at < line.size() && line[at] == '"') {
            ++at;
            for (;;) {
                if (at >= line.size())
                    return std::nullopt;
                const char c = line[at++];
                if (c == '"')
                    break;
                // Control characters and bytes from 0x7F up must come escaped; the cast keeps high
                // bytes from comparing as negative where char is signed.
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                    return std::nullopt;
                if (c != '\\') {
                    value += c;
                    continue;
                }
                if (at >= line.size())
                    return std::nullopt;
                const char escaped = line[at++];
                switch (escaped) {
                case '"':
                case '\\':
                    value += escaped;
                    break;
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'x': {
                    if (at + 2 > line.size() || hex(line[at]) < 0 || hex(line[at + 1]) < 0)
                        return std::nullopt;
                    value += static_cast<char>(hex(line[at]) * 16 + hex(line[at + 1]));
                    at += 2;
                    break;
                }
                default:
                    return std::nullopt;
                }
            }
        } else {
            // The last value has no space after it, so npos is cut down to the line's length.
            const std::size_t end = std::min(line.find(' ', at), line.size());
            value = std::string(line.substr(at, end - at));
            // An empty value is accepted only in quotes, as key="".
            if (value.empty() || value.find('"') != std::string::npos || value.find('=') != std::string::npos)
                return std::nullopt;
            at = end;
        }
        if (!fields.emplace(std::move(key), std::move(value)).second)
            return std::nullopt;
        if (at < line.size()) {
            // Matters after a closing quote: a="1"b=2 is refused.
            if (line[at] != ' ')
                return std::nullopt;
            ++at;
        }
    }
    return fields;
}
