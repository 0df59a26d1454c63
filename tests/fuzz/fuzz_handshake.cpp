// Drives the SOCKS5 handshake with arbitrary bytes. The first byte picks the port's kind (protected or
// open, IPv6 destinations or not, UDP ASSOCIATE served or not) and the verdicts on credentials, the second
// how the rest is cut into pieces; the outcome must not depend on the cutting.

#include "engine/wire/Socks5Handshake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using Step = socks5::ServerHandshake::Step;

// What one run of the handshake shows from outside, gathered so that two runs over the same bytes
// can be compared. A field left out of operator== would let a difference between the runs pass
// unnoticed.
struct Outcome {
    // NeedMore is never recorded, since how often it comes depends on the cutting.
    // VerifyCredentials is not either: the step that answers the verdict takes its place.
    std::vector<Step> steps;
    std::vector<std::uint8_t> replies;
    // Bytes taken up to and including the final step, or the whole input when no final step came.
    std::size_t consumed = 0;
    socks5::Destination destination;

    bool operator==(const Outcome& other) const {
        return steps == other.steps && replies == other.replies && consumed == other.consumed &&
               destination.kind == other.destination.kind &&
               destination.address == other.destination.address &&
               destination.address6 == other.destination.address6 &&
               destination.hostName == other.destination.hostName &&
               destination.port == other.destination.port;
    }
};

// Unlike assert, this still checks when NDEBUG is defined, and the abort is what the fuzzer
// reports as a crash.
void require(bool condition) {
    if (!condition)
        std::abort();
}

bool isFinal(Step step) {
    return step == Step::Close || step == Step::ReplyAndClose || step == Step::Connect ||
           step == Step::UdpAssociate;
}

// Feeds input in pieces of at most pieceSize, which must not be 0 or the offset would never move.
// With control 0x03 the port is protected and the first credentials are accepted; with 0x01 they
// are refused.
Outcome drive(std::uint8_t control, std::span<const std::uint8_t> input, std::size_t pieceSize) {
    const bool portProtected = (control & 0x01) != 0;
    const bool ipv6Destinations = (control & 0x80) != 0;
    socks5::ServerHandshake handshake(portProtected, ipv6Destinations);
    const bool udpAssociate = (control & 0x40) != 0;
    handshake.setUdpAssociate(udpAssociate);
    Outcome outcome;
    int verdicts = 0;
    std::size_t offset = 0;
    while (offset < input.size()) {
        const std::size_t length = std::min(pieceSize, input.size() - offset);
        std::span<const std::uint8_t> piece = input.subspan(offset, length);
        // One piece can hold several messages, so advance is called on what is left of it until it
        // asks for more.
        for (;;) {
            const std::size_t before = piece.size();
            Step step = handshake.advance(piece);
            require(piece.size() <= before);
            if (step == Step::VerifyCredentials) {
                require(!portProtected || handshake.userName().size() <= 255);
                // The first verdict is bit 1 of control, the next bit 2. The step returned here
                // then goes through the same checks as one from advance.
                step = handshake.credentialsChecked(((control >> (1 + verdicts++)) & 0x01) != 0);
            }
            if (step == Step::NeedMore) {
                // Leftover bytes are not offered again with the next piece, so the handshake has
                // to take in an incomplete message itself.
                require(piece.empty());
                break;
            }
            require(udpAssociate || step != Step::UdpAssociate);
            outcome.steps.push_back(step);
            if (step == Step::Reply || step == Step::ReplyAndClose) {
                require(handshake.reply().size() == 2);
                outcome.replies.insert(outcome.replies.end(), handshake.reply().begin(),
                                       handshake.reply().end());
            }
            if (isFinal(step)) {
                // What is left in the piece was not taken: at offset 8 with a length of 4 and 1
                // byte left, 11 were consumed.
                outcome.consumed = offset + length - piece.size();
                outcome.destination = handshake.destination();
                std::span<const std::uint8_t> rest = piece;
                // A finished handshake must answer Close and take nothing more. The call gets a
                // copy of the span so that the sizes can be compared.
                require(handshake.advance(rest) == Step::Close && rest.size() == piece.size());
                return outcome;
            }
        }
        offset += length;
    }
    outcome.consumed = input.size();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::uint8_t control = data[0];
    // Gives 1 to 16, never 0: a byte of 35 makes pieces of 4.
    const std::size_t pieceSize = 1 + data[1] % 16;
    const std::span<const std::uint8_t> input(data + 2, size - 2);

    // The extra 1 keeps the piece size above 0 for an empty input; otherwise the whole input is a
    // single piece.
    const Outcome whole = drive(control, input, input.size() + 1);
    const Outcome pieces = drive(control, input, pieceSize);
    require(whole == pieces);
    if (!whole.steps.empty() && whole.steps.back() == Step::Connect &&
        whole.destination.kind == socks5::Destination::Kind::DomainName)
        require(!whole.destination.hostName.empty() && whole.destination.hostName.size() <= 255);
    // IPv6 destinations come only from a port that serves them; a UDP client may announce an IPv6 address
    // of its own whatever the port's destinations are.
    if (whole.destination.kind == socks5::Destination::Kind::IPv6)
        require((control & 0x80) != 0 || whole.steps.back() == Step::UdpAssociate);
    return 0;
}
