// Addresses, blocks of addresses and host:port text as every layer reads and writes them.
#include "platform/Endpoint.h"
#include "platform/IpPrefix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Packs the four numbers with the first in the highest byte: address(192, 0, 2, 7) is 0xC0000207.
// Each is cast before its shift because 192 << 24 does not fit a signed 32-bit int.
constexpr std::uint32_t address(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
           static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

platform::IpPrefix network(const std::string& text) {
    std::string error;
    const auto parsed = platform::IpPrefix::parse(text, &error);
    EXPECT_TRUE(parsed) << text << ": " << error;
    return parsed.value_or(*platform::IpPrefix::parse("255.255.255.255"));
}

// An entry as a user may write it, and the one form it is shown in afterwards.
struct GoodEntry {
    const char* typed;
    const char* text;
};

class IpPrefixGood : public testing::TestWithParam<GoodEntry> {};

// Different spellings of one block must end in the same text, so the comparison is on text() and
// not on the parsed value.
TEST_P(IpPrefixGood, ReadsToItsCanonicalText) {
    EXPECT_EQ(network(GetParam().typed).text(), GetParam().text);
}

// A prefix that covers the whole address is dropped from the text, /32 for IPv4 and /128 for IPv6,
// while a shorter one stays, down to /0. IPv6 text comes out in lower case with its run of zeros
// shortened: 2001:DB8:0:0::/64 becomes 2001:db8::/64.
INSTANTIATE_TEST_SUITE_P(
    Entries, IpPrefixGood,
    testing::Values(GoodEntry{"127.0.0.1", "127.0.0.1"}, GoodEntry{"127.0.0.1/32", "127.0.0.1"},
                    GoodEntry{"192.168.1.0/24", "192.168.1.0/24"}, GoodEntry{"10.0.0.0/8", "10.0.0.0/8"},
                    GoodEntry{"0.0.0.0/0", "0.0.0.0/0"}, GoodEntry{"255.255.255.255", "255.255.255.255"},
                    GoodEntry{"::1", "::1"}, GoodEntry{"2001:db8::/32", "2001:db8::/32"},
                    GoodEntry{"2001:DB8:0:0::/64", "2001:db8::/64"}, GoodEntry{"::/0", "::/0"},
                    GoodEntry{"fe80::1/128", "fe80::1"}));

// `error` is the complete message, compared character for character, so a change of wording in the
// parser has to be made here as well.
struct BadEntry {
    const char* typed;
    const char* error;
};

class IpPrefixBad : public testing::TestWithParam<BadEntry> {};

// Checks both halves of a refusal: no value comes back, and the message goes through the pointer
// passed in.
TEST_P(IpPrefixBad, IsRefusedSayingWhatIsWrongAndWhatIsExpected) {
    std::string error;
    EXPECT_FALSE(platform::IpPrefix::parse(GetParam().typed, &error));
    EXPECT_EQ(error, GetParam().error);
}

const std::string kExpected =
    "expected an IPv4 address such as 192.168.1.10 or a network such as 192.168.1.0/24";

INSTANTIATE_TEST_SUITE_P(
    Entries, IpPrefixBad,
    testing::Values(
        BadEntry{"192.168.1.7/24", "192.168.1.7/24 has host bits set; did you mean 192.168.1.0/24?"},
        BadEntry{"2001:db8::1/32", "2001:db8::1/32 has host bits set; did you mean 2001:db8::/32?"},
        BadEntry{"2001:db8::/129",
                 "\"2001:db8::/129\" has a prefix over 128: expected /0 to /128 after the address"},
        BadEntry{"::1/127", "::1/127 has host bits set; did you mean ::/127?"},
        BadEntry{"2001:db8::/",
                 "\"2001:db8::/\" has no valid prefix length: expected /0 to /128 after the address"},
        BadEntry{"2001:db8:::1", "\"2001:db8:::1\" is not an IPv6 address: expected an IPv6 address such as "
                                 "2001:db8::10 or a network such as 2001:db8::/32"},
        BadEntry{"fe80::1%eth0", "\"fe80::1%eth0\" is not an IPv6 address: expected an IPv6 address such as "
                                 "2001:db8::10 or a network such as 2001:db8::/32"},
        BadEntry{
            "::ffff:10.0.0.1",
            "\"::ffff:10.0.0.1\" is an IPv4 address in IPv6 form, which never matches: write it as 10.0.0.1"},
        BadEntry{"::ffff:10.0.0.0/104",
                 "\"::ffff:10.0.0.0/104\" is an IPv4 network in IPv6 form, which never matches: write it as "
                 "10.0.0.0/8"},
        BadEntry{"[::1]",
                 "\"[::1]\" is not an IPv6 address: expected an IPv6 address such as 2001:db8::10 or "
                 "a network such as 2001:db8::/32"},
        BadEntry{"10.0.0.1/0", "10.0.0.1/0 has host bits set; did you mean 0.0.0.0/0?"},
        BadEntry{"192.168.1.0/33",
                 "\"192.168.1.0/33\" has a prefix over 32: expected /0 to /32 after the address"},
        BadEntry{"192.168.1.0/",
                 "\"192.168.1.0/\" has no valid prefix length: expected /0 to /32 after the address"},
        BadEntry{"10.0.0.0/08",
                 "\"10.0.0.0/08\" has no valid prefix length: expected /0 to /32 after the address"},
        BadEntry{"10.0.0.0/008",
                 "\"10.0.0.0/008\" has no valid prefix length: expected /0 to /32 after the address"},
        BadEntry{"2001:db8::/064",
                 "\"2001:db8::/064\" has no valid prefix length: expected /0 to /128 after the address"},
        BadEntry{"2001:db8::/1280",
                 "\"2001:db8::/1280\" has no valid prefix length: expected /0 to /128 after the address"},
        BadEntry{"10.0.0.0/ 8",
                 "\"10.0.0.0/ 8\" has no valid prefix length: expected /0 to /32 after the address"},
        BadEntry{"192.168.1.0/-1",
                 "\"192.168.1.0/-1\" has no valid prefix length: expected /0 to /32 after the address"},
        BadEntry{"192.168.1.256", "\"192.168.1.256\" is not an IPv4 address: 256 is over 255; each of the "
                                  "four numbers is 0 to 255"},
        BadEntry{"10.0.0.010",
                 "\"10.0.0.010\" is not an IPv4 address: 010 has a leading zero; write each number "
                 "without one, such as 10.0.0.1"},
        BadEntry{"", "An empty entry: expected an IPv4 address such as 192.168.1.10 or a network such as "
                     "192.168.1.0/24"},
        BadEntry{"192.168.1",
                 "\"192.168.1\" is not an IPv4 address: expected an IPv4 address such as 192.168.1.10 "
                 "or a network such as 192.168.1.0/24"},
        BadEntry{"1.2.3.4.5",
                 "\"1.2.3.4.5\" is not an IPv4 address: expected an IPv4 address such as 192.168.1.10 "
                 "or a network such as 192.168.1.0/24"},
        BadEntry{"1..3.4",
                 "\"1..3.4\" is not an IPv4 address: expected an IPv4 address such as 192.168.1.10 or a "
                 "network such as 192.168.1.0/24"},
        BadEntry{" 10.0.0.1", "\" 10.0.0.1\" is not an IPv4 address: expected an IPv4 address such as "
                              "192.168.1.10 or a network such as 192.168.1.0/24"},
        BadEntry{"localhost", "\"localhost\" is not an IPv4 address: expected an IPv4 address such as "
                              "192.168.1.10 or a network such as 192.168.1.0/24"},
        BadEntry{"1234.0.0.1", "\"1234.0.0.1\" is not an IPv4 address: expected an IPv4 address such as "
                               "192.168.1.10 or a network such as 192.168.1.0/24"}));

// One address tried against one IPv4 block. The address is a number made by address(), so this
// table does not depend on parsing addresses from text.
struct Membership {
    const char* network;
    std::uint32_t address;
    bool inside;
};

class IpPrefixEdges : public testing::TestWithParam<Membership> {};

// The block goes through network(), so an entry that fails to parse is reported as such, besides
// any wrong answer about membership.
TEST_P(IpPrefixEdges, ContainsExactlyItsBlock) {
    EXPECT_EQ(network(GetParam().network).contains(platform::IpAddress::ipv4(GetParam().address)),
              GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(Blocks, IpPrefixEdges,
                         testing::Values(Membership{"192.168.1.0/24", address(192, 168, 1, 0), true},
                                         Membership{"192.168.1.0/24", address(192, 168, 1, 255), true},
                                         Membership{"192.168.1.0/24", address(192, 168, 0, 255), false},
                                         Membership{"192.168.1.0/24", address(192, 168, 2, 0), false},
                                         Membership{"192.168.1.128/25", address(192, 168, 1, 127), false},
                                         Membership{"192.168.1.128/25", address(192, 168, 1, 128), true},
                                         Membership{"172.16.0.0/12", address(172, 31, 255, 255), true},
                                         Membership{"172.16.0.0/12", address(172, 32, 0, 0), false},
                                         Membership{"10.0.0.0/8", address(9, 255, 255, 255), false},
                                         Membership{"10.0.0.0/8", address(11, 0, 0, 0), false},
                                         Membership{"127.0.0.1", address(127, 0, 0, 1), true},
                                         Membership{"127.0.0.1", address(127, 0, 0, 2), false},
                                         Membership{"0.0.0.0/0", address(0, 0, 0, 0), true},
                                         Membership{"0.0.0.0/0", address(255, 255, 255, 255), true}));

// The same question for IPv6, with the address as text, since 128 bits do not fit the number used
// in Membership.
struct Membership6 {
    const char* network;
    const char* address;
    bool inside;
};

class IpPrefixEdges6 : public testing::TestWithParam<Membership6> {};

// Blocks whose prefix ends inside a byte, and no crossing between the families.
TEST_P(IpPrefixEdges6, ContainsExactlyItsBlock) {
    // The address is dereferenced unchecked, so each one in the table must parse; the block is
    // still reported by network() if it does not.
    EXPECT_EQ(network(GetParam().network).contains(*platform::IpAddress::parse(GetParam().address)),
              GetParam().inside);
}

INSTANTIATE_TEST_SUITE_P(Blocks, IpPrefixEdges6,
                         testing::Values(Membership6{"2001:db8::/32", "2001:db8:ffff::1", true},
                                         Membership6{"2001:db8::/32", "2001:db9::", false},
                                         Membership6{"2001:db8::/33", "2001:db8:7fff::", true},
                                         Membership6{"2001:db8::/33", "2001:db8:8000::", false},
                                         Membership6{"::/127", "::1", true},
                                         Membership6{"::/127", "::2", false}, Membership6{"::1", "::1", true},
                                         Membership6{"::/0", "127.0.0.1", false},
                                         Membership6{"0.0.0.0/0", "::1", false},
                                         Membership6{"127.0.0.0/8", "::ffff:127.0.0.1", false}));

// The host is plain text, so a name can stand where an address does.
struct HostPort {
    const char* host;
    std::uint16_t port;
    const char* text;
};

class HostPortText : public testing::TestWithParam<HostPort> {};

// An IPv6 address has colons of its own; without the brackets, its last group could not be told
// from the port.
TEST_P(HostPortText, BracketsIPv6Only) {
    EXPECT_EQ(platform::hostPortText(GetParam().host, GetParam().port), GetParam().text);
}

// Ports 0 and 65535 are the two ends of what a std::uint16_t holds. "::" is the shortest IPv6 text
// and must be bracketed like a longer one, while a host name passes through unchanged.
INSTANTIATE_TEST_SUITE_P(Hosts, HostPortText,
                         testing::Values(HostPort{"2001:db8::1", 443, "[2001:db8::1]:443"},
                                         HostPort{"::", 0, "[::]:0"},
                                         HostPort{"192.0.2.7", 80, "192.0.2.7:80"},
                                         HostPort{"example.org", 65535, "example.org:65535"}));

// An endpoint's text and an address's text say the same as hostPortText does; the wire's byte order is read
// the same whichever way an address comes in.
TEST(IpAddressText, EndpointAndBytesAgree) {
    // Bytes in the order they have on the wire, the first number first. The next check builds the
    // same address from a 32-bit number, so a byte order reversed in just one of the two ways
    // would make them differ.
    const platform::IpAddress v4 = platform::IpAddress::ipv4(std::array<std::uint8_t, 4>{192, 0, 2, 7});
    EXPECT_EQ(v4, platform::IpAddress::ipv4(address(192, 0, 2, 7)));
    EXPECT_EQ(v4.text(), "192.0.2.7");
    EXPECT_EQ(platform::Endpoint(v4, 80).text(), "192.0.2.7:80");

    // Only the first four bytes are given and the language sets the other twelve to zero. With the
    // last one then set to 1, the array spells 2001:db8::1.
    std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[15] = 1;
    const platform::IpAddress v6 = platform::IpAddress::ipv6(bytes);
    // Compares the address made from raw bytes with the one read from text, so the two ways in
    // have to agree on the value and not only on how it prints.
    EXPECT_EQ(v6, *platform::IpAddress::parse("2001:db8::1"));
    EXPECT_EQ(platform::Endpoint(v6, 443).text(), "[2001:db8::1]:443");
}

} // namespace
