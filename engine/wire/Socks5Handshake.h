#pragma once

#include "engine/wire/Socks5Address.h"
#include "engine/wire/Socks5Protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The server side of the SOCKS5 handshake as a pure state machine: bytes in, decisions and replies out. It
// touches no socket, so tests and the fuzzer drive it directly.
namespace socks5 {

// The method-selection walk over the client's codes, in the client's order. nullopt: end without a reply.
std::optional<Method> chooseMethod(std::span<const std::uint8_t> offered, bool portProtected);

// A reply to a request: VER REP RSV and the bound address field.
class Reply {
public:
    Reply(ReplyCode replyCode, const Destination& bound);
    std::span<const std::uint8_t> bytes() const { return std::span(bytes_).first(length_); }

private:
    std::array<std::uint8_t, 3 + kMaxAddressField> bytes_{};
    std::size_t length_;
};

class ServerHandshake {
public:
    enum class Step {
        NeedMore,          // the current message is incomplete
        Reply,             // send reply(), then go on
        ReplyAndClose,     // send reply(), then end the connection
        VerifyCredentials, // check userName() and password(), then call credentialsChecked()
        Connect,           // connect to destination() and answer with a Reply; the handshake is over
        UdpAssociate,      // relay datagrams for the client at destination(); the handshake is over
        Close,             // end the connection without a reply
    };

    // `ipv6Destinations`: ATYP 4 requests are given as IPv6 destinations; without it they are still read
    // whole, so the refusal can name them (refusedDestination()), but their destination() is unsupported.
    explicit ServerHandshake(bool portProtected, bool ipv6Destinations = false);

    // With it, a UDP ASSOCIATE request is read whole and ends in Step::UdpAssociate, destination() being the
    // address the client says it will send from (zeros: not known yet); without it the request ends at its
    // command byte without a reply, as every command other than CONNECT does (see refusedCommand()).
    void setUdpAssociate(bool allowed) { udpAssociate_ = allowed; }

    // Takes bytes of the current message from the front of `input`, advancing it, and says what comes next.
    // Bytes behind the message that decided stay in `input` (they belong to the next message or the relay).
    Step advance(std::span<const std::uint8_t>& input);

    // The verdict on the credentials of the last VerifyCredentials step: Reply or ReplyAndClose.
    Step credentialsChecked(bool accepted);

    std::span<const std::uint8_t> reply() const { return reply_; }
    std::string_view userName() const;
    std::string_view password() const;
    const Destination& destination() const { return destination_; }
    // The greeting offered no method this port accepts (answered 05 FF, or ended without a reply).
    bool methodRefused() const { return methodRefused_; }
    // The code of a request's command this port does not offer, which ended it at Step::Close.
    std::optional<std::uint8_t> refusedCommand() const { return refusedCommand_; }
    // An IPv6 destination asked of a port that does not serve them (destination() is then unsupported);
    // unsupported otherwise.
    const Destination& refusedDestination() const { return refusedDestination_; }

private:
    enum class Phase { Greeting, UserPass, AwaitingVerdict, Request, Finished };

    std::size_t wantedLength() const;
    std::optional<Step> headerDecision();
    Step completeMessage();
    Step completeGreeting();
    Step completeRequest();
    Step finish(Step step);
    Step answer(std::uint8_t version, std::uint8_t code, Step step);

    // The longest message: the username/password request, 3 + 255 + 255 bytes.
    static constexpr std::size_t kMaxMessage = 513;

    bool udpRequest() const;
    // The request's address field, behind VER CMD RSV.
    static constexpr std::size_t kAddressAt = 3;
    std::span<const std::uint8_t> addressField() const;
    bool ipv6Allowed() const;

    bool portProtected_;
    bool ipv6Destinations_;
    bool udpAssociate_ = false;
    Phase phase_ = Phase::Greeting;
    std::array<std::uint8_t, kMaxMessage> message_{};
    std::size_t length_ = 0;
    std::array<std::uint8_t, 2> reply_{};
    Destination destination_;
    Destination refusedDestination_;
    bool methodRefused_ = false;
    std::optional<std::uint8_t> refusedCommand_;
};

} // namespace socks5
