#pragma once

#include <cstdint>

// The codes that travel on the wire (RFC 1928 for SOCKS5, RFC 1929 for username/password).
namespace socks5 {

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kUserPassVersion = 0x01;

enum class Method : std::uint8_t {
    NoAuthentication = 0x00,
    UserPassword = 0x02,
    NoAcceptable = 0xFF,
};

enum class UserPassStatus : std::uint8_t {
    Success = 0x00,
    Failure = 0xFF,
};

enum class Command : std::uint8_t {
    Connect = 0x01,
    Bind = 0x02,
    UdpAssociate = 0x03,
};

enum class AddressType : std::uint8_t {
    IPv4 = 0x01,
    DomainName = 0x03,
    IPv6 = 0x04,
};

enum class ReplyCode : std::uint8_t {
    Succeeded = 0x00,
    GeneralFailure = 0x01,
    NotAllowedByRuleset = 0x02,
};

inline constexpr std::uint8_t kReserved = 0x00;

} // namespace socks5
