/*
 * Checks SOCKS5 address fields and UDP datagram headers as raw bytes, in both directions. Two
 * tables drive the reading side: one feeds whole datagrams to parseDatagram, the other feeds bare
 * address fields to readAddress and addressFieldLength. The writing side is checked by round trip:
 * what writeAddress or writeDatagramHeader produced goes back through the matching reader, and
 * expectSame compares the result with the Destination that went in. Refused writes must return 0
 * and leave a buffer prefilled with 0xEE as it was. The tests share no state, so their order does
 * not matter.
 */
#include "engine/wire/Socks5Datagram.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

using socks5::Destination;
using Bytes = std::vector<std::uint8_t>;

namespace {

// For a dropped row the test ends once it has seen that nothing was parsed, so its host, port and
// payload are placeholders.
struct ParseCase {
    const char* name;
    Bytes datagram;
    // Handed on to parseDatagram. The same IPv6 bytes are taken with true and dropped with false,
    // as the IPv6WhenOn and IPv6WhenOff rows show.
    bool ipv6Destinations;
    std::optional<Destination::Kind> kind; // nullopt: dropped
    std::string host;                      // the host name, for DomainName
    std::uint16_t port;
    Bytes payload;
};

class DatagramParse : public testing::TestWithParam<ParseCase> {};

TEST_P(DatagramParse, TakesWellFormedHeadersAndDropsTheRest) {
    const ParseCase& c = GetParam();
    const auto parsed = socks5::parseDatagram(c.datagram, c.ipv6Destinations);
    // This has to be an ASSERT: if something was parsed where a drop was expected, *c.kind below
    // would read an empty optional.
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    if (!parsed)
        return;
    EXPECT_EQ(parsed->destination.kind, *c.kind);
    EXPECT_EQ(parsed->destination.port, c.port);
    EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), c.payload);
    // Address rows have no expected address bytes to compare; the round-trip tests further down
    // cover those through expectSame.
    if (*c.kind == Destination::Kind::DomainName) {
        EXPECT_EQ(parsed->destination.hostName, c.host);
    }
}

Bytes ipv6Datagram() {
    Bytes datagram{0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8};
    // The list above holds the 4 header bytes and the first 4 address bytes. Growing to 20
    // zero-fills the other 12, and setting the last one to 1 gives 2001:db8::1. Port 443 (0x01BB)
    // and the payload "hi" follow.
    datagram.resize(4 + 16, 0);
    datagram.back() = 1;
    datagram.insert(datagram.end(), {0x01, 0xBB, 'h', 'i'});
    return datagram;
}

// A datagram is two reserved bytes, a fragment byte, an address type, the address and a port with
// its high byte first, so 0x1F 0x90 is 8080. The dropped rows break one part at a time:
// NameLongerThanDatagram claims 9 name bytes with 4 bytes left. The row's name becomes part of the
// test's name, so it must be unique and hold letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Headers, DatagramParse,
    testing::Values(
        ParseCase{"IPv4",
                  {0, 0, 0, 1, 127, 0, 0, 1, 0x00, 0x35, 'q'},
                  false,
                  Destination::Kind::IPv4,
                  "",
                  53,
                  {'q'}},
        ParseCase{"IPv4EmptyPayload",
                  {0, 0, 0, 1, 1, 2, 3, 4, 0x1F, 0x90},
                  false,
                  Destination::Kind::IPv4,
                  "",
                  8080,
                  {}},
        ParseCase{"HostName",
                  {0, 0, 0, 3, 3, 'a', '.', 'b', 0x00, 0x35, 'x', 'y'},
                  false,
                  Destination::Kind::DomainName,
                  "a.b",
                  53,
                  {'x', 'y'}},
        ParseCase{"IPv6WhenOn", ipv6Datagram(), true, Destination::Kind::IPv6, "", 443, {'h', 'i'}},
        ParseCase{"IPv6WhenOff", ipv6Datagram(), false, std::nullopt, "", 0, {}},
        ParseCase{"Fragment", {0, 0, 1, 1, 127, 0, 0, 1, 0x00, 0x35, 'q'}, false, std::nullopt, "", 0, {}},
        ParseCase{
            "LastFragment", {0, 0, 0x81, 1, 127, 0, 0, 1, 0x00, 0x35, 'q'}, false, std::nullopt, "", 0, {}},
        ParseCase{"ReservedNotZero", {0, 1, 0, 1, 127, 0, 0, 1, 0x00, 0x35}, false, std::nullopt, "", 0, {}},
        ParseCase{"Empty", {}, false, std::nullopt, "", 0, {}},
        ParseCase{"HeaderOnly", {0, 0, 0}, false, std::nullopt, "", 0, {}},
        ParseCase{"NoNameLength", {0, 0, 0, 3}, false, std::nullopt, "", 0, {}},
        ParseCase{"EmptyName", {0, 0, 0, 3, 0, 0x00, 0x35}, false, std::nullopt, "", 0, {}},
        ParseCase{
            "NameLongerThanDatagram", {0, 0, 0, 3, 9, 'a', 'b', 0x00, 0x35}, false, std::nullopt, "", 0, {}},
        ParseCase{"IPv4AddressCut", {0, 0, 0, 1, 127, 0, 0}, false, std::nullopt, "", 0, {}},
        ParseCase{"PortCut", {0, 0, 0, 1, 127, 0, 0, 1, 0x00}, false, std::nullopt, "", 0, {}},
        ParseCase{"IPv6Cut", Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}, true, std::nullopt, "", 0, {}},
        ParseCase{
            "UnknownAddressType", {0, 0, 0, 2, 127, 0, 0, 1, 0x00, 0x35}, true, std::nullopt, "", 0, {}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

Destination ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    Destination destination;
    destination.kind = Destination::Kind::IPv4;
    destination.address = address;
    destination.port = port;
    return destination;
}

