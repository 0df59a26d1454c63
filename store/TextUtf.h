#pragma once

#include <optional>
#include <string>
#include <string_view>

// UTF-8 and UTF-16 conversions for texts that cross into SQLite, the file system and the terminal.
namespace textutf {

// Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view text);

// nullopt when the bytes are not valid UTF-8.
std::optional<std::u16string> fromUtf8(std::string_view bytes);

} // namespace textutf
