#pragma once

#include "engine/wire/Socks5Address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The header each datagram carries between a UDP client and its relay (RFC 1928, section 7):
// RSV RSV FRAG ATYP DST.ADDR DST.PORT, then the data. Pure functions on bytes, so tests and the fuzzer
// drive them without sockets.
namespace socks5 {

// The longest header the relay writes: ATYP 4, sixteen address bytes and the port.
inline constexpr std::size_t kMaxSourceHeader = 22;

struct Datagram {
    Destination destination;
    std::span<const std::uint8_t> payload;
};

// A client's datagram: its destination (IPv4, a host name, or IPv6 when `ipv6Destinations`) and its data.
// nullopt for anything to drop: too short, non-zero reserved bytes, a fragment (FRAG other than 0; fragments
// are not reassembled), an unknown or refused address type, an empty host name.
std::optional<Datagram> parseDatagram(std::span<const std::uint8_t> datagram, bool ipv6Destinations);

// Writes the header for data that came from `source` into the front of `out` and returns its length; 0 when
// `source` has no address field (see writeAddress) or `out` is too short. The relay's sources are addresses,
// whose header is at most kMaxSourceHeader long.
std::size_t writeDatagramHeader(const Destination& source, std::span<std::uint8_t> out);

} // namespace socks5
