/*
 * Splits a client's UDP datagram into destination and data, and writes the matching header for
 * data going back, leaving the address field to readAddress and writeAddress.
 */
#include "engine/wire/Socks5Datagram.h"

namespace socks5 {

namespace {

constexpr std::size_t kAddressAt = 3; // behind RSV RSV FRAG

} // namespace

std::optional<Datagram> parseDatagram(std::span<const std::uint8_t> datagram, bool ipv6Destinations) {
    if (datagram.size() < kAddressAt || datagram[0] != kReserved || datagram[1] != kReserved ||
        datagram[2] != 0)
        return std::nullopt;
    const auto field = readAddress(datagram.subspan(kAddressAt), ipv6Destinations);
    if (!field || field->destination.kind == Destination::Kind::Unsupported)
        return std::nullopt;
    // The payload is a view into the caller's buffer, valid only as long as that is, and empty
    // when nothing follows the header.
    return Datagram{field->destination, datagram.subspan(kAddressAt + field->length)};
}

std::size_t writeDatagramHeader(const Destination& source, std::span<std::uint8_t> out) {
    if (out.size() < kAddressAt)
        return 0;
    // The address goes first because it can fail; the three leading bytes are written only once it
    // has succeeded.
    const std::size_t fieldLength = writeAddress(source, out.subspan(kAddressAt));
    if (fieldLength == 0)
        return 0;
    out[0] = kReserved;
    out[1] = kReserved;
    out[2] = 0; // FRAG: a whole datagram
    return kAddressAt + fieldLength;
}

} // namespace socks5
