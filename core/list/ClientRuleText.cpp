/*
 * Converts client rules between typed, stored and shown text. canonicalClientNetwork() accepts
 * only networks, while shownClientRule() and unquotedClientRule() form a round trip for stored
 * text that is no network: the first escapes each UTF-16 unit, the second turns the escapes back
 * into the same units. A change to the escapes in one must be matched in the other, or a shown
 * rule can no longer be typed back.
 */
#include "core/list/ClientRuleText.h"

#include "platform/IpPrefix.h"
#include "store/TextUtf.h"

#include <charconv>
#include <cstring>

namespace {

const char* const kNotANetwork = " (not a network: matches no client)";

// Exactly hexadecimal digits; from_chars alone would take a sign or stop early.
std::optional<unsigned> hexValue(std::string_view digits) {
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    unsigned long parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, 16);
    // Empty input passes the digit check above, so it is refused here.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return static_cast<unsigned>(parsed);
}

} // namespace

std::optional<std::u16string> canonicalClientNetwork(std::string_view typed, std::string& error) {
    const std::optional<platform::IpPrefix> network = platform::IpPrefix::parse(typed, &error);
    if (!network)
        return std::nullopt;
    const std::string text = network->text();
    return std::u16string(text.begin(), text.end());
}

std::string shownClientRule(const std::u16string& stored) {
    // A network is ASCII, so an unpaired surrogate (made U+FFFD here) never reads as one.
    const std::string utf8 = textutf::toUtf8(stored);
    if (platform::IpPrefix::parse(utf8))
        return utf8;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown = "\"";
    for (const char16_t c : stored) {
        if (c == u'"' || c == u'\\') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else if (c < 0x100) {
            shown += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
        } else {
            shown += {'\\', 'u', kHex[c >> 12], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf], kHex[c & 0xf]};
        }
    }
    return shown + '"' + kNotANetwork;
}

std::optional<std::u16string> unquotedClientRule(std::string_view typed) {
    // The note may be typed along, as copied from the list.
    if (typed.size() > std::strlen(kNotANetwork) && typed.ends_with(kNotANetwork))
        typed.remove_suffix(std::strlen(kNotANetwork));
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (typed.size() < 2 || typed.front() != '"' || typed.back() != '"')
        return std::nullopt;
    typed = typed.substr(1, typed.size() - 2);
    std::u16string text;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        if (c == '"' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return std::nullopt;
        if (c != '\\') {
            text += static_cast<char16_t>(c);
            continue;
        }
        // The closing quote is already cut off, so a backslash in last place has nothing to
        // escape.
        if (++i == typed.size())
            return std::nullopt;
        const char kind = typed[i];
        if (kind == '"' || kind == '\\') {
            text += static_cast<char16_t>(kind);
            continue;
        }
        const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
        // For \x4, i is 1 and the size 3, leaving 1 digit where 2 are needed: refused.
        if (digits == 0 || typed.size() - (i + 1) < digits)
            return std::nullopt;
        const std::optional<unsigned> value = hexValue(typed.substr(i + 1, digits));
        if (!value)
            return std::nullopt;
        text += static_cast<char16_t>(*value);
        // Stops on the last digit; the loop's own increment steps past it.
        i += digits;
    }
    return text;
}
