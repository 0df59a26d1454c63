/*
 * Raw client bytes go into a SOCKS5 server handshake, and the tests compare the steps it returns,
 * the replies it offers and the bytes it leaves unread. `advance` takes a span by reference and
 * cuts what it consumed from the front, so the span's size afterwards is the count of untouched
 * bytes. The caller goes on after `Reply`, answers `VerifyCredentials` through
 * `credentialsChecked`, which returns the next step, and brings more bytes after `NeedMore`.
 * Tables cover method choice, endings, UDP requests and reply encoding, while loops cut one input
 * at many sizes to show that the borders between pieces do not matter.
 */
#include "engine/wire/Socks5Handshake.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using socks5::Method;
using socks5::ServerHandshake;
using Step = ServerHandshake::Step;
using Bytes = std::vector<std::uint8_t>;

namespace {

// `offered` holds just the method codes, without the greeting's version and count bytes. An empty
// `chosen` differs from `NoAcceptable`: the first means that nothing is sent, the second is itself
// an answer, sent as 0x05 0xFF.
struct MethodCase {
    const char* name;
    bool portProtected;
    Bytes offered;
    std::optional<Method> chosen;
};

class MethodChoice : public testing::TestWithParam<MethodCase> {};

// Order is part of the contract: on a protected port {0x00, 0x01} gives `NoAcceptable`, but the
// same codes as {0x01, 0x00} give no answer at all. A lookup that ignored the order could not
// satisfy both rows.
TEST_P(MethodChoice, WalksTheOfferedCodesInOrder) {
    const MethodCase& c = GetParam();
    EXPECT_EQ(socks5::chooseMethod(c.offered, c.portProtected), c.chosen);
}

// An open port answers a client that offered only 0x02 with `NoAuthentication`, a method absent
// from its list. On a protected port 0x00 is passed over, so {0x00, 0x02} reaches `UserPassword`.
// The lambda turns each row's name into the test name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Walk, MethodChoice,
    testing::Values(MethodCase{"OpenNoAuth", false, {0x00}, Method::NoAuthentication},
                    MethodCase{"OpenUserPassAnsweredWithNoAuth", false, {0x02}, Method::NoAuthentication},
                    MethodCase{"OpenUnknownThenNoAuth", false, {0x01, 0x00}, Method::NoAuthentication},
                    MethodCase{"OpenOnlyUnknown", false, {0x01}, Method::NoAcceptable},
                    MethodCase{"ProtectedNoAuthOnlyIsSilent", true, {0x00}, std::nullopt},
                    MethodCase{"ProtectedNoAuthThenUnknown", true, {0x00, 0x01}, Method::NoAcceptable},
                    MethodCase{"ProtectedUnknownThenNoAuthIsSilent", true, {0x01, 0x00}, std::nullopt},
                    MethodCase{
                        "ProtectedNoAuthPassedOverForUserPass", true, {0x00, 0x02}, Method::UserPassword},
                    MethodCase{"ProtectedUnknownThenUserPass", true, {0x01, 0x02}, Method::UserPassword},
                    MethodCase{"ProtectedOnlyUnknown", true, {0x01}, Method::NoAcceptable},
                    MethodCase{"ProtectedGssapiAndUnknowns", true, {0x01, 0x03, 0x80}, Method::NoAcceptable}),
    [](const testing::TestParamInfo<MethodCase>& info) { return info.param.name; });

// Drives a handshake with the whole input at once, answering credential checks with `credentialsPass`.
struct Transcript {
    // `VerifyCredentials` does not show up here, because `run` replaces it with the step that
    // follows the check.
    std::vector<Step> steps;
    // Replies of successive steps joined without separators, in the order they were produced.
    Bytes replies;
    std::size_t leftover = 0;
    bool methodRefused = false;
    // An int rather than a byte, so that -1 stays distinct from all 256 values a command byte can
    // have.
    int refusedCommand = -1; // none
};

