#pragma once

#include "platform/Endpoint.h"

#include <optional>
#include <string>
#include <string_view>

// Where a port listens: every IPv4 address (as ports always have), this machine only (127.0.0.1, and ::1
// when the port serves IPv6), one local address of either family, or every IPv4 and IPv6 address.
struct ListenOn {
    enum class Kind { AllIPv4, ThisMachine, Address, AllAddresses };

    Kind kind = Kind::AllIPv4;
    platform::IpAddress address; // Kind::Address only

    static ListenOn on(const platform::IpAddress& address) { return {Kind::Address, address}; }
    // "all", "local", "dual" or a numeric address; on failure `error`, when given, says what is expected.
    // Whether the address is this machine's is the caller's question (platform/LocalAddresses.h).
    static std::optional<ListenOn> parse(std::string_view text, std::string* error = nullptr);
    // The text parse() reads back.
    std::string text() const;

    bool operator==(const ListenOn&) const = default;
};
