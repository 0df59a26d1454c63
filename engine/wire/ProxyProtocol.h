#pragma once

#include "platform/Endpoint.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The PROXY protocol a load balancer such as HAProxy puts in front of each connection it forwards, so that
// the server learns the client's address: version 1, a line of text, and version 2, a binary block. Only
// what the balancer sends is read here; the parser is a pure function on the bytes received so far.

// Which headers a port takes; off, no header is read and the connection is served as it is.
enum class ProxyProtocolMode : std::uint8_t { Off, V1, V2, Any };

// "off", "v1", "v2", "any" and back; nullopt for another text.
std::optional<ProxyProtocolMode> parseProxyProtocolMode(std::string_view text);
std::string_view proxyProtocolModeText(ProxyProtocolMode mode);

// The longest version 1 line, "\r\n" included, and the longest version 2 block this server reads; a
// balancer's extensions (TLVs) beyond that are refused rather than buffered.
inline constexpr std::size_t kProxyV1MaxLine = 107;
inline constexpr std::size_t kProxyV2FixedPart = 16;
inline constexpr std::size_t kProxyV2MaxLength = 2048;
inline constexpr std::size_t kProxyHeaderMaxSize = kProxyV2FixedPart + kProxyV2MaxLength;

struct ProxyHeader {
    int version = 0; // 1 or 2
    // The balancer speaks for itself (v2 LOCAL, as its health checks do) or does not know the client's
    // protocol (v1 UNKNOWN): the connection is served with its own addresses.
    bool local = false;
    // The client as the balancer saw it, and the address it reached; set unless `local`.
    platform::Endpoint source;
    platform::Endpoint destination;
    // Bytes the header took, from the first; what follows belongs to the client.
    std::size_t length = 0;
};

struct ProxyHeaderParse {
    enum class Status : std::uint8_t { NeedMore, Complete, Invalid };
    Status status = Status::NeedMore;
    // NeedMore: the total the reader may hold before asking again (never past the header's end for v2, at
    // most the longest line for v1).
    std::size_t readUpTo = 0;
    ProxyHeader header;
    // Invalid: why, in a few words for the log ("no PROXY header", "version 2 length 4000 too long").
    std::string reason;
};

// Reads the header at the start of `bytes`, all received so far; `mode` is not Off.
ProxyHeaderParse parseProxyHeader(std::span<const std::uint8_t> bytes, ProxyProtocolMode mode);
