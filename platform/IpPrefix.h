#pragma once

#include "platform/IpAddress.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A block of addresses of one family: a single address ("127.0.0.1", "::1") or a CIDR block
// ("192.168.1.0/24", "2001:db8::/32").
class IpPrefix {
public:
    // Reads "a.b.c.d" or "a.b.c.d/n": four decimal numbers 0 to 255 without leading zeros, a prefix length 0
    // to 32, and no host bits set under the prefix; or an IPv6 address in its usual notation with a prefix
    // length 0 to 128, likewise without host bits. A prefix length is plain decimal without a leading zero
    // ("/8", not "/08"). On failure `error`, when given, says what is wrong and what is expected.
    static std::optional<IpPrefix> parse(std::string_view text, std::string* error = nullptr);

    // An address of the block's own family under its prefix; the families never cross.
    bool contains(const IpAddress& address) const;
    // The canonical text: the bare address for a single host (/32, /128), else "address/n".
    std::string text() const;

    const IpAddress& address() const { return address_; }
    int prefixLength() const { return prefixLength_; }
    bool isIPv6() const { return address_.isIPv6(); }
    bool operator==(const IpPrefix&) const = default;

private:
    IpPrefix(const IpAddress& address, int prefixLength) : address_(address), prefixLength_(prefixLength) {}
    static std::optional<IpPrefix> parseIPv4(std::string_view text, std::string& error);
    static std::optional<IpPrefix> parseIPv6(std::string_view text, std::string& error);
    static std::optional<IpPrefix> withPrefix(const IpAddress& address, std::string_view text,
                                              std::string& error);

    IpAddress address_;
    int prefixLength_;
};

} // namespace platform