// Stops at the first step that is not `Reply`. That includes `NeedMore`, since the whole input was
// handed over at the start and no further bytes can come.
Transcript run(bool portProtected, const Bytes& input, bool credentialsPass = true) {
    ServerHandshake handshake(portProtected);
    std::span<const std::uint8_t> rest(input);
    Transcript transcript;
    for (;;) {
        Step step = handshake.advance(rest);
        // Swapped before the step is recorded, so the reply to the credentials is collected below
        // like the reply to the greeting.
        if (step == Step::VerifyCredentials)
            step = handshake.credentialsChecked(credentialsPass);
        transcript.steps.push_back(step);
        if (step == Step::Reply || step == Step::ReplyAndClose)
            transcript.replies.insert(transcript.replies.end(), handshake.reply().begin(),
                                      handshake.reply().end());
        if (step != Step::Reply)
            break;
    }
    // Counts what the final step did not consume, whether the handshake went on to a connection or
    // was closed.
    transcript.leftover = rest.size();
    transcript.methodRefused = handshake.methodRefused();
    if (const auto command = handshake.refusedCommand())
        transcript.refusedCommand = *command;
    return transcript;
}

// Version, number of methods, then the methods: here one method, 0x00.
const Bytes kOpenGreeting{0x05, 0x01, 0x00};
const Bytes kProtectedGreeting{0x05, 0x01, 0x02};
// Version 0x01, then two fields with a length byte each: 1 for "u", 2 for "pw".
const Bytes kUserPass{0x01, 0x01, 'u', 0x02, 'p', 'w'};
const Bytes kConnectIPv4{0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x01, 0xBB};

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The greeting takes 3 bytes, the credentials 6 and the request 10, so the 3 payload bytes must
// still be in the span when `Connect` is returned. They belong to the connection and would be lost
// if the handshake took them.
TEST(Handshake, PipelinedMessagesDecideInTurnAndKeepTheBytesBehind) {
    const Bytes payload{'G', 'E', 'T'};
    const Transcript t = run(true, join({kProtectedGreeting, kUserPass, kConnectIPv4, payload}));
    EXPECT_EQ(t.steps, (std::vector{Step::Reply, Step::Reply, Step::Connect}));
    // 0x05 0x02 selects user name and password; 0x01 0x00 accepts the credentials.
    EXPECT_EQ(t.replies, (Bytes{0x05, 0x02, 0x01, 0x00}));
    EXPECT_EQ(t.leftover, payload.size());
}

