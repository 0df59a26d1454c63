/*
 * Recognises and decodes a PROXY header from the bytes at the start of a connection.
 * parseProxyHeader picks the version by comparing the bytes with the two openings, checks that the
 * mode takes it, and hands over to parseV1 or parseV2. Each call starts again from the first byte
 * and keeps nothing, so the caller must pass the whole prefix received so far, not just the new
 * part. The answer is a finished header, a refusal with its reason, or the total size to read up
 * to before calling again.
 */
#include "engine/wire/ProxyProtocol.h"

#include "platform/DecimalText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

using Status = ProxyHeaderParse::Status;

constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

// Version 2 commands and families (the low and high halves of bytes 13 and 14).
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;
constexpr std::uint8_t kFamilyInet = 0x1;
constexpr std::uint8_t kFamilyInet6 = 0x2;
constexpr std::uint8_t kTransportStream = 0x1;
// Two 4-byte addresses and two 2-byte ports; the IPv6 block below is 16 + 16 + 2 + 2.
constexpr std::size_t kInetAddressBlock = 12;
constexpr std::size_t kInet6AddressBlock = 36;

ProxyHeaderParse needMore(std::size_t readUpTo) {
    ProxyHeaderParse parse;
    parse.readUpTo = readUpTo;
    return parse;
}

ProxyHeaderParse invalid(std::string reason) {
    ProxyHeaderParse parse;
    parse.status = Status::Invalid;
    parse.reason = std::move(reason);
    return parse;
}

ProxyHeaderParse complete(ProxyHeader header) {
    ProxyHeaderParse parse;
    parse.status = Status::Complete;
    parse.header = header;
    return parse;
}

// True while `bytes` could still be the start of `prefix`, or starts with all of it.
template <typename Prefix> bool matchesPrefix(std::span<const std::uint8_t> bytes, const Prefix& prefix) {
    // Only the shared length is compared, so a lone 'P' matches "PROXY ". Empty input would match
    // anything, which is why parseProxyHeader deals with it first.
    const std::size_t n = std::min(bytes.size(), std::size(prefix));
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), std::begin(prefix),
                      [](std::uint8_t a, auto b) { return a == static_cast<std::uint8_t>(b); });
}

