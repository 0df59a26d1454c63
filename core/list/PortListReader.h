#pragma once

#include "core/list/PortSettings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where something stands in a text, counted from 1 as editors count.
struct TextPlace {
    std::size_t line = 0;
    std::size_t column = 0;
};

// One port as the text lists it: its settings whole (credential hashes, users, clients, destination rules,
// named settings), each checked by the rules the commands use, and where its parts stand for later messages.
struct ListedPort {
    PortSettings settings;        // settings.port is the port
    TextPlace place;              // its [[port]] table
    std::vector<TextPlace> users; // where each of settings.users is named
};

// What reading a text came to: the ports, or every error found, each as "SOURCE:LINE:COLUMN: why". A text
// with an error is no list at all.
struct ListText {
    std::vector<ListedPort> ports;
    std::vector<std::string> errors;

    bool ok() const { return errors.empty(); }
};

// Reads the text form of the port list (PortListWriter.h documents it). `source` names the text in errors,
// usually its file name. Passwords must be stored hashes: a value in any other form is refused, and is never
// repeated in an error, since it may be a password in clear.
class PortListReader {
public:
    ListText read(std::string_view text, std::string_view source) const;
};

// "SOURCE:LINE:COLUMN: message", as compilers write it.
std::string placedError(std::string_view source, const TextPlace& place, std::string_view message);
