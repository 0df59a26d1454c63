#include "engine/wire/Socks5Handshake.h"

#include <algorithm>

namespace socks5 {

namespace {

constexpr std::uint8_t code(Method method) {
    return static_cast<std::uint8_t>(method);
}

constexpr std::uint8_t code(UserPassStatus status) {
    return static_cast<std::uint8_t>(status);
}

} // namespace

std::optional<Method> chooseMethod(std::span<const std::uint8_t> offered, bool portProtected) {
    for (std::size_t i = 0; i < offered.size(); ++i) {
        // Username/password is accepted everywhere; an open port answers it with "no authentication".
        if (offered[i] == code(Method::UserPassword))
            return portProtected ? Method::UserPassword : Method::NoAuthentication;
        if (offered[i] == code(Method::NoAuthentication)) {
            if (!portProtected)
                return Method::NoAuthentication;
            continue;
        }
        if (i + 1 == offered.size())
            return Method::NoAcceptable;
    }
    // Only reached when a protected port was offered "no authentication" last: the walk ends silently.
    return std::nullopt;
}

// A bound address the writer cannot name (a host name over 255 bytes) leaves the field as 0.0.0.0:0.
Reply::Reply(ReplyCode replyCode, const Destination& bound) {
    bytes_[0] = kVersion;
    bytes_[1] = static_cast<std::uint8_t>(replyCode);
    bytes_[2] = kReserved;
    const std::span<std::uint8_t> field = std::span(bytes_).subspan(3);
    std::size_t fieldLength = writeAddress(bound, field);
    if (fieldLength == 0)
        fieldLength = writeAddress(noAddress(), field);
    length_ = 3 + fieldLength;
}

ServerHandshake::ServerHandshake(bool portProtected, bool ipv6Destinations)
    : portProtected_(portProtected), ipv6Destinations_(ipv6Destinations) {
}

ServerHandshake::Step ServerHandshake::advance(std::span<const std::uint8_t>& input) {
    if (phase_ == Phase::Finished)
        return Step::Close;
    if (phase_ == Phase::AwaitingVerdict)
        return Step::VerifyCredentials;
    for (;;) {
        if (const auto decision = headerDecision())
            return *decision;
        const std::size_t wanted = wantedLength();
        if (length_ >= wanted)
            return completeMessage();
        if (input.empty())
            return Step::NeedMore;
        const std::size_t taken = std::min(wanted - length_, input.size());
        std::copy_n(input.begin(), taken, message_.begin() + static_cast<std::ptrdiff_t>(length_));
        length_ += taken;
        input = input.subspan(taken);
    }
}

ServerHandshake::Step ServerHandshake::credentialsChecked(bool accepted) {
    if (phase_ != Phase::AwaitingVerdict)
        return finish(Step::Close);
    if (!accepted)
        return answer(kUserPassVersion, code(UserPassStatus::Failure), Step::ReplyAndClose);
    phase_ = Phase::Request;
    length_ = 0;
    return answer(kUserPassVersion, code(UserPassStatus::Success), Step::Reply);
}

std::string_view ServerHandshake::userName() const {
    if (phase_ != Phase::AwaitingVerdict)
        return {};
    return {reinterpret_cast<const char*>(&message_[2]), message_[1]};
}

std::string_view ServerHandshake::password() const {
    if (phase_ != Phase::AwaitingVerdict)
        return {};
    const std::size_t lengthAt = 2 + message_[1];
    return {reinterpret_cast<const char*>(&message_[lengthAt + 1]), message_[lengthAt]};
}

// How long the current message is, as far as its bytes so far tell. Headers are taken a byte at a time so
// that a wrong version or command decides before anything behind it is consumed.
std::size_t ServerHandshake::wantedLength() const {
    switch (phase_) {
    case Phase::Greeting:
        return length_ < 2 ? length_ + 1 : 2 + std::size_t{message_[1]};
    case Phase::UserPass: {
        if (length_ < 2)
            return length_ + 1;
        const std::size_t passwordLengthAt = 2 + std::size_t{message_[1]};
        if (length_ <= passwordLengthAt)
            return passwordLengthAt + 1;
        return passwordLengthAt + 1 + message_[passwordLengthAt];
    }
    case Phase::Request:
        if (length_ < kAddressAt)
            return length_ + 1;
        // IPv6 is read whole even where it is not served, so its refusal can name the destination.
        return kAddressAt + addressFieldLength(addressField(), true);
    case Phase::AwaitingVerdict:
    case Phase::Finished:
        break;
    }
    return 0;
}

std::optional<ServerHandshake::Step> ServerHandshake::headerDecision() {
    switch (phase_) {
    case Phase::Greeting:
        if (length_ >= 1 && message_[0] != kVersion)
            return finish(Step::Close);
        if (length_ >= 2 && message_[1] == 0)
            return finish(Step::Close);
        break;
    case Phase::UserPass:
        if (length_ >= 1 && message_[0] != kUserPassVersion)
            return finish(Step::Close);
        break;
    case Phase::Request:
        // VER and RSV of the request are not examined.
        if (length_ >= 2 && message_[1] != static_cast<std::uint8_t>(Command::Connect) && !udpRequest()) {
            refusedCommand_ = message_[1];
            return finish(Step::Close);
        }
        break;
    case Phase::AwaitingVerdict:
    case Phase::Finished:
        break;
    }
    return std::nullopt;
}

ServerHandshake::Step ServerHandshake::completeMessage() {
    switch (phase_) {
    case Phase::Greeting:
        return completeGreeting();
    case Phase::UserPass:
        phase_ = Phase::AwaitingVerdict;
        return Step::VerifyCredentials;
    case Phase::Request:
        return completeRequest();
    case Phase::AwaitingVerdict:
    case Phase::Finished:
        break;
    }
    return finish(Step::Close);
}

ServerHandshake::Step ServerHandshake::completeGreeting() {
    const auto method = chooseMethod(std::span(message_).subspan(2, message_[1]), portProtected_);
    if (!method) {
        methodRefused_ = true;
        return finish(Step::Close);
    }
    length_ = 0;
    switch (*method) {
    case Method::UserPassword:
        phase_ = Phase::UserPass;
        return answer(kVersion, code(*method), Step::Reply);
    case Method::NoAuthentication:
        phase_ = Phase::Request;
        return answer(kVersion, code(*method), Step::Reply);
    case Method::NoAcceptable:
        break;
    }
    methodRefused_ = true;
    return answer(kVersion, code(Method::NoAcceptable), Step::ReplyAndClose);
}

// The field is whole here; an address that cannot be read, or IPv6 where it is not served, leaves the
// destination Unsupported.
ServerHandshake::Step ServerHandshake::completeRequest() {
    destination_ = readAddress(addressField(), true).value_or(AddressField{}).destination;
    if (destination_.kind == Destination::Kind::IPv6 && !ipv6Allowed()) {
        refusedDestination_ = destination_;
        destination_ = Destination{};
    }
    return finish(udpRequest() ? Step::UdpAssociate : Step::Connect);
}

std::span<const std::uint8_t> ServerHandshake::addressField() const {
    return std::span(message_).subspan(kAddressAt, length_ - kAddressAt);
}

// A UDP client announces its own address, which may be IPv6 whatever the destinations may be.
bool ServerHandshake::ipv6Allowed() const {
    return ipv6Destinations_ || udpRequest();
}

bool ServerHandshake::udpRequest() const {
    return udpAssociate_ && length_ >= 2 && message_[1] == static_cast<std::uint8_t>(Command::UdpAssociate);
}

ServerHandshake::Step ServerHandshake::finish(Step step) {
    phase_ = Phase::Finished;
    return step;
}

ServerHandshake::Step ServerHandshake::answer(std::uint8_t version, std::uint8_t replyCode, Step step) {
    reply_ = {version, replyCode};
    return step == Step::ReplyAndClose ? finish(step) : step;
}

} // namespace socks5