// Sets the two outer bytes and leaves the 14 between at their defaults. Different values at the
// two ends make a reversed address show up in expectSame.
Destination ipv6(std::uint8_t first, std::uint8_t last, std::uint16_t port) {
    Destination destination;
    destination.kind = Destination::Kind::IPv6;
    destination.address6[0] = first;
    destination.address6[15] = last;
    destination.port = port;
    return destination;
}

// The length is not checked here, so tests can build names that have no valid field, such as an
// empty one or one of 256 characters.
Destination named(std::string host, std::uint16_t port) {
    Destination destination;
    destination.kind = Destination::Kind::DomainName;
    destination.hostName = std::move(host);
    destination.port = port;
    return destination;
}

// Fields that the kind does not use are compared too, so reading an IPv4 field has to leave
// address6 and hostName as a fresh Destination has them.
void expectSame(const Destination& read, const Destination& written) {
    EXPECT_EQ(read.kind, written.kind);
    EXPECT_EQ(read.address, written.address);
    EXPECT_EQ(read.address6, written.address6);
    EXPECT_EQ(read.hostName, written.hostName);
    EXPECT_EQ(read.port, written.port);
}

// The address field as requests, replies and datagram headers carry it.
struct FieldCase {
    const char* name;
    Bytes field;
    bool ipv6;
    // Counts the type byte, the address and the port, but nothing after them: 1 + 4 + 2 = 7 for
    // IPv4, even with an 'x' behind it. A type that is unknown or not taken counts 1.
    std::optional<std::size_t> length; // nullopt: incomplete
    Destination::Kind kind;
    std::string host;
    std::uint16_t port;
};

class AddressFieldRead : public testing::TestWithParam<FieldCase> {};

TEST_P(AddressFieldRead, TakesTheFieldItsBytesDescribe) {
    const FieldCase& c = GetParam();
    const auto read = socks5::readAddress(c.field, c.ipv6);
    ASSERT_EQ(read.has_value(), c.length.has_value());
    if (!read) {
        // The length asked for must exceed what is there, so that a caller reading up to it makes
        // progress. IPv4Cut has 6 bytes, so the answer must be above 6.
        EXPECT_GT(socks5::addressFieldLength(c.field, c.ipv6), c.field.size());
        return;
    }
    EXPECT_EQ(read->length, *c.length);
    EXPECT_EQ(socks5::addressFieldLength(c.field, c.ipv6), *c.length);
    EXPECT_EQ(read->destination.kind, c.kind);
    EXPECT_EQ(read->destination.hostName, c.host);
    EXPECT_EQ(read->destination.port, c.port);
}

// The address and port of ipv6Datagram() without the three leading bytes and the payload: 1 + 16 +
// 2 = 19 bytes.
Bytes ipv6Field() {
    Bytes field{4, 0x20, 0x01, 0x0d, 0xb8};
    field.resize(1 + 16, 0);
    field.back() = 1;
    field.insert(field.end(), {0x01, 0xBB});
    return field;
}

