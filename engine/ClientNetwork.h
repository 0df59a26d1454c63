#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An IPv4 network a port's clients may come from: one address ("127.0.0.1") or a CIDR block
// ("192.168.1.0/24"). Addresses are in host byte order.
class ClientNetwork {
public:
    // Reads "a.b.c.d" or "a.b.c.d/n": four decimal numbers 0 to 255 without leading zeros, a prefix length 0
    // to 32, and no host bits set under the prefix. On failure `error`, when given, says what is wrong and
    // what is expected.
    static std::optional<ClientNetwork> parse(std::string_view text, std::string* error = nullptr);

    bool contains(std::uint32_t address) const { return (address & mask()) == address_; }
    // The canonical text: the bare address for a single host (/32), else "a.b.c.d/n".
    std::string text() const;

    std::uint32_t address() const { return address_; }
    int prefixLength() const { return prefixLength_; }
    bool operator==(const ClientNetwork&) const = default;

private:
    ClientNetwork(std::uint32_t address, int prefixLength) : address_(address), prefixLength_(prefixLength) {}
    std::uint32_t mask() const { return prefixLength_ == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength_); }

    std::uint32_t address_;
    int prefixLength_;
};
