/*
 * Reads and matches address blocks. The text goes to the reader for its family, which parses the
 * part before the slash; withPrefix then checks the length and refuses host bits. A parsed prefix
 * therefore holds an already masked address, so matching needs to mask only the address being
 * tested. Each refusal writes its message before returning nullopt.
 */
#include "platform/IpPrefix.h"

#include "platform/DecimalText.h"
#include "platform/JoinedText.h"

#include <array>
#include <cstdint>

namespace platform {

namespace {

const char* const kExpected =
    "expected an IPv4 address such as 192.168.1.10 or a network such as 192.168.1.0/24";
const char* const kExpectedIPv6 =
    "expected an IPv6 address such as 2001:db8::10 or a network such as 2001:db8::/32";

std::string quoted(std::string_view text) {
    return joinedText({"\"", text, "\""});
}

// Tests for ::ffff:0:0/96: ten zero bytes, then two of 0xff. An IPv4 value has all sixteen bytes
// zero, so it gives false.
bool isIPv4Mapped(const IpAddress& address) {
    const std::array<std::uint8_t, 16>& bytes = address.ipv6();
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0)
            return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

// A lone "0" passes, while "00" and "010" do not.
bool leadingZero(std::string_view digits) {
    return digits.size() > 1 && digits.front() == '0';
}

// Some readers take a leading zero as octal (010 = 8); the text is refused rather than read either way.
std::optional<IpAddress> parseDotted(std::string_view text, std::string& error) {
    const std::string notAnAddress = quoted(text) + " is not an IPv4 address: ";
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        // Checked before storing, so a fifth part never lands outside the array. A trailing dot,
        // as in "1.2.3.", yields an empty fourth part, which parseDecimal refuses below.
        if (count == parts.size()) {
            error = notAnAddress + kExpected;
            return std::nullopt;
        }
        parts[count++] = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (count != parts.size()) {
        error = notAnAddress + kExpected;
        return std::nullopt;
    }
    std::uint32_t address = 0;
    for (const std::string_view part : parts) {
        // Three digits allow up to 999: too small to overflow, yet enough for 256 to reach the
        // more exact message below.
        const std::optional<unsigned> value = parseDecimal(part, 3);
        if (!value) {
            error = notAnAddress + kExpected;
            return std::nullopt;
        }
        if (*value > 255) {
            error = notAnAddress + std::string(part) + " is over 255; each of the four numbers is 0 to 255";
            return std::nullopt;
        }
        if (leadingZero(part)) {
            error = notAnAddress + std::string(part) +
                    " has a leading zero; write each number without one, such as 10.0.0.1";
            return std::nullopt;
        }
        address = address << 8 | *value;
    }
    return IpAddress::ipv4(address);
}

} // namespace

std::optional<IpPrefix> IpPrefix::parse(std::string_view text, std::string* error) {
    std::string ignored;
    // The readers can write their message unconditionally, even when the caller passed no string.
    std::string& message = error ? *error : ignored;
    if (text.empty()) {
        message = std::string("An empty entry: ") + kExpected;
        return std::nullopt;
    }
    if (text.substr(0, text.find('/')).find(':') != std::string_view::npos)
        return parseIPv6(text, message);
    return parseIPv4(text, message);
}

std::optional<IpPrefix> IpPrefix::parseIPv4(std::string_view text, std::string& error) {
    const std::optional<IpAddress> address = parseDotted(text.substr(0, text.find('/')), error);
    if (!address)
        return std::nullopt;
    return withPrefix(*address, text, error);
}

std::optional<IpPrefix> IpPrefix::parseIPv6(std::string_view text, std::string& error) {
    const std::string_view addressText = text.substr(0, text.find('/'));
    // The system's reader knows no zone ("%eth0") and no brackets: both are refused as not an address.
    const std::optional<IpAddress> address = IpAddress::parse(addressText);
    if (!address || !address->isIPv6()) {
        error = quoted(addressText) + " is not an IPv6 address: " + kExpectedIPv6;
        return std::nullopt;
    }
    std::optional<IpPrefix> prefix = withPrefix(*address, text, error);
    if (prefix && prefix->prefixLength_ >= 96 && isIPv4Mapped(*address)) {
        // Clients and destinations of either family are seen in their IPv4 form, so this would never match.
        const std::array<std::uint8_t, 16>& bytes = address->ipv6();
        const IpPrefix ipv4(IpAddress::ipv4({bytes[12], bytes[13], bytes[14], bytes[15]}),
                            prefix->prefixLength_ - 96);
        error = quoted(text) + " is an IPv4 " + (ipv4.prefixLength_ == 32 ? "address" : "network") +
                " in IPv6 form, which never matches: write it as " + ipv4.text();
        return std::nullopt;
    }
    return prefix;
}

// The prefix behind the address in `text`, if any, checked against the address.
std::optional<IpPrefix> IpPrefix::withPrefix(const IpAddress& address, std::string_view text,
                                             std::string& error) {
    const int bits = address.isIPv6() ? 128 : 32;
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return IpPrefix(address, bits);
    const std::string expected = "expected /0 to /" + std::to_string(bits) + " after the address";
    const std::string_view digits = text.substr(slash + 1);
    // The digit limit fits the family's largest length. For IPv4, "/33" parses and fails the range
    // check below, while "/100" is already refused here.
    const std::optional<unsigned> prefix = parseDecimal(digits, address.isIPv6() ? 3 : 2);
    if (!prefix || leadingZero(digits)) {
        error = quoted(text) + " has no valid prefix length: " + expected;
        return std::nullopt;
    }
    if (*prefix > static_cast<unsigned>(bits)) {
        error = quoted(text) + " has a prefix over " + std::to_string(bits) + ": " + expected;
        return std::nullopt;
    }
    const int prefixLength = static_cast<int>(*prefix);
    const IpAddress network = address.masked(prefixLength);
    if (network != address) {
        error = std::string(text) + " has host bits set; did you mean " +
                IpPrefix(network, prefixLength).text() + "?";
        return std::nullopt;
    }
    return IpPrefix(address, prefixLength);
}

bool IpPrefix::contains(const IpAddress& address) const {
    return address.isIPv6() == isIPv6() && address.masked(prefixLength_) == address_;
}

std::string IpPrefix::text() const {
    const int bits = isIPv6() ? 128 : 32;
    if (prefixLength_ == bits)
        return address_.text();
    return address_.text() + '/' + std::to_string(prefixLength_);
}

} // namespace platform
