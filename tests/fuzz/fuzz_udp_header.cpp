// Drives the datagram header parser and writer with arbitrary bytes. The first byte says whether IPv6
// destinations are on; the rest is one datagram as a client would send it.

#include "engine/wire/Socks5Datagram.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const bool ipv6Destinations = (data[0] & 0x01) != 0;
    const std::span<const std::uint8_t> datagram(data + 1, size - 1);
    const auto parsed = socks5::parseDatagram(datagram, ipv6Destinations);
    if (!parsed)
        return 0;

    // What was taken lies inside the datagram and ends it; header and payload add up to the whole.
    require(parsed->payload.data() >= datagram.data());
    require(parsed->payload.data() + parsed->payload.size() == datagram.data() + datagram.size());
    const std::size_t headerLength = datagram.size() - parsed->payload.size();
    require(datagram[2] == 0);
    using Kind = socks5::Destination::Kind;
    switch (parsed->destination.kind) {
    case Kind::IPv4:
        require(headerLength == 10);
        break;
    case Kind::IPv6:
        require(ipv6Destinations && headerLength == 22);
        break;
    case Kind::DomainName:
        require(!parsed->destination.hostName.empty() &&
                headerLength == 7 + parsed->destination.hostName.size());
        break;
    case Kind::Unsupported:
        require(false);
    }

    // A header written back reads the same.
    std::vector<std::uint8_t> written(3 + socks5::kMaxAddressField);
    written.resize(socks5::writeDatagramHeader(parsed->destination, written));
    require(written.size() == headerLength &&
            std::equal(written.begin(), written.end(), datagram.begin(), datagram.begin() + headerLength));
    return 0;
}
