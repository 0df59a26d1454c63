#include "engine/Socks5Datagram.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using socks5::Destination;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct ParseCase {
    const char* name;
    Bytes datagram;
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
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    if (!parsed)
        return;
    EXPECT_EQ(parsed->destination.kind, *c.kind);
    EXPECT_EQ(parsed->destination.port, c.port);
    EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), c.payload);
    if (*c.kind == Destination::Kind::DomainName) {
        EXPECT_EQ(parsed->destination.hostName, c.host);
    }
}

Bytes ipv6Datagram() {
    Bytes datagram{0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8};
    datagram.resize(4 + 16, 0);
    datagram.back() = 1;
    datagram.insert(datagram.end(), {0x01, 0xBB, 'h', 'i'});
    return datagram;
}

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

TEST(DatagramHeader, WrittenHeaderParsesBackToItsSource) {
    Destination v4;
    v4.kind = Destination::Kind::IPv4;
    v4.address = {192, 0, 2, 7};
    v4.port = 5353;
    Destination v6;
    v6.kind = Destination::Kind::IPv6;
    v6.address6[0] = 0xFE;
    v6.address6[15] = 0x09;
    v6.port = 65535;
    for (const Destination& source : {v4, v6}) {
        Bytes datagram(socks5::kMaxSourceHeader);
        const std::size_t length = socks5::writeDatagramHeader(source, datagram);
        ASSERT_EQ(length, source.kind == Destination::Kind::IPv4 ? 10u : 22u);
        datagram.resize(length);
        datagram.push_back('!');
        const auto parsed = socks5::parseDatagram(datagram, true);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->destination.kind, source.kind);
        EXPECT_EQ(parsed->destination.address, source.address);
        EXPECT_EQ(parsed->destination.address6, source.address6);
        EXPECT_EQ(parsed->destination.port, source.port);
        EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), Bytes{'!'});
    }
}

TEST(DatagramHeader, NothingWrittenForANameOrTooLittleRoom) {
    Destination name;
    name.kind = Destination::Kind::DomainName;
    name.hostName = "example";
    Bytes room(socks5::kMaxSourceHeader, 0xEE);
    EXPECT_EQ(socks5::writeDatagramHeader(name, room), 0u);
    Destination v4;
    v4.kind = Destination::Kind::IPv4;
    EXPECT_EQ(socks5::writeDatagramHeader(v4, std::span(room).first(9)), 0u);
    EXPECT_EQ(room, Bytes(socks5::kMaxSourceHeader, 0xEE));
}

} // namespace
