#include "core/log/EscapedText.h"

namespace escapedtext {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isPlainByte(unsigned char c) {
    return c > 0x20 && c < 0x7F && c != '"' && c != '=' && c != '\\';
}

// In a quoted value quotes and backslashes are escaped too, so that the value reads back exactly; a message
// keeps its own, which may quote an escaped value already.
void appendEscaped(std::string& out, std::string_view text, bool quotesToo) {
    out.reserve(out.size() + text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
        case '\\':
            if (quotesToo)
                out += '\\';
            out += c;
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte >= 0x7F) {
            out += "\\x";
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

} // namespace

std::string quoted(std::string_view value) {
    bool plain = !value.empty();
    for (const char c : value)
        plain = plain && isPlainByte(static_cast<unsigned char>(c));
    if (plain)
        return std::string(value);
    std::string out = "\"";
    appendEscaped(out, value, true);
    out += '"';
    return out;
}

std::string shown(std::string_view text) {
    std::string out;
    appendEscaped(out, text, false);
    return out;
}

} // namespace escapedtext
