/*
 * Tests the PROXY protocol header parser first on bytes in memory, then the reader that feeds it
 * from a real socket. A table of hand-built version 1 and version 2 headers goes through
 * parseProxyHeader, and each row fixes the status and, for a complete header, its source and
 * length. A second test replays two headers prefix by prefix to pin down how much the parser asks
 * for at each step. The socket tests then check that bytes behind a header reach the next reader,
 * and that silence, closing and another protocol each give their own reason.
 */
#include "engine/wire/ProxyHeaderReader.h"
#include "engine/wire/ProxyProtocol.h"

#include "LoopbackSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using loopback::Bytes;
using Status = ProxyHeaderParse::Status;

namespace {

// These twelve bytes and the four fixed ones that v2() adds make the 16 bytes that come before the
// address block.
const Bytes kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A version 2 header: signature, version/command, family/transport, length, then `block` (addresses, TLVs).
Bytes v2(int versionCommand, int familyTransport, const Bytes& block, int length = -1) {
    // A negative length means the block's real size. An explicit one lets the header lie: 12 over
    // a 6-byte block makes a truncated header, 0xFFFF over 12 bytes an oversize one.
    Bytes header = kV2Signature;
    const int size = length < 0 ? static_cast<int>(block.size()) : length;
    // The length goes out high byte first, so 12 becomes 0x00 0x0C.
    const Bytes fixed = loopback::bytes({versionCommand, familyTransport, (size >> 8) & 0xFF, size & 0xFF});
    header.insert(header.end(), fixed.begin(), fixed.end());
    header.insert(header.end(), block.begin(), block.end());
    return header;
}

// 192.0.2.7:40000 -> 127.0.0.1:1080.
const Bytes kInetBlock = {192, 0, 2, 7, 127, 0, 0, 1, 0x9C, 0x40, 0x04, 0x38};

// The 36 bytes are a 16-byte source, a 16-byte destination and two 2-byte ports. The zero fill
// supplies all address bytes not set here.
Bytes inet6Block() {
    Bytes block(36, 0);
    block[0] = 0x20; // 2001:db8::5
    block[1] = 0x01;
    block[2] = 0x0d;
    block[3] = 0xb8;
    block[15] = 5;
    block[31] = 1; // ::1
    // Ports are big-endian: 0x9C40 is 40000 and 0x0438 is 1080, the same as in kInetBlock, so both
    // families expect the same port text.
    block[32] = 0x9C;
    block[33] = 0x40;
    block[34] = 0x04;
    block[35] = 0x38;
    return block;
}

// One row of the table. The defaults of the last two fields let rows that expect NeedMore or
// Invalid stop after the status, since only Complete rows are checked against them.
struct HeaderCase {
    const char* name;
    Bytes bytes;
    ProxyProtocolMode mode;
    Status status;
    std::string source{}; // Complete and not local: the client's endpoint as text; "local" for a local one
    // Counts the header alone, not what follows it: V1Unknown expects 32 although its input goes
    // on after the line's end.
    std::size_t length = 0;
};

class ProxyHeaderTable : public testing::TestWithParam<HeaderCase> {};

TEST_P(ProxyHeaderTable, ServesWholeHeadersAndRefusesTheRest) {
    const HeaderCase& c = GetParam();
    const ProxyHeaderParse parse = parseProxyHeader(c.bytes, c.mode);
    // This has to stop the test on a mismatch, because the switch below goes by the expected
    // status and would otherwise check fields that belong to another outcome.
    ASSERT_EQ(parse.status, c.status) << parse.reason;
    switch (c.status) {
    case Status::Complete:
        EXPECT_EQ(parse.header.length, c.length);
        // "local" cannot be mistaken for an endpoint, whose text always carries a port here.
        if (c.source == "local")
            EXPECT_TRUE(parse.header.local);
        else
            EXPECT_EQ(parse.header.source.text(), c.source);
        break;
    case Status::NeedMore:
        // Asks for more than it holds, never past the longest header.
        EXPECT_GT(parse.readUpTo, c.bytes.size());
        EXPECT_LE(parse.readUpTo, kProxyHeaderMaxSize);
        break;
    case Status::Invalid:
        EXPECT_FALSE(parse.reason.empty());
        break;
    }
}

// Takes the block by value, so kInetBlock itself stays as it is. The entry is a type byte, a
// two-byte length and three value bytes: 12 + 6 = 18 bytes of block, and 16 + 18 = 34 for the
// whole header in V2TlvsSkipped.
Bytes withTlv(Bytes block) {
    block.insert(block.end(), {0x04, 0x00, 0x03, 'a', 'b', 'c'}); // PP2_TYPE_NOOP, 3 bytes
    return block;
}

const auto Any = ProxyProtocolMode::Any;
const auto V1 = ProxyProtocolMode::V1;
const auto V2 = ProxyProtocolMode::V2;

// In the version 2 rows the first argument holds the version in its high half and the command in
// its low half: 0x21 is version 2 with a proxied connection, 0x20 a local one. The length expected
// is 16 plus the block, so 28 for IPv4 and 52 for IPv6. The lambda at the end turns each row's
// name into the test's suffix, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Headers, ProxyHeaderTable,
    testing::Values(
        HeaderCase{"V1Tcp4", loopback::bytes("PROXY TCP4 192.0.2.7 127.0.0.1 40000 1080\r\n"), Any,
                   Status::Complete, "192.0.2.7:40000", 43},
        HeaderCase{"V1Tcp6", loopback::bytes("PROXY TCP6 2001:db8::5 ::1 40000 1080\r\n"), V1,
                   Status::Complete, "[2001:db8::5]:40000", 39},
        HeaderCase{"V1Unknown", loopback::bytes("PROXY UNKNOWN whatever follows\r\n\x05\x01\x00"), Any,
                   Status::Complete, "local", 32},
        HeaderCase{"V1ShortestLine", loopback::bytes("PROXY UNKNOWN\r\n"), Any, Status::Complete, "local",
                   15},
        HeaderCase{"V1Truncated", loopback::bytes("PROXY TCP4 192.0.2.7 127.0.0"), Any, Status::NeedMore},
        HeaderCase{"V1PrefixOnly", loopback::bytes("PRO"), Any, Status::NeedMore},
        HeaderCase{"V1FamilyMismatch", loopback::bytes("PROXY TCP4 2001:db8::5 ::1 40000 1080\r\n"), Any,
                   Status::Invalid},
        HeaderCase{"V1PortTooLarge", loopback::bytes("PROXY TCP4 192.0.2.7 127.0.0.1 65536 1080\r\n"), Any,
                   Status::Invalid},
        HeaderCase{"V1MissingPort", loopback::bytes("PROXY TCP4 192.0.2.7 127.0.0.1 40000\r\n"), Any,
                   Status::Invalid},
        HeaderCase{"V1ExtraField", loopback::bytes("PROXY TCP4 192.0.2.7 127.0.0.1 40000 1080 x\r\n"), Any,
                   Status::Invalid},
        HeaderCase{"V1NameForAddress", loopback::bytes("PROXY TCP4 localhost 127.0.0.1 40000 1080\r\n"), Any,
                   Status::Invalid},
        HeaderCase{"V1OtherProtocol", loopback::bytes("PROXY UDP4 192.0.2.7 127.0.0.1 40000 1080\r\n"), Any,
                   Status::Invalid},
        HeaderCase{"V1LoneCarriageReturn", loopback::bytes("PROXY TCP4\rx"), Any, Status::Invalid},
        // Found by the fuzzer: a lone carriage return before the line's end was taken once the end arrived.
        HeaderCase{"V1LoneCarriageReturnBeforeEnd", loopback::bytes("PROXY UNKNOWN x\r\r\n"), Any,
                   Status::Invalid},
        HeaderCase{"V1TooLong", loopback::bytes("PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"), Any,
                   Status::Invalid},
        HeaderCase{"V1OnVersion2Port", loopback::bytes("PROXY UNKNOWN\r\n"), V2, Status::Invalid},
        HeaderCase{"SocksGreeting", {0x05, 0x01, 0x00}, Any, Status::Invalid},
        HeaderCase{"HttpRequest", loopback::bytes("GET / HTTP/1.1\r\n"), Any, Status::Invalid},
        HeaderCase{"NothingYet", {}, Any, Status::NeedMore},
        HeaderCase{"V2Inet", v2(0x21, 0x11, kInetBlock), Any, Status::Complete, "192.0.2.7:40000", 28},
        HeaderCase{"V2Inet6", v2(0x21, 0x21, inet6Block()), V2, Status::Complete, "[2001:db8::5]:40000", 52},
        HeaderCase{"V2TlvsSkipped", v2(0x21, 0x11, withTlv(kInetBlock)), V2, Status::Complete,
                   "192.0.2.7:40000", 34},
        HeaderCase{"V2Local", v2(0x20, 0x00, {}), V2, Status::Complete, "local", 16},
        HeaderCase{"V2LocalWithAddresses", v2(0x20, 0x11, kInetBlock), V2, Status::Complete, "local", 28},
        HeaderCase{"V2SignatureOnly", kV2Signature, V2, Status::NeedMore},
        HeaderCase{"V2TruncatedAddresses",
                   v2(0x21, 0x11, Bytes(kInetBlock.begin(), kInetBlock.begin() + 6), 12), V2,
                   Status::NeedMore},
        HeaderCase{"V2WrongSignature",
                   [] {
                       Bytes header = v2(0x21, 0x11, kInetBlock);
                       // Only the seventh byte changes, from 0x0A to 0x0B. The rest equals the
                       // accepted V2Inet header, so nothing but the signature can cause the
                       // refusal.
                       header[6] = 0x0B;
                       return header;
                   }(),
                   V2, Status::Invalid},
        HeaderCase{"V2WrongVersion", v2(0x11, 0x11, kInetBlock), V2, Status::Invalid},
        HeaderCase{"V2UnknownCommand", v2(0x22, 0x11, kInetBlock), V2, Status::Invalid},
        HeaderCase{"V2Datagram", v2(0x21, 0x12, kInetBlock), V2, Status::Invalid},
        HeaderCase{"V2Unix", v2(0x21, 0x31, Bytes(216, 0)), V2, Status::Invalid},
        HeaderCase{"V2UnspecifiedProxy", v2(0x21, 0x00, {}), V2, Status::Invalid},
        HeaderCase{"V2LengthShortForInet", v2(0x21, 0x11, Bytes(kInetBlock.begin(), kInetBlock.begin() + 8)),
                   V2, Status::Invalid},
        HeaderCase{"V2LengthShortForInet6", v2(0x21, 0x21, kInetBlock), V2, Status::Invalid},
        HeaderCase{"V2OversizeLength", v2(0x21, 0x11, kInetBlock, 0xFFFF), V2, Status::Invalid},
        HeaderCase{"V2OnVersion1Port", v2(0x21, 0x11, kInetBlock), V1, Status::Invalid}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(ProxyHeader, GrowsByteByByteToTheSameAnswer) {
    // A header that comes one byte at a time asks for more until its last byte, then reads as a whole.
    for (const Bytes& whole : {loopback::bytes("PROXY TCP4 192.0.2.7 127.0.0.1 40000 1080\r\n"),
                               v2(0x21, 0x11, withTlv(kInetBlock))}) {
        // Stops one byte short of the whole header; the complete one is parsed after the loop.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            const ProxyHeaderParse parse =
                parseProxyHeader(std::span(whole).first(n), ProxyProtocolMode::Any);
            ASSERT_EQ(parse.status, Status::NeedMore) << n;
            const bool v2Header = whole.front() == 0x0D;
            // With nothing read the version is still open and 16 bytes are asked for. A first byte
            // of 'P' raises that to the longest version 1 line, as such a line does not tell its
            // length. Version 2 stays at 16 until the length field is in, then asks for exactly
            // the whole header, 34 bytes here.
            const std::size_t expected = !v2Header ? kProxyV1MaxLine : n < 16 ? 16 : whole.size();
            ASSERT_EQ(parse.readUpTo, n == 0 ? 16 : expected) << n;
        }
        const ProxyHeaderParse parse = parseProxyHeader(whole, ProxyProtocolMode::Any);
        ASSERT_EQ(parse.status, Status::Complete);
        EXPECT_EQ(parse.header.source.text(), "192.0.2.7:40000");
        EXPECT_EQ(parse.header.destination.text(), "127.0.0.1:1080");
    }
}

TEST(ProxyProtocolMode, TextsReadBack) {
    for (const char* text : {"off", "v1", "v2", "any"})
        EXPECT_EQ(proxyProtocolModeText(*parseProxyProtocolMode(text)), text);
    // Names must match exactly: "on" is no mode, and "V2" differs from "v2" by case.
    EXPECT_FALSE(parseProxyProtocolMode("on"));
    EXPECT_FALSE(parseProxyProtocolMode("V2"));
}

// The reader on real sockets: the header, what came behind it, and the ways a connection fails to send one.
TEST(ProxyHeaderReader, KeepsTheClientsBytesBehindTheHeader) {
    loopback::Connection pair = loopback::connectedPair();
    const Bytes greeting = {0x05, 0x01, 0x00};
    // Header and greeting go out in one send, so the reader has the chance to take too much.
    ASSERT_TRUE(pair.client.sendAll(loopback::concat({v2(0x21, 0x11, kInetBlock), greeting})));
    const ProxyHeaderRead read =
        readProxyHeader(pair.accepted, ProxyProtocolMode::V2, std::chrono::seconds(5));
    ASSERT_TRUE(read.header) << read.reason;
    EXPECT_EQ(read.header->source.text(), "192.0.2.7:40000");
    // Version 2 says its length, so nothing past it is read; the greeting stays in the socket.
    EXPECT_TRUE(read.rest.empty());
    EXPECT_EQ(loopback::receiveUpTo(pair.accepted, 3), greeting);

    loopback::Connection v1Pair = loopback::connectedPair();
    ASSERT_TRUE(v1Pair.client.sendAll(loopback::concat({loopback::bytes("PROXY UNKNOWN\r\n"), greeting})));
    const ProxyHeaderRead v1Read =
        readProxyHeader(v1Pair.accepted, ProxyProtocolMode::Any, std::chrono::seconds(5));
    ASSERT_TRUE(v1Read.header) << v1Read.reason;
    EXPECT_TRUE(v1Read.header->local);
    // A version 1 line has no length up front, so the reader may have taken some of the greeting
    // with it. How the three bytes split is left open: if rest holds one, two more come from the
    // socket, and joined in that order they must give the greeting.
    const Bytes rest =
        loopback::concat({v1Read.rest, loopback::receiveUpTo(v1Pair.accepted, 3 - v1Read.rest.size())});
    EXPECT_EQ(rest, greeting);
}

TEST(ProxyHeaderReader, EndsOnSilenceClosingOrAnotherProtocol) {
    {
        loopback::Connection pair = loopback::connectedPair();
        // The line is a valid start and the client stays open, so only the time limit can end the
        // read.
        ASSERT_TRUE(pair.client.sendAll(loopback::bytes("PROXY TCP4 192.0")));
        const auto started = std::chrono::steady_clock::now();
        const ProxyHeaderRead read =
            readProxyHeader(pair.accepted, ProxyProtocolMode::Any, std::chrono::milliseconds(300));
        EXPECT_FALSE(read.header);
        EXPECT_NE(read.reason.find("within"), std::string::npos) << read.reason;
        // Checks that the reader did not give up early; the clock was started before the call.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    }
    {
        loopback::Connection pair = loopback::connectedPair();
        ASSERT_TRUE(pair.client.sendAll(kV2Signature));
        // The signature alone is a valid beginning, so the reason must be the closing and not a
        // foreign protocol.
        pair.client.close();
        const ProxyHeaderRead read =
            readProxyHeader(pair.accepted, ProxyProtocolMode::Any, std::chrono::seconds(5));
        EXPECT_FALSE(read.header);
        EXPECT_EQ(read.reason, "closed inside the PROXY header");
    }
    {
        loopback::Connection pair = loopback::connectedPair();
        // A first byte of 0x05 starts neither version. The client stays open, so the refusal comes
        // from the bytes themselves.
        ASSERT_TRUE(pair.client.sendAll(Bytes{0x05, 0x01, 0x00}));
        const ProxyHeaderRead read =
            readProxyHeader(pair.accepted, ProxyProtocolMode::Any, std::chrono::seconds(5));
        EXPECT_FALSE(read.header);
        EXPECT_EQ(read.reason, "no PROXY header");
    }
}

} // namespace