// The input is 19 bytes long, so chunk sizes run from single bytes up to everything at once. One
// handshake lives through all pieces of a round and has to remember a message that was cut in the
// middle.
TEST(Handshake, EverySplitOfTheInputGivesTheSameOutcome) {
    const Bytes input = join({kProtectedGreeting, kUserPass, kConnectIPv4});
    for (std::size_t chunk = 1; chunk <= input.size(); ++chunk) {
        ServerHandshake handshake(true);
        std::vector<Step> steps;
        for (std::size_t at = 0; at < input.size(); at += chunk) {
            std::span<const std::uint8_t> piece(input.data() + at, std::min(chunk, input.size() - at));
            // A piece can complete several messages, so `advance` is repeated on it until the
            // handshake asks for more.
            for (Step step = handshake.advance(piece); step != Step::NeedMore;
                 step = handshake.advance(piece)) {
                if (step == Step::VerifyCredentials) {
                    // Read while the check is pending, the point at which a caller needs both
                    // values to decide.
                    EXPECT_EQ(handshake.userName(), "u");
                    EXPECT_EQ(handshake.password(), "pw");
                    step = handshake.credentialsChecked(true);
                }
                steps.push_back(step);
                // `Connect` ends the handshake, so it must not be advanced again. The outer loop
                // needs no exit of its own, because the request ends with the last byte of the
                // input.
                if (step == Step::Connect)
                    break;
            }
            // Bytes of an unfinished message are consumed too, so a caller need not keep them and
            // offer them again with the next piece.
            EXPECT_TRUE(piece.empty()) << "chunk " << chunk;
        }
        EXPECT_EQ(steps, (std::vector{Step::Reply, Step::Reply, Step::Connect})) << "chunk " << chunk;
        EXPECT_EQ(handshake.destination().kind, socks5::Destination::Kind::IPv4);
        EXPECT_EQ(handshake.destination().address, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
        EXPECT_EQ(handshake.destination().port, 443);
    }
}

// The last two members have defaults, so only rows that expect a refused method or command need to
// spell them out.
struct EndCase {
    const char* name;
    bool portProtected;
    Bytes input;
    Step last;
    Bytes replies;
    std::size_t leftover;
    bool methodRefused = false;
    int refusedCommand = -1; // none
};

class HandshakeEnd : public testing::TestWithParam<EndCase> {};

TEST_P(HandshakeEnd, EndsWithTheDefinedReplyOrNone) {
    const EndCase& c = GetParam();
    // Credentials are refused in this suite; rows that end before the check are not affected by
    // it.
    const Transcript t = run(c.portProtected, c.input, false);
    EXPECT_EQ(t.steps.back(), c.last);
    EXPECT_EQ(t.replies, c.replies);
    EXPECT_EQ(t.leftover, c.leftover);
    EXPECT_EQ(t.methodRefused, c.methodRefused);
    EXPECT_EQ(t.refusedCommand, c.refusedCommand);
}

// Leftovers show how early a decision falls. The SOCKS4 client is closed on its first byte,
// leaving 3 of 4; BIND is refused at the command byte, leaving 8 of the request's 10. An unknown
// address type still yields `Connect` once its type byte is read, so the caller gets to deal with
// it. The request's version and reserved bytes are not checked: 0x00 and 0x07 pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeEnd,
    testing::Values(
        EndCase{"Socks4ClientDecidedOnItsFirstByte", false, {0x04, 0x01, 0x00, 0x50}, Step::Close, {}, 3},
        EndCase{"NoMethods", false, {0x05, 0x00, 0x00}, Step::Close, {}, 1},
        EndCase{"IncompleteGreetingWaits", false, {0x05, 0x03, 0x00}, Step::NeedMore, {}, 0},
        EndCase{"NoAcceptableMethod", false, {0x05, 0x01, 0x01}, Step::ReplyAndClose, {0x05, 0xFF}, 0, true},
        EndCase{"ProtectedPortOfferedOnlyNoAuth", true, {0x05, 0x01, 0x00}, Step::Close, {}, 0, true},
        EndCase{"UserPassVersionNotOne", true, {0x05, 0x01, 0x02, 0x05, 0x01}, Step::Close, {0x05, 0x02}, 1},
        EndCase{"RefusedCredentials",
                true,
                join({kProtectedGreeting, kUserPass}),
                Step::ReplyAndClose,
                {0x05, 0x02, 0x01, 0xFF},
                0},
        EndCase{"EmptyUserNameAndPasswordStillChecked",
                true,
                {0x05, 0x01, 0x02, 0x01, 0x00, 0x00},
                Step::ReplyAndClose,
                {0x05, 0x02, 0x01, 0xFF},
                0},
        EndCase{"BindCommand",
                false,
                join({kOpenGreeting, {0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0, 80}}),
                Step::Close,
                {0x05, 0x00},
                8,
                false,
                0x02},
        EndCase{"UdpAssociateCommand",
                false,
                join({kOpenGreeting, {0x05, 0x03, 0x00, 0x01}}),
                Step::Close,
                {0x05, 0x00},
                2,
                false,
                0x03},
        EndCase{"UnknownCommand",
                false,
                join({kOpenGreeting, {0x05, 0x09, 0x00, 0x01}}),
                Step::Close,
                {0x05, 0x00},
                2,
                false,
                0x09},
        EndCase{"UnknownAddressTypeDecidedAtItsByte",
                false,
                join({kOpenGreeting, {0x05, 0x01, 0x00, 0x05, 0xFE, 0x80}}),
                Step::Connect,
                {0x05, 0x00},
                2},
        EndCase{"RequestVersionNotExamined",
                false,
                join({kOpenGreeting, {0x00, 0x01, 0x07, 0x01, 1, 2, 3, 4, 0, 80}}),
                Step::Connect,
                {0x05, 0x00},
                0}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// The length byte 9 covers the name only. If the two port bytes were not counted on top, the port
// would be wrong and more than the trailing 'X' would remain.
TEST(Handshake, HostNameRequestTakesNameAndBothPortBytes) {
    const Bytes request{0x05, 0x01, 0x00, 0x03, 9,   'l',  'o',  'c', 'a',
                        'l',  'h',  'o',  's',  't', 0x01, 0xBB, 'X'};
    ServerHandshake handshake(false);
    const Bytes input = join({kOpenGreeting, request});
    std::span<const std::uint8_t> rest(input);
    // An assertion that stops the test, because the next call makes sense only once the greeting
    // has been answered.
    ASSERT_EQ(handshake.advance(rest), Step::Reply);
    ASSERT_EQ(handshake.advance(rest), Step::Connect);
    EXPECT_EQ(handshake.destination().kind, socks5::Destination::Kind::DomainName);
    EXPECT_EQ(handshake.destination().hostName, "localhost");
    EXPECT_EQ(handshake.destination().port, 443);
    EXPECT_EQ(rest.size(), 1u);
}

// 255 is the most a one-byte length can express, so this message has the greatest possible size: 1
// + 1 + 255 + 1 + 255 = 513 bytes. Room for fewer bytes in the handshake would cut the password.
TEST(Handshake, LongestCredentialsFit) {
    const std::string user(255, 'u');
    const std::string password(255, 'p');
    Bytes input = kProtectedGreeting;
    input.push_back(0x01);
    input.push_back(255);
    input.insert(input.end(), user.begin(), user.end());
    input.push_back(255);
    input.insert(input.end(), password.begin(), password.end());
    ServerHandshake handshake(true);
    std::span<const std::uint8_t> rest(input);
    ASSERT_EQ(handshake.advance(rest), Step::Reply);
    ASSERT_EQ(handshake.advance(rest), Step::VerifyCredentials);
    EXPECT_EQ(handshake.userName(), user);
    EXPECT_EQ(handshake.password(), password);
}

// An empty host name names nothing: the request is taken whole and its destination cannot be reached,
// for a CONNECT as for the address a UDP client announces.
TEST(Handshake, AnEmptyHostNameIsAnUnreadableDestination) {
    for (const bool udp : {false, true}) {
        ServerHandshake handshake(false);
        handshake.setUdpAssociate(true);
        // The cast is needed because the conditional yields an int, which may not narrow to a byte
        // inside braces. After the length 0 come the port bytes 0 and 80, then 'X', which must
        // stay unread.
        const Bytes input =
            join({kOpenGreeting, {0x05, std::uint8_t(udp ? 0x03 : 0x01), 0x00, 0x03, 0, 0, 80, 'X'}});
        std::span<const std::uint8_t> rest(input);
        ASSERT_EQ(handshake.advance(rest), Step::Reply);
        EXPECT_EQ(handshake.advance(rest), udp ? Step::UdpAssociate : Step::Connect);
        EXPECT_EQ(handshake.destination().kind, socks5::Destination::Kind::Unsupported);
        EXPECT_EQ(rest.size(), 1u);
    }
}

// `reply` is the complete encoded message: version, code, reserved byte, address type, address and
// port.
struct ReplyCase {
    const char* name;
    socks5::ReplyCode code;
    socks5::Destination bound;
    Bytes reply;
};

socks5::Destination boundIPv4() {
    socks5::Destination bound;
    bound.kind = socks5::Destination::Kind::IPv4;
    bound.address = {127, 0, 0, 1};
    // 40000 is 0x9C40, two different bytes, so a swapped byte order would show in the expected
    // reply.
    bound.port = 40000;
    return bound;
}

socks5::Destination boundIPv6() {
    socks5::Destination bound;
    bound.kind = socks5::Destination::Kind::IPv6;
    // Gives ::1; the other 15 bytes rely on the address starting out as zeros.
    bound.address6[15] = 1;
    bound.port = 40000;
    return bound;
}

class ReplyBytes : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyBytes, CarryCodeAndBoundAddressAsGiven) {
    // A named object, so both ends of the copied range come from the same reply while it is alive.
    const socks5::Reply reply(GetParam().code, GetParam().bound);
    EXPECT_EQ(Bytes(reply.bytes().begin(), reply.bytes().end()), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyBytes,
                         testing::Values(ReplyCase{"IPv4",
                                                   socks5::ReplyCode::GeneralFailure,
                                                   boundIPv4(),
                                                   {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x9C, 0x40}},
                                         ReplyCase{"IPv6",
                                                   socks5::ReplyCode::Succeeded,
                                                   boundIPv6(),
                                                   {0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0,    0,
                                                    0,    0,    0,    0,    0, 0, 0, 0, 1, 0x9C, 0x40}},
                                         ReplyCase{"NoAddress",
                                                   socks5::ReplyCode::GeneralFailure,
                                                   socks5::noAddress(),
                                                   {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
                                         ReplyCase{"NothingToName",
                                                   socks5::ReplyCode::GeneralFailure,
                                                   socks5::Destination{},
                                                   {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}),
                         [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// The 16-byte address is read whole: nothing behind it is taken, and it arrives intact however the bytes
// are cut. Without IPv6 destinations it is no destination, but the refusal can name it.
TEST(Handshake, AnIPv6RequestIsReadWholeAndGivenOnlyWhereIPv6IsServed) {
    const Bytes request{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                        0,    0,    0,    0,    0,    0,    0,    0,    1, 0x1f, 0x90};
    // The last size is 25, exactly the greeting's 3 bytes plus the request's 22, so both messages
    // arrive in one piece and the two bytes behind them do not.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, request.size() + 3}) {
        // The second argument turns IPv6 destinations on; the handshake further down leaves it out
        // and gets `Unsupported` for the same request.
        ServerHandshake handshake(false, true);
        Bytes input = {0x05, 0x01, 0x00};
        input.insert(input.end(), request.begin(), request.end());
        input.insert(input.end(), {'G', 'E'});
        std::span<const std::uint8_t> all(input);
        Step step = Step::NeedMore;
        std::span<const std::uint8_t> rest;
        while (!all.empty()) {
            rest = all.first(std::min(piece, all.size()));
            // `all` shrinks by the size of the piece, not by what was consumed. Bytes left in
            // `rest` would be dropped at the next cut, so this works only because `NeedMore` comes
            // with an empty span.
            all = all.subspan(rest.size());
            step = handshake.advance(rest);
            // After the greeting's reply the same piece may already hold the request, so it is
            // offered again before a new one is cut.
            while (step == Step::Reply)
                step = handshake.advance(rest);
            if (step == Step::Connect)
                break;
        }
        ASSERT_EQ(step, Step::Connect) << piece;
        // Unread bytes may sit in the current piece or in the part not yet cut, so both are
        // counted to find 'G' and 'E'.
        EXPECT_EQ(rest.size() + all.size(), 2u) << piece;
        EXPECT_EQ(handshake.destination().kind, socks5::Destination::Kind::IPv6);
        EXPECT_EQ(handshake.destination().address6,
                  (std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
        EXPECT_EQ(handshake.destination().port, 8080);
    }

    ServerHandshake unserved(false);
    Bytes input = {0x05, 0x01, 0x00};
    input.insert(input.end(), request.begin(), request.end());
    std::span<const std::uint8_t> rest(input);
    ASSERT_EQ(unserved.advance(rest), Step::Reply);
    ASSERT_EQ(unserved.advance(rest), Step::Connect);
    EXPECT_EQ(unserved.destination().kind, socks5::Destination::Kind::Unsupported);
    // `destination` reports nothing usable, while the address and port read from the request stay
    // available here for the refusal's text or log.
    EXPECT_EQ(unserved.refusedDestination().kind, socks5::Destination::Kind::IPv6);
    EXPECT_EQ(unserved.refusedDestination().address6[1], 0x01);
    EXPECT_EQ(unserved.refusedDestination().port, 8080);
    EXPECT_EQ(rest.size(), 0u);
}

// With UDP ASSOCIATE served, the request is read whole, whatever address the client announces, and
// nothing behind it is taken; other commands still end without a reply.
struct UdpRequestCase {
    const char* name;
    Bytes request;
    Step last;
    // This and `port` are compared only when `last` is `UdpAssociate`; in other rows they are
    // fillers.
    socks5::Destination::Kind kind;
    std::uint16_t port;
    std::size_t leftover;
};

class UdpAssociateRequest : public testing::TestWithParam<UdpRequestCase> {};

TEST_P(UdpAssociateRequest, IsReadWholeWhenServed) {
    const UdpRequestCase& c = GetParam();
    ServerHandshake handshake(false);
    // Set before the first `advance`. Without it command 0x03 closes the handshake at the command
    // byte, as the `UdpAssociateCommand` row shows.
    handshake.setUdpAssociate(true);
    const Bytes input = join({kOpenGreeting, c.request});
    std::span<const std::uint8_t> rest(input);
    ASSERT_EQ(handshake.advance(rest), Step::Reply);
    EXPECT_EQ(handshake.advance(rest), c.last);
    EXPECT_EQ(rest.size(), c.leftover);
    if (c.last == Step::UdpAssociate) {
        EXPECT_EQ(handshake.destination().kind, c.kind);
        EXPECT_EQ(handshake.destination().port, c.port);
    }
}

// Builds 22 bytes: a 4-byte header, the 16-byte address and port 0x1F90, which is 8080.
Bytes ipv6Announcement() {
    Bytes request{0x05, 0x03, 0x00, 0x04};
    for (int i = 0; i < 15; ++i)
        request.push_back(0);
    request.push_back(1); // ::1
    request.push_back(0x1F);
    request.push_back(0x90);
    return request;
}

// All zeroes count as a real IPv4 announcement with port 0, not as an unsupported one. 0x30 0x39
// is 48 * 256 + 57 = 12345. The IPv6 row expects its address kind although IPv6 destinations are
// not turned on, so that switch does not affect announcements. An unknown type has no known
// length, so reading stops after the 4-byte header and its two further bytes stay.
INSTANTIATE_TEST_SUITE_P(
    Requests, UdpAssociateRequest,
    testing::Values(UdpRequestCase{"UnknownPortAsZeroes",
                                   {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 'X'},
                                   Step::UdpAssociate,
                                   socks5::Destination::Kind::IPv4,
                                   0,
                                   1},
                    UdpRequestCase{"AnnouncedPort",
                                   {0x05, 0x03, 0x00, 0x01, 10, 0, 0, 7, 0x30, 0x39},
                                   Step::UdpAssociate,
                                   socks5::Destination::Kind::IPv4,
                                   12345,
                                   0},
                    UdpRequestCase{"AnnouncedByName",
                                   {0x05, 0x03, 0x00, 0x03, 4, 'h', 'o', 's', 't', 0x00, 0x35},
                                   Step::UdpAssociate,
                                   socks5::Destination::Kind::DomainName,
                                   53,
                                   0},
                    UdpRequestCase{"AnnouncedIPv6ReadWhole", join({ipv6Announcement(), {'X', 'Y'}}),
                                   Step::UdpAssociate, socks5::Destination::Kind::IPv6, 8080, 2},
                    UdpRequestCase{"UnknownAddressTypeDecidedAtItsHeader",
                                   {0x05, 0x03, 0x00, 0x07, 1, 2},
                                   Step::UdpAssociate,
                                   socks5::Destination::Kind::Unsupported,
                                   0,
                                   2},
                    UdpRequestCase{"BindStillEndsSilently",
                                   {0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0, 80},
                                   Step::Close,
                                   socks5::Destination::Kind::Unsupported,
                                   0,
                                   8}),
    [](const testing::TestParamInfo<UdpRequestCase>& info) { return info.param.name; });

// Covers every cut of the 31 input bytes: 3 for the greeting, 6 for the credentials and 22 for the
// longest fixed-size address form.
TEST(Handshake, UdpAssociateWaitsForTheWholeRequestInPieces) {
    const Bytes input = join({kProtectedGreeting, kUserPass, ipv6Announcement()});
    for (std::size_t chunk = 1; chunk <= input.size(); ++chunk) {
        ServerHandshake handshake(true);
        handshake.setUdpAssociate(true);
        Step last = Step::NeedMore;
        // The condition on `last` keeps a finished handshake from being given another piece.
        for (std::size_t at = 0; at < input.size() && last != Step::UdpAssociate; at += chunk) {
            std::span<const std::uint8_t> piece(input.data() + at, std::min(chunk, input.size() - at));
            for (Step step = handshake.advance(piece); step != Step::NeedMore;
                 step = handshake.advance(piece)) {
                if (step == Step::VerifyCredentials)
                    step = handshake.credentialsChecked(true);
                // `NeedMore` never gets here, so `last` keeps the most recent decision across
                // pieces that complete nothing.
                last = step;
                if (step == Step::UdpAssociate)
                    break;
            }
        }
        EXPECT_EQ(last, Step::UdpAssociate) << "chunk " << chunk;
        // The final address byte is the only non-zero one, so it shows that the address was put
        // together to its end.
        EXPECT_EQ(handshake.destination().address6[15], 1) << "chunk " << chunk;
    }
}

} // namespace
