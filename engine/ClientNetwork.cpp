/*
 * Turns the text of an address or CIDR block into a network, tests clients against it and writes
 * it back as text. parse() picks the family by looking for a colon in the address part, and the
 * IPv6 branch leaves for parseIPv6(). Both branches read the address, then the optional prefix
 * length, and refuse a network with host bits set. A parsed network thus holds an address that is
 * already masked, and contains() needs to mask only the client's side.
 */
#include "engine/ClientNetwork.h"

#include <arpa/inet.h>

#include <array>

namespace {

const char* const kExpected =
    "expected an IPv4 address such as 192.168.1.10 or a network such as 192.168.1.0/24";
const char* const kExpectedIPv6 =
    "expected an IPv6 address such as 2001:db8::10 or a network such as 2001:db8::/32";

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

bool allDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A decimal number of at most `maxDigits` digits; nullopt for anything else.
std::optional<unsigned> decimal(std::string_view text, std::size_t maxDigits) {
    // The digit limit is checked before the sum is built, so with the limits of 2 and 3 used here
    // the value stays at 999 or less and cannot overflow.
    if (!allDigits(text) || text.size() > maxDigits)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text)
        value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// Some readers take a leading zero as octal (010 = 8); the text is refused rather than read either way.
std::optional<std::uint32_t> parseAddress(std::string_view text, std::string& error) {
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        // Checked before storing: the fifth part of "1.2.3.4.5" would otherwise be written past
        // the end of the array.
        if (count == parts.size()) {
            error = quoted(text) + " is not an IPv4 address: " + kExpected;
            return std::nullopt;
        }
        // Without a further dot the length is npos, and substr takes the rest of the text.
        parts[count++] = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (count != parts.size()) {
        error = quoted(text) + " is not an IPv4 address: " + kExpected;
        return std::nullopt;
    }
    std::uint32_t address = 0;
    for (const std::string_view part : parts) {
        const std::optional<unsigned> value = decimal(part, 3);
        if (!value) {
            error = quoted(text) + " is not an IPv4 address: " + kExpected;
            return std::nullopt;
        }
        if (*value > 255) {
            error = quoted(text) + " is not an IPv4 address: " + std::string(part) +
                    " is over 255; each of the four numbers is 0 to 255";
            return std::nullopt;
        }
        if (part.size() > 1 && part.front() == '0') {
            error = quoted(text) + " is not an IPv4 address: " + std::string(part) +
                    " has a leading zero; write each number without one, such as 10.0.0.1";
            return std::nullopt;
        }
        address = address << 8 | *value;
    }
    return address;
}

// The bytes of `address` with every bit past the first `prefixLength` cleared.
std::array<std::uint8_t, 16> masked(std::array<std::uint8_t, 16> address, int prefixLength) {
    // Bit 0 is the top bit of byte 0. With a prefix of 12 the loop starts at bit 12, which is mask
    // 0x08 in byte 1, so that byte keeps its upper four bits and all later bytes become zero. A
    // prefix of 128 clears nothing.
    for (int bit = prefixLength; bit < 128; ++bit)
        address[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return address;
}

std::string ipv6Text(const std::array<std::uint8_t, 16>& address) {
    // INET6_ADDRSTRLEN has room for the longest IPv6 text and its closing NUL.
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer);
    return buffer;
}

} // namespace

std::optional<ClientNetwork> ClientNetwork::parseIPv6(std::string_view text, std::string& message) {
    const std::size_t slash = text.find('/');
    // Without a slash the count is npos, and the whole text is the address.
    const std::string addressText(text.substr(0, slash));
    std::array<std::uint8_t, 16> address{};
    // inet_pton stops at a NUL and knows no zone ("%eth0"): both are refused as not an address.
    if (addressText.find('\0') != std::string::npos ||
        inet_pton(AF_INET6, addressText.c_str(), address.data()) != 1) {
        message = quoted(text.substr(0, slash)) + " is not an IPv6 address: " + kExpectedIPv6;
        return std::nullopt;
    }
    if (slash == std::string_view::npos)
        return ClientNetwork(address, 128);
    const std::optional<unsigned> prefix = decimal(text.substr(slash + 1), 3);
    if (!prefix) {
        message = quoted(text) + " has no valid prefix length: expected /0 to /128 after the address";
        return std::nullopt;
    }
    if (*prefix > 128) {
        message = quoted(text) + " has a prefix over 128: expected /0 to /128 after the address";
        return std::nullopt;
    }
    const int prefixLength = static_cast<int>(*prefix);
    // "2001:db8::1/32" changes when masked, so it is refused and "2001:db8::/32" is suggested.
    if (masked(address, prefixLength) != address) {
        message = std::string(text) + " has host bits set; did you mean " +
                  ClientNetwork(masked(address, prefixLength), prefixLength).text() + "?";
        return std::nullopt;
    }
    return ClientNetwork(address, prefixLength);
}

bool ClientNetwork::contains(const platform::IpAddress& address) const {
    if (address.isIPv6() != ipv6_)
        return false;
    if (!ipv6_)
        return contains(address.ipv4());
    // For 2001:db8::/32, the client 2001:db8:1::5 masks to 2001:db8:: and matches. A prefix of 0
    // clears every bit and so matches each IPv6 client.
    return masked(address.ipv6(), prefixLength_) == address6_;
}

std::optional<ClientNetwork> ClientNetwork::parse(std::string_view text, std::string* error) {
    std::string ignored;
    // Gives the code below one string to write to, whether or not the caller wants the reason.
    std::string& message = error ? *error : ignored;
    if (text.empty()) {
        message = std::string("An empty entry: ") + kExpected;
        return std::nullopt;
    }
    const std::size_t slash = text.find('/');
    // Only the part before the slash decides the family, so a colon after it is reported as a bad
    // IPv4 prefix.
    if (text.substr(0, slash).find(':') != std::string_view::npos)
        return parseIPv6(text, message);
    const std::optional<std::uint32_t> address = parseAddress(text.substr(0, slash), message);
    if (!address)
        return std::nullopt;
    if (slash == std::string_view::npos)
        return ClientNetwork(*address, 32);

    const std::string_view prefixText = text.substr(slash + 1);
    const std::optional<unsigned> prefix = decimal(prefixText, 2);
    if (!prefix) {
        message = quoted(text) + " has no valid prefix length: expected /0 to /32 after the address";
        return std::nullopt;
    }
    if (*prefix > 32) {
        message = quoted(text) + " has a prefix over 32: expected /0 to /32 after the address";
        return std::nullopt;
    }
    const ClientNetwork network(*address, static_cast<int>(*prefix));
    if ((*address & network.mask()) != *address) {
        message = std::string(text) + " has host bits set; did you mean " +
                  ClientNetwork(*address & network.mask(), network.prefixLength_).text() + "?";
        return std::nullopt;
    }
    return network;
}

std::string ClientNetwork::text() const {
    if (ipv6_)
        return prefixLength_ == 128 ? ipv6Text(address6_)
                                    : ipv6Text(address6_) + '/' + std::to_string(prefixLength_);
    if (prefixLength_ == 32)
        return dotted(address_);
    return dotted(address_) + '/' + std::to_string(prefixLength_);
}
