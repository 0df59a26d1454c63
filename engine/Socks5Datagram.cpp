/*
 * Converts between raw SOCKS5 UDP datagrams and an address with its payload. Incoming bytes pass
 * the header checks, then the case for their address type finds where the address ends, and the
 * port and payload are located from there. Outgoing headers use the same layout but carry numeric
 * addresses only.
 */
#include "engine/Socks5Datagram.h"

#include <algorithm>

namespace socks5 {

namespace {

constexpr std::size_t kFixedPart = 4; // RSV RSV FRAG ATYP
constexpr std::size_t kPortLength = 2;

std::uint16_t readPort(const std::uint8_t* bytes) {
    // Network byte order, high byte first: 0x01 0xBB gives 443.
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

} // namespace

std::optional<Datagram> parseDatagram(std::span<const std::uint8_t> datagram, bool ipv6Destinations) {
    // The size test must come first, as it guards the reads of bytes 0 to 3. Fragments are not
    // reassembled, so a nonzero FRAG is rejected.
    if (datagram.size() < kFixedPart || datagram[0] != kReserved || datagram[1] != kReserved ||
        datagram[2] != 0)
        return std::nullopt;
    Datagram parsed;
    Destination& destination = parsed.destination;
    std::size_t addressEnd = 0;
    switch (static_cast<AddressType>(datagram[3])) {
    case AddressType::IPv4:
        addressEnd = kFixedPart + 4;
        if (datagram.size() < addressEnd + kPortLength)
            return std::nullopt;
        destination.kind = Destination::Kind::IPv4;
        std::copy_n(&datagram[kFixedPart], 4, destination.address.begin());
        break;
    case AddressType::IPv6:
        addressEnd = kFixedPart + 16;
        if (!ipv6Destinations || datagram.size() < addressEnd + kPortLength)
            return std::nullopt;
        destination.kind = Destination::Kind::IPv6;
        std::copy_n(&datagram[kFixedPart], 16, destination.address6.begin());
        break;
    case AddressType::DomainName: {
        if (datagram.size() <= kFixedPart)
            return std::nullopt;
        const std::size_t nameLength = datagram[kFixedPart];
        // The extra 1 is the length byte: an 11-byte name ends at 4 + 1 + 11 = 16, so the datagram
        // needs at least 18 bytes.
        addressEnd = kFixedPart + 1 + nameLength;
        if (nameLength == 0 || datagram.size() < addressEnd + kPortLength)
            return std::nullopt;
        destination.kind = Destination::Kind::DomainName;
        destination.hostName.assign(reinterpret_cast<const char*>(&datagram[kFixedPart + 1]), nameLength);
        break;
    }
    default:
        return std::nullopt;
    }
    destination.port = readPort(&datagram[addressEnd]);
    // A view into the caller's buffer, which must outlive it; a datagram that stops after the port
    // gives an empty payload.
    parsed.payload = datagram.subspan(addressEnd + kPortLength);
    return parsed;
}

// Returns the header length, 10 for IPv4 or 22 for IPv6. On 0 nothing has been written to out.
std::size_t writeDatagramHeader(const Destination& source, std::span<std::uint8_t> out) {
    std::span<const std::uint8_t> address;
    AddressType type{};
    switch (source.kind) {
    case Destination::Kind::IPv4:
        address = source.address;
        type = AddressType::IPv4;
        break;
    case Destination::Kind::IPv6:
        address = source.address6;
        type = AddressType::IPv6;
        break;
    case Destination::Kind::DomainName:
    case Destination::Kind::Unsupported:
        return 0;
    }
    const std::size_t length = kFixedPart + address.size() + kPortLength;
    if (out.size() < length)
        return 0;
    out[0] = kReserved;
    out[1] = kReserved;
    out[2] = 0; // FRAG: a whole datagram
    out[3] = static_cast<std::uint8_t>(type);
    std::copy(address.begin(), address.end(), out.begin() + kFixedPart);
    out[kFixedPart + address.size()] = static_cast<std::uint8_t>(source.port >> 8);
    out[kFixedPart + address.size() + 1] = static_cast<std::uint8_t>(source.port & 0xFF);
    return length;
}

} // namespace socks5
