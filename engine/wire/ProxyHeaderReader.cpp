/*
 * Drives parseProxyHeader from a blocking loop: each round parses everything received so far and
 * reads from the socket only when the parser wants more. The parser keeps no state between rounds,
 * so the buffer and its fill count are all that carries over. The loop ends with a header, a
 * refusal, a closed connection or the deadline.
 */
#include "engine/wire/ProxyHeaderReader.h"

#include <array>
#include <cerrno>

ProxyHeaderRead readProxyHeader(platform::Socket& socket, ProxyProtocolMode mode,
                                std::chrono::milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    using Status = ProxyHeaderParse::Status;
    // The end is fixed once, so a peer that sends a byte at a time cannot stretch the wait.
    const Clock::time_point endsAt = Clock::now() + deadline;
    std::array<std::uint8_t, kProxyHeaderMaxSize> buffer{};
    std::size_t received = 0;
    ProxyHeaderRead result;
    for (;;) {
        const ProxyHeaderParse parse = parseProxyHeader(std::span(buffer).first(received), mode);
        if (parse.status == Status::Invalid) {
            result.reason = parse.reason;
            return result;
        }
        if (parse.status == Status::Complete) {
            result.header = parse.header;
            result.rest.assign(buffer.begin() + static_cast<std::ptrdiff_t>(parse.header.length),
                               buffer.begin() + static_cast<std::ptrdiff_t>(received));
            return result;
        }
        // Rounding up keeps a remainder below one microsecond from turning into zero and counting
        // as expired.
        const auto left = std::chrono::ceil<std::chrono::microseconds>(endsAt - Clock::now());
        if (left.count() <= 0 || !socket.setReceiveTimeout(left)) {
            result.reason = "no whole PROXY header within " +
                            std::to_string(std::chrono::ceil<std::chrono::seconds>(deadline).count()) + " s";
            return result;
        }
        // For NeedMore, readUpTo is larger than received and at most the buffer's size, so this
        // span is not empty and a count of 0 means the peer closed.
        const std::ptrdiff_t count =
            socket.receive(std::span(buffer).subspan(received, parse.readUpTo - received));
        if (count > 0) {
            received += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue; // the deadline check above ends it
        result.reason = received == 0 ? "closed before a PROXY header" : "closed inside the PROXY header";
        return result;
    }
}