// The argument must not be empty, since pop_back on an empty vector is undefined.
Bytes withoutLastByte(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

// An unusable type is complete after its single byte, because nothing then tells where the address
// would end. An empty name does have an end: type, length 0 and two port bytes make 4. Its port is
// expected as 0 although the bytes say 80.
INSTANTIATE_TEST_SUITE_P(
    Fields, AddressFieldRead,
    testing::Values(
        FieldCase{"IPv4", {1, 192, 0, 2, 7, 0, 80, 'x'}, false, 7, Destination::Kind::IPv4, "", 80},
        FieldCase{"IPv4Cut", {1, 192, 0, 2, 7, 0}, false, std::nullopt, Destination::Kind::IPv4, "", 0},
        FieldCase{"Name", {3, 3, 'a', '.', 'b', 0, 53}, false, 7, Destination::Kind::DomainName, "a.b", 53},
        FieldCase{"NameCut", {3, 3, 'a', '.'}, false, std::nullopt, Destination::Kind::DomainName, "", 0},
        FieldCase{"NameLengthMissing", {3}, false, std::nullopt, Destination::Kind::DomainName, "", 0},
        // Names nothing, but its length is known, so the field is taken whole.
        FieldCase{"EmptyName", {3, 0, 0, 80, 'x'}, true, 4, Destination::Kind::Unsupported, "", 0},
        FieldCase{"EmptyNamePortCut", {3, 0, 0}, false, std::nullopt, Destination::Kind::Unsupported, "", 0},
        FieldCase{"IPv6", ipv6Field(), true, 19, Destination::Kind::IPv6, "", 443},
        FieldCase{"IPv6NotTaken", ipv6Field(), false, 1, Destination::Kind::Unsupported, "", 0},
        FieldCase{"IPv6Cut", withoutLastByte(ipv6Field()), true, std::nullopt, Destination::Kind::IPv6, "",
                  0},
        FieldCase{"UnknownType", {2, 127, 0, 0, 1, 0, 80}, true, 1, Destination::Kind::Unsupported, "", 0},
        FieldCase{"Nothing", {}, true, std::nullopt, Destination::Kind::Unsupported, "", 0}),
    [](const testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

TEST(AddressField, WrittenFieldReadsBackToItsAddress) {
    for (const Destination& address : {ipv4({192, 0, 2, 7}, 5353), ipv6(0xFE, 0x09, 65535),
                                       named("example.org", 443), named(std::string(255, 'n'), 1)}) {
        // The extra byte keeps field[length] in bounds when a field fills kMaxAddressField, and
        // its 0xEE shows whether the writer went past the length it returned.
        Bytes field(socks5::kMaxAddressField + 1, 0xEE);
        const std::size_t length = socks5::writeAddress(address, field);
        ASSERT_GT(length, 0u) << address.hostName;
        EXPECT_EQ(field[length], 0xEE);
        // The reader gets the whole buffer, leftover 0xEE bytes included, and must find the end
        // from the field itself.
        const auto read = socks5::readAddress(field, true);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->length, length);
        expectSame(read->destination, address);
    }
    // Fixed bytes catch what a round trip cannot: a writer and a reader that both swapped the
    // port's bytes would still agree with each other.
    Bytes field(socks5::kMaxAddressField);
    EXPECT_EQ(Bytes(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(socks5::writeAddress(
                                                       ipv4({10, 0, 0, 1}, 0x1F90), field))),
              (Bytes{1, 10, 0, 0, 1, 0x1F, 0x90}));
}

TEST(AddressField, NothingWrittenForWhatHasNoFieldOrTooLittleRoom) {
    Bytes room(socks5::kMaxAddressField, 0xEE);
    // The length of a name is one byte, so 255 characters still fit and 256 do not.
    for (const Destination& nothing : {Destination{}, named("", 80), named(std::string(256, 'n'), 80)})
        EXPECT_EQ(socks5::writeAddress(nothing, room), 0u);
    // Both fields need 7 bytes, 1 + 4 + 2 for the address and 1 + 1 + 3 + 2 for "a.b", so room for
    // 6 is one short.
    EXPECT_EQ(socks5::writeAddress(ipv4({1, 2, 3, 4}, 80), std::span(room).first(6)), 0u);
    EXPECT_EQ(socks5::writeAddress(named("a.b", 80), std::span(room).first(6)), 0u);
    EXPECT_EQ(room, Bytes(socks5::kMaxAddressField, 0xEE));
}

TEST(DatagramHeader, WrittenHeaderParsesBackToItsSource) {
    for (const Destination& source :
         {ipv4({192, 0, 2, 7}, 5353), ipv6(0xFE, 0x09, 65535), named("a.b", 53)}) {
        Bytes datagram(socks5::kMaxSourceHeader);
        const std::size_t length = socks5::writeDatagramHeader(source, datagram);
        ASSERT_GT(length, 0u);
        // Cutting the buffer to the header puts '!' right behind it; otherwise the unused zero
        // bytes would be parsed as payload.
        datagram.resize(length);
        datagram.push_back('!');
        const auto parsed = socks5::parseDatagram(datagram, true);
        ASSERT_TRUE(parsed);
        expectSame(parsed->destination, source);
        EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), Bytes{'!'});
    }
}

TEST(DatagramHeader, NothingWrittenWithTooLittleRoom) {
    Bytes room(socks5::kMaxSourceHeader, 0xEE);
    // An IPv4 header takes 3 + 1 + 4 + 2 = 10 bytes, so 9 is one short. The next call has the full
    // room and is refused for its destination instead.
    EXPECT_EQ(socks5::writeDatagramHeader(ipv4({1, 2, 3, 4}, 80), std::span(room).first(9)), 0u);
    EXPECT_EQ(socks5::writeDatagramHeader(Destination{}, room), 0u);
    EXPECT_EQ(room, Bytes(socks5::kMaxSourceHeader, 0xEE));
}

} // namespace