std::uint16_t readPort(const std::uint8_t* bytes) {
    // Big-endian: 0x1F 0x90 gives 8080. parseV2 also reads its length field with this.
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

platform::Endpoint inetEndpoint(const std::uint8_t* address, const std::uint8_t* port) {
    std::uint32_t networkOrder = 0;
    // Copied rather than cast, since the address may sit at any alignment in the buffer.
    std::memcpy(&networkOrder, address, sizeof networkOrder);
    return platform::Endpoint(platform::IpAddress::ipv4(ntohl(networkOrder)), readPort(port));
}

platform::Endpoint inet6Endpoint(const std::uint8_t* address, const std::uint8_t* port) {
    in6_addr bytes{};
    std::memcpy(&bytes, address, sizeof bytes);
    return platform::Endpoint(platform::IpAddress::ipv6(bytes), readPort(port));
}

// Asks for more in two steps: first the 16 fixed bytes, then the total that their length field
// announces. The signature needs no second check, because with 16 bytes present the caller's
// prefix match has covered all 12 of it.
ProxyHeaderParse parseV2(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kProxyV2FixedPart)
        return needMore(kProxyV2FixedPart);
    const std::uint8_t versionCommand = bytes[12];
    if ((versionCommand >> 4) != 2)
        return invalid("version 2 signature with version " + std::to_string(versionCommand >> 4));
    const std::uint8_t command = versionCommand & 0x0F;
    if (command != kCommandLocal && command != kCommandProxy)
        return invalid("version 2 command " + std::to_string(command));
    const std::size_t length = readPort(bytes.data() + 14);
    // The limit is tested before more is requested, so readUpTo stays within kProxyHeaderMaxSize:
    // a length of 2048 gives 2064, exactly the reader's buffer.
    if (length > kProxyV2MaxLength)
        return invalid("version 2 length " + std::to_string(length) + " too long");
    const std::size_t total = kProxyV2FixedPart + length;
    // From here on the whole block is present, so the address reads below only have to be checked
    // against length.
    if (bytes.size() < total)
        return needMore(total);

    ProxyHeader header;
    header.version = 2;
    header.length = total;
    // A health check of the balancer's own: whatever address block it carries is ignored.
    if (command == kCommandLocal) {
        // The endpoints stay unset, but header.length still counts the ignored block, so the
        // client's stream starts behind it.
        header.local = true;
        return complete(header);
    }
    // A byte of 0x21 splits into family 2 and transport 1, which is IPv6 over TCP.
    const std::uint8_t family = bytes[13] >> 4;
    const std::uint8_t transport = bytes[13] & 0x0F;
    if (transport != kTransportStream || (family != kFamilyInet && family != kFamilyInet6))
        return invalid("version 2 family " + std::to_string(family) + " transport " +
                       std::to_string(transport) + " is not TCP");
    const std::uint8_t* block = bytes.data() + kProxyV2FixedPart;
    if (family == kFamilyInet) {
        if (length < kInetAddressBlock)
            return invalid("version 2 length " + std::to_string(length) + " too short for IPv4");
        // Both addresses come first, then both ports: source at 0, destination at 4, source port
        // at 8, destination port at 10.
        header.source = inetEndpoint(block, block + 8);
        header.destination = inetEndpoint(block + 4, block + 10);
    } else {
        if (length < kInet6AddressBlock)
            return invalid("version 2 length " + std::to_string(length) + " too short for IPv6");
        // The same order with 16-byte addresses, so the ports are at 32 and 34.
        header.source = inet6Endpoint(block, block + 32);
        header.destination = inet6Endpoint(block + 16, block + 34);
    }
    // What follows the addresses, up to the length, is extensions (TLVs) this server has no use for.
    return complete(header);
}

// One space-separated field of a version 1 line; empty when there is none.
std::string_view nextField(std::string_view& rest) {
    const std::size_t space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    // Exactly one space is consumed. Two in a row therefore yield an empty field next, which is
    // not skipped.
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return field;
}

