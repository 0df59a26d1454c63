/*
 * Reads and writes the SOCKS5 address field on plain byte spans. addressFieldLength works out the
 * size from whatever bytes are there, and readAddress relies on it both to tell an incomplete
 * field from a whole one and to locate the port, which is the field's last two bytes. writeAddress
 * produces the same layout from a Destination. No state is kept, so a caller with a partial field
 * simply asks again with more bytes.
 */
#include "engine/wire/Socks5Address.h"

#include <algorithm>

namespace socks5 {

namespace {

constexpr std::size_t kPortLength = 2;
constexpr std::size_t kNameAt = 2; // after ATYP and the length byte

} // namespace

std::size_t addressFieldLength(std::span<const std::uint8_t> field, bool ipv6) {
    if (field.empty())
        return 1;
    switch (static_cast<AddressType>(field[0])) {
    case AddressType::IPv4:
        return 1 + 4 + kPortLength;
    case AddressType::DomainName:
        // With only the ATYP present the answer is 2, enough to reach the length byte. After that
        // a length byte of 11 gives 2 + 11 + 2 = 15.
        return field.size() < kNameAt ? kNameAt : kNameAt + std::size_t{field[1]} + kPortLength;
    case AddressType::IPv6:
        return ipv6 ? 1 + 16 + kPortLength : 1;
    }
    return 1;
}

std::optional<AddressField> readAddress(std::span<const std::uint8_t> field, bool ipv6) {
    AddressField read;
    read.length = addressFieldLength(field, ipv6);
    if (field.size() < read.length)
        return std::nullopt;
    // An empty field has already returned nullopt, so length 1 means a type that is not taken. The
    // result keeps its default kind, Unsupported.
    if (read.length == 1)
        return read;
    Destination& destination = read.destination;
    const std::size_t portAt = read.length - kPortLength;
    switch (static_cast<AddressType>(field[0])) {
    case AddressType::IPv4:
        destination.kind = Destination::Kind::IPv4;
        std::copy_n(&field[1], destination.address.size(), destination.address.begin());
        break;
    case AddressType::DomainName:
        // A length byte of 0 puts the port right behind it. The result stays Unsupported with port
        // 0, but its length of 4 still covers the field.
        if (portAt == kNameAt)
            return read;
        destination.kind = Destination::Kind::DomainName;
        destination.hostName.assign(reinterpret_cast<const char*>(&field[kNameAt]), portAt - kNameAt);
        break;
    case AddressType::IPv6:
        destination.kind = Destination::Kind::IPv6;
        std::copy_n(&field[1], destination.address6.size(), destination.address6.begin());
        break;
    }
    // High byte first: 0x01 0xBB gives 443.
    destination.port = static_cast<std::uint16_t>(field[portAt] << 8 | field[portAt + 1]);
    return read;
}

std::size_t writeAddress(const Destination& address, std::span<std::uint8_t> out) {
    std::span<const std::uint8_t> bytes;
    switch (address.kind) {
    case Destination::Kind::IPv4:
        bytes = address.address;
        break;
    case Destination::Kind::IPv6:
        bytes = address.address6;
        break;
    case Destination::Kind::DomainName:
        // The length has to fit the single byte in front of the name, and readAddress treats an
        // empty name as no destination.
        if (address.hostName.empty() || address.hostName.size() > 255)
            return 0;
        bytes = std::span(reinterpret_cast<const std::uint8_t*>(address.hostName.data()),
                          address.hostName.size());
        break;
    case Destination::Kind::Unsupported:
        return 0;
    }
    const bool named = address.kind == Destination::Kind::DomainName;
    const std::size_t addressAt = named ? kNameAt : 1;
    const std::size_t length = addressAt + bytes.size() + kPortLength;
    // The size is checked before the first write, so a failure leaves out untouched. An IPv4 field
    // needs 1 + 4 + 2 = 7 bytes.
    if (out.size() < length)
        return 0;
    out[0] = static_cast<std::uint8_t>(named                                     ? AddressType::DomainName
                                       : address.kind == Destination::Kind::IPv4 ? AddressType::IPv4
                                                                                 : AddressType::IPv6);
    if (named)
        out[1] = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(addressAt));
    out[length - 2] = static_cast<std::uint8_t>(address.port >> 8);
    out[length - 1] = static_cast<std::uint8_t>(address.port & 0xFF);
    return length;
}

Destination noAddress() {
    Destination none;
    // The kind must be set: the default, Unsupported, would make writeAddress return 0. Address
    // and port are already zero.
    none.kind = Destination::Kind::IPv4;
    return none;
}

} // namespace socks5
