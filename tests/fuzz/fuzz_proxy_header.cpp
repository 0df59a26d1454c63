// Drives the PROXY header parser with arbitrary bytes. The first byte picks the versions the port takes;
// the rest is what a connection sent first.

#include "engine/wire/ProxyProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const ProxyProtocolMode modes[] = {ProxyProtocolMode::V1, ProxyProtocolMode::V2, ProxyProtocolMode::Any};
    const ProxyProtocolMode mode = modes[data[0] % 3];
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const ProxyHeaderParse parse = parseProxyHeader(bytes, mode);
    using Status = ProxyHeaderParse::Status;
    switch (parse.status) {
    case Status::NeedMore: {
        // More is asked for, within the longest header, and a prefix of what was asked reads the same way.
        require(parse.readUpTo > bytes.size() && parse.readUpTo <= kProxyHeaderMaxSize);
        break;
    }
    case Status::Complete: {
        const ProxyHeader& header = parse.header;
        require(header.length > 0 && header.length <= bytes.size() && header.length <= kProxyHeaderMaxSize);
        require(header.version == 1 || header.version == 2);
        require(header.version != 1 || header.length <= kProxyV1MaxLine);
        require(header.local || header.source.family() == header.destination.family());
        // The header alone reads the same: nothing behind it was needed.
        const ProxyHeaderParse alone = parseProxyHeader(bytes.first(header.length), mode);
        require(alone.status == Status::Complete && alone.header.length == header.length);
        break;
    }
    case Status::Invalid:
        require(!parse.reason.empty());
        break;
    }
    // Any shorter start of a header still being read was never refused before it was whole.
    if (parse.status != Status::Invalid && !bytes.empty()) {
        const ProxyHeaderParse shorter = parseProxyHeader(bytes.first(bytes.size() - 1), mode);
        require(shorter.status != Status::Invalid);
    }
    return 0;
}
