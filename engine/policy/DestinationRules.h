#pragma once

#include "platform/IpAddress.h"
#include "platform/IpPrefix.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where a port's clients may go: "allow TARGET" or "deny TARGET", where TARGET is an address or a network of
// either family (IPv6 in brackets when a port follows: "[2001:db8::]/32:443"), a host name, a name suffix
// (".example.org": that name and every name under it) or "*", each optionally followed by ":PORT" or
// ":LOW-HIGH".
class DestinationRule {
public:
    enum class Kind { Any, Network, Name, Suffix };

    // On failure `error`, when given, says what is wrong and what is expected.
    static std::optional<DestinationRule> parse(std::string_view text, std::string* error = nullptr);

    bool allows() const { return allow_; }
    Kind kind() const { return kind_; }
    // The canonical text, as stored and shown: "deny 10.0.0.0/8", "allow .example.org:443".
    const std::string& text() const { return text_; }

    bool coversPort(std::uint16_t port) const { return port >= lowPort_ && port <= highPort_; }
    // A name as destinationName() gives it.
    bool matchesName(std::string_view name) const;
    // An address with IPv4-mapped and -compatible IPv6 forms already taken as IPv4 (plainAddress()).
    bool matchesAddress(const platform::IpAddress& address) const;

private:
    DestinationRule() = default;

    bool allow_ = false;
    Kind kind_ = Kind::Any;
    std::optional<platform::IpPrefix> network_;
    std::string name_; // lower case, without a trailing dot; a suffix without its leading dot
    std::uint16_t lowPort_ = 0;
    std::uint16_t highPort_ = 65535;
    std::string text_;
};

// The IPv4 address an IPv4-mapped (::ffff:a.b.c.d) or -compatible (::a.b.c.d) IPv6 address stands for, so
// rules and the default see one form; any other address as it is.
platform::IpAddress plainAddress(const platform::IpAddress& address);

// Addresses a client on another machine may not reach through the proxy unless an address rule names
// them: this machine's loopback, its other addresses (as its interfaces hold them now), the unspecified
// addresses and link-local addresses (where cloud machines answer with their credentials); for datagrams
// also multicast and broadcast; and the NAT64 (64:ff9b::/96) and 6to4 (2002::/16) forms of any of these
// IPv4 addresses. Takes plainAddress() forms.
bool servedOnlyToThisMachine(const platform::IpAddress& address, bool datagram);

// The host name as the rules compare it: lower case, without a trailing dot; empty when the destination
// is no name or is an address written as one ("127.0.0.1", "[::1]"), which counts as that address.
std::string destinationName(std::string_view sent);

// Whether the client of a session sits on this machine, asked of its sockets only when a decision needs it.
class ClientPlace {
public:
    explicit ClientPlace(std::function<bool()> ask) : ask_(std::move(ask)) {}
    explicit ClientPlace(bool onThisMachine) : known_(onThisMachine) {}
    bool onThisMachine() {
        if (!known_)
            known_ = ask_ && ask_();
        return *known_;
    }

private:
    std::function<bool()> ask_;
    std::optional<bool> known_;
};

// A port's rules in order. First match wins; without a match the default above decides, then the
// destination is allowed. An allow that names no address (a name, a suffix, "*") never opens what the
// default keeps to this machine: a name may resolve to anything, and "allow *" closing a list of denials
// must not open loopback by the way. Before any rule, a TCP destination that is one of this program's own
// listening ports is refused to every client (see OwnListeners).
class DestinationRules {
public:
    DestinationRules() = default;
    explicit DestinationRules(std::vector<DestinationRule> rules) : rules_(std::move(rules)) {}

    // No rule: the default alone.
    static const DestinationRules& none();

    const std::vector<DestinationRule>& rules() const { return rules_; }

    // The text of the rule that refused, or "default".
    using Refusal = std::optional<std::string_view>;

    // Before any lookup: a name rule (or "*") that refuses the name as sent, when no address rule that allows
    // comes before it (a denying one could only refuse sooner). `name` as destinationName() gives it; empty
    // for none.
    Refusal refusesName(std::string_view name, std::uint16_t port) const;
    // An address about to be dialled (or sent a datagram), for the destination the client named.
    Refusal refuses(std::string_view name, const platform::IpAddress& address, std::uint16_t port,
                    bool datagram, ClientPlace& client) const;

private:
    std::vector<DestinationRule> rules_;
};

// Reads a list of stored or typed rules; nullopt, with `error` naming the rule and its fault, for the first
// that cannot be read.
std::optional<DestinationRules> parseDestinationRules(const std::vector<std::string>& texts,
                                                      std::string* error = nullptr);
