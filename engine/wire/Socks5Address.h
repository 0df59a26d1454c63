#pragma once

#include "engine/wire/Socks5Protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The address field that requests, replies and datagram headers share (RFC 1928): ATYP, then four address
// bytes, a length byte and that many name bytes, or sixteen address bytes, then the port; network order.
// One reader and one writer on bytes, so the handshake, the datagram relay and the fuzzers agree.
namespace socks5 {

struct Destination {
    enum class Kind { IPv4, DomainName, IPv6, Unsupported };
    Kind kind = Kind::Unsupported;
    std::array<std::uint8_t, 4> address{};   // IPv4, network order
    std::array<std::uint8_t, 16> address6{}; // IPv6, network order
    std::string hostName;                    // DomainName
    std::uint16_t port = 0;                  // host order
};

// The longest field: ATYP, the length byte, a 255-byte name and the port.
inline constexpr std::size_t kMaxAddressField = 1 + 1 + 255 + 2;

// How long the field at the front of `field` is, as far as the bytes there tell: with fewer bytes than
// that, ask again once more have come (an empty `field` gives 1, its ATYP). An address type not taken (an
// unknown one, or IPv6 without `ipv6`) ends the field at its ATYP.
std::size_t addressFieldLength(std::span<const std::uint8_t> field, bool ipv6);

struct AddressField {
    // Kind::Unsupported for an address type not taken and for an empty host name, which names nothing.
    Destination destination;
    std::size_t length = 0;
};

// The field at the front of `field`; nullopt while its bytes are incomplete.
std::optional<AddressField> readAddress(std::span<const std::uint8_t> field, bool ipv6);

// Writes the field for `address` (IPv4, IPv6, or a host name of 1 to 255 bytes) into the front of `out` and
// returns its length; 0, writing nothing, for anything else or when `out` is too short.
std::size_t writeAddress(const Destination& address, std::span<std::uint8_t> out);

// 0.0.0.0:0, the address a reply carries when it has none to name.
Destination noAddress();

} // namespace socks5