std::optional<std::uint16_t> parseV1Port(std::string_view text) {
    const std::optional<unsigned> value = platform::parseDecimal(text, 5);
    // "0" passes but "080" does not. The range check must come before the cast, which would turn
    // 65536 into 0.
    if (!value || (text.size() > 1 && text.front() == '0') || *value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// Finds the end of the line before looking at its fields, so a partial line is not judged by its
// contents. The caller has already matched all six bytes of "PROXY ".
ProxyHeaderParse parseV1(std::span<const std::uint8_t> bytes) {
    const std::string_view received(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The first carriage return ends the line; anything but a line feed after it is no header, so a
    // line reads the same however much of what follows it has arrived.
    const std::size_t cr = received.find('\r');
    if (cr != std::string_view::npos && cr + 1 < received.size() && received[cr + 1] != '\n')
        return invalid("version 1 line with a lone carriage return");
    // A carriage return that is the last byte so far does not count yet, because the byte after it
    // is still unknown.
    const std::size_t end =
        cr != std::string_view::npos && cr + 1 < received.size() ? cr : std::string_view::npos;
    if (end == std::string_view::npos) {
        // With 107 bytes and no line end the line cannot fit any more, even if the last byte is a
        // carriage return, since its line feed would be byte 108.
        if (received.size() >= kProxyV1MaxLine)
            return invalid("version 1 line longer than 107 bytes");
        return needMore(kProxyV1MaxLine);
    }
    ProxyHeader header;
    header.version = 1;
    // end is the index of the carriage return; the 2 adds "\r\n". For "PROXY UNKNOWN\r\n" end is
    // 13 and the length 15.
    header.length = end + 2;
    // Applies when the caller passes more than 107 bytes at once, so a long line is refused
    // however it arrives.
    if (header.length > kProxyV1MaxLine)
        return invalid("version 1 line longer than 107 bytes");
    // The subtraction cannot wrap: the prefix holds no carriage return, so end is at least 6.
    std::string_view rest = received.substr(kV1Prefix.size(), end - kV1Prefix.size());
    const std::string_view protocol = nextField(rest);
    // The balancer could not tell the client's protocol: the rest of the line says nothing to rely on.
    if (protocol == "UNKNOWN") {
        header.local = true;
        return complete(header);
    }
    if (protocol != "TCP4" && protocol != "TCP6")
        return invalid("version 1 protocol \"" + std::string(protocol) + "\"");
    const std::string_view sourceText = nextField(rest);
    const std::string_view destinationText = nextField(rest);
    const std::string_view sourcePortText = nextField(rest);
    const std::string_view destinationPortText = nextField(rest);
    const auto source = platform::IpAddress::parse(sourceText);
    const auto destination = platform::IpAddress::parse(destinationText);
    const auto sourcePort = parseV1Port(sourcePortText);
    const auto destinationPort = parseV1Port(destinationPortText);
    const bool ipv6 = protocol == "TCP6";
    // Text left in rest means there were more than four fields. The emptiness tests stand before
    // the family tests because those dereference the addresses, and the endpoints below rely on
    // all four values being set. An IPv4 address on a TCP6 line is refused, and so is the reverse.
    if (!rest.empty() || !source || !destination || !sourcePort || !destinationPort ||
        source->isIPv6() != ipv6 || destination->isIPv6() != ipv6)
        return invalid("version 1 line with bad addresses or ports");
    header.source = platform::Endpoint(*source, *sourcePort);
    header.destination = platform::Endpoint(*destination, *destinationPort);
    return complete(header);
}

} // namespace

std::optional<ProxyProtocolMode> parseProxyProtocolMode(std::string_view text) {
    // The spellings live in proxyProtocolModeText alone, so the two directions agree; a new mode
    // has to be added to this list as well. The match is exact and case-sensitive.
    for (const ProxyProtocolMode mode :
         {ProxyProtocolMode::Off, ProxyProtocolMode::V1, ProxyProtocolMode::V2, ProxyProtocolMode::Any}) {
        if (text == proxyProtocolModeText(mode))
            return mode;
    }
    return std::nullopt;
}

std::string_view proxyProtocolModeText(ProxyProtocolMode mode) {
    switch (mode) {
    case ProxyProtocolMode::Off:
        break;
    case ProxyProtocolMode::V1:
        return "v1";
    case ProxyProtocolMode::V2:
        return "v2";
    case ProxyProtocolMode::Any:
        return "any";
    }
    return "off";
}

ProxyHeaderParse parseProxyHeader(std::span<const std::uint8_t> bytes, ProxyProtocolMode mode) {
    const bool takesV1 = mode == ProxyProtocolMode::V1 || mode == ProxyProtocolMode::Any;
    const bool takesV2 = mode == ProxyProtocolMode::V2 || mode == ProxyProtocolMode::Any;
    // The two start differently from the first byte, so the first byte decides which one is being read. No
    // header is shorter than the fixed part of version 2 but by a byte (v1 "PROXY UNKNOWN\r\n").
    if (bytes.empty())
        return needMore(kProxyV2FixedPart);
    // A partial match is enough to choose the version, so a port that does not take it refuses at
    // the first byte instead of waiting for the rest.
    if (matchesPrefix(bytes, kV2Signature)) {
        if (!takesV2)
            return invalid("version 2 header on a port that takes version 1");
        return parseV2(bytes);
    }
    if (matchesPrefix(bytes, kV1Prefix)) {
        if (!takesV1)
            return invalid("version 1 header on a port that takes version 2");
        // Even "PRO" asks for the full line limit, as the line's real length is unknown until its
        // end arrives.
        if (bytes.size() < kV1Prefix.size())
            return needMore(kProxyV1MaxLine);
        return parseV1(bytes);
    }
    // Reached as soon as one byte departs from both openings: a stream starting with 'G' is
    // refused without reading further.
    return invalid("no PROXY header");
}
