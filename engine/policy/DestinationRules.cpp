/*
 * Parses "allow TARGET" and "deny TARGET" rules into a normal form and decides whether a
 * destination is refused. refusesName() judges a name before any lookup and may leave the matter
 * open; refuses() decides once an address is known. In both, the first rule that covers the port
 * and matches ends the search, so the order of the rules matters. Where no rule settles it, a
 * built-in default keeps this machine's own services from clients elsewhere. Addresses pass
 * through plainAddress() first, so an IPv4 address wrapped in IPv6 meets the IPv4 rules.
 */
#include "engine/policy/DestinationRules.h"

#include "engine/policy/OwnListeners.h"
#include "platform/DecimalText.h"
#include "platform/JoinedText.h"
#include "platform/LocalAddresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace {

// Must keep starting with "expected ": parse() cuts that word off when it joins this text to a
// sentence of its own.
const char* const kExpectedTarget =
    "expected an address (192.168.1.10, [2001:db8::1]), a network (10.0.0.0/8, fc00::/7), a host name "
    "(example.org), a name suffix (.example.org) or *, optionally followed by :PORT or :LOW-HIGH";

std::string quoted(std::string_view text) {
    return platform::joinedText({"\"", text, "\""});
}

// Folds ASCII letters only and ignores the locale; other bytes pass unchanged, and nameCharacter()
// then rejects them in a rule.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool nameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// 1 to 65535 without a leading zero.
std::optional<std::uint16_t> readPort(std::string_view digits) {
    const std::optional<unsigned> value = platform::parseDecimal(digits, 5);
    if (!value || *value == 0 || *value > 65535 || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// A single port becomes a range of one: "443" gives 443 to 443. The outputs are written only on
// success, so a failed read leaves the caller's values alone.
bool readPorts(std::string_view text, std::uint16_t& low, std::uint16_t& high, std::string& error) {
    const std::size_t dash = text.find('-');
    const auto first = readPort(text.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : readPort(text.substr(dash + 1));
    if (!first || !last) {
        error = quoted(text) + " is not a port: expected a port 1 to 65535 or a range such as 8000-8999";
        return false;
    }
    if (*first > *last) {
        error = quoted(text) + " is a range that ends before it starts: expected LOW-HIGH with LOW <= HIGH";
        return false;
    }
    low = *first;
    high = *last;
    return true;
}

// Labels of letters, digits, hyphens and underscores, 63 at most each, 253 in all, lower case.
bool readName(std::string_view text, std::string& name, std::string& error) {
    name.clear();
    for (const char c : text)
        name += lower(c);
    // One trailing dot, the root of a fully qualified name, is dropped: "Example.ORG." is kept as
    // "example.org". destinationName() does the same to what clients send, and so the two compare
    // equal.
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    const auto bad = [&](const std::string& why) {
        error = quoted(text) + " is not a host name: " + why +
                "; expected a name such as example.org or a suffix such as .example.org";
        return false;
    };
    if (name.empty())
        return bad("it is empty");
    if (name.size() > 253)
        return bad("it is longer than 253 characters");
    std::size_t label = 0;
    // Runs one step past the end so that the last label is checked like those that end at a dot.
    // In "a..b" the second dot finds a label length of 0 and the name is refused.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0)
                return bad("it has an empty label (two dots in a row)");
            if (label > 63)
                return bad("a label is longer than 63 characters");
            label = 0;
            continue;
        }
        if (!nameCharacter(name[i]))
            return bad(platform::joinedText({"'", name.substr(i, 1),
                                             "' is not allowed; names hold letters, digits, hyphens, "
                                             "underscores and dots"}));
        ++label;
    }
    return true;
}

// Digits, dots and a prefix length only: read as an IPv4 address (and refused as one), never as a name.
bool looksLikeIPv4(std::string_view host) {
    return !host.empty() && host.front() >= '0' && host.front() <= '9' &&
           host.find_first_not_of("0123456789./") == std::string_view::npos;
}

// The IPv4 block an IPv4-compatible IPv6 block (::a.b.c.d, ::a.b.c.0/120) stands for when it holds any
// address beyond :: and ::1: plainAddress() takes those as IPv4, so a rule written so could never match.
std::optional<platform::IpPrefix> compatibleIPv4(const platform::IpPrefix& network) {
    const auto& bytes = network.address().ipv6();
    if (network.prefixLength() < 96 ||
        !std::all_of(bytes.begin(), bytes.begin() + 12, [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    const int ipv4Length = network.prefixLength() - 96;
    const std::uint32_t first = std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16 |
                                std::uint32_t{bytes[14]} << 8 | bytes[15];
    // A length of 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t hostBits =
        ipv4Length == 0 ? 0xFFFFFFFFu : (std::uint32_t{1} << (32 - ipv4Length)) - 1;
    // The OR gives the last address of the block. At most 1 means that it holds nothing but :: or
    // ::1, which plainAddress() leaves as IPv6, so such a rule can match and is kept.
    if ((first | hostBits) <= 1)
        return std::nullopt;
    const std::string ipv4 = platform::IpAddress::ipv4(first).text();
    return platform::IpPrefix::parse(ipv4Length == 32 ? ipv4 : ipv4 + "/" + std::to_string(ipv4Length));
}

// The address a host text stands for when the C library reads it as an IPv4 address in a form other than
// four decimal numbers ("0x7f000001", "0x7f.1"): a resolver would take it so, while a rule would take it
// for a name that never matches.
std::optional<platform::IpAddress> otherIPv4Notation(std::string_view host) {
    in_addr read{};
    if (host.empty() || ::inet_aton(std::string(host).c_str(), &read) == 0)
        return std::nullopt;
    return platform::IpAddress::ipv4(ntohl(read.s_addr));
}

// readPort() never yields 0, so a range written as 1-65535 still shows its ports; only the full
// range from 0 is left out of the text.
std::string portsText(std::uint16_t low, std::uint16_t high) {
    if (low == 0 && high == 65535)
        return {};
    if (low == high)
        return ':' + std::to_string(low);
    return ':' + std::to_string(low) + '-' + std::to_string(high);
}

const std::array<platform::IpPrefix, 3> kThisMachine4 = {
    *platform::IpPrefix::parse("127.0.0.0/8"),
    *platform::IpPrefix::parse("0.0.0.0/8"),
    *platform::IpPrefix::parse("169.254.0.0/16"),
};
const std::array<platform::IpPrefix, 3> kThisMachine6 = {
    *platform::IpPrefix::parse("::1"),
    *platform::IpPrefix::parse("::"),
    *platform::IpPrefix::parse("fe80::/10"),
};
const platform::IpPrefix kNat64 = *platform::IpPrefix::parse("64:ff9b::/96");
const platform::IpPrefix kSixToFour = *platform::IpPrefix::parse("2002::/16");
const platform::IpPrefix kMulticast4 = *platform::IpPrefix::parse("224.0.0.0/4");
const platform::IpPrefix kMulticast6 = *platform::IpPrefix::parse("ff00::/8");
const platform::IpAddress kBroadcast = platform::IpAddress::ipv4(0xFFFFFFFFu);

} // namespace

// Works in stages: the action word, the single target, the split of the target into host and
// ports, then the kind of host. Each stage returns on its first error with a message that quotes
// the offending text; a null `error` only discards that message.
std::optional<DestinationRule> DestinationRule::parse(std::string_view text, std::string* error) {
    std::string ignored;
    std::string& message = error ? *error : ignored;
    DestinationRule rule;
    const std::size_t space = text.find(' ');
    const std::string_view action = text.substr(0, space);
    if (action != "allow" && action != "deny") {
        message = quoted(text) +
                  " does not start with allow or deny: expected allow or deny, a space, then " +
                  std::string(kExpectedTarget).substr(std::string("expected ").size());
        return std::nullopt;
    }
    rule.allow_ = action == "allow";
    const std::string_view target =
        space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // A second space is refused wherever it stands, so two spaces after the action fail as well. A
    // bare "allow" arrives here with an empty target.
    if (target.empty() || target.find(' ') != std::string_view::npos) {
        message = quoted(text) + " needs one target after " + std::string(action) + ": " + kExpectedTarget;
        return std::nullopt;
    }

    std::string_view host = target;
    std::string_view ports;
    std::string networkText;
    if (target.front() == '[') {
        const std::size_t close = target.find(']');
        if (close == std::string_view::npos) {
            message = quoted(target) + " has no closing bracket: expected [IPv6 address] or [IPv6]/LENGTH";
            return std::nullopt;
        }
        // For "[2001:db8::]/32:443" the network text becomes "2001:db8::", then "2001:db8::/32",
        // and ":443" is left over for the ports.
        networkText = std::string(target.substr(1, close - 1));
        std::string_view rest = target.substr(close + 1);
        if (rest.starts_with('/')) {
            const std::size_t colon = rest.find(':');
            networkText += std::string(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
        }
        if (!rest.empty() && !rest.starts_with(':')) {
            message =
                quoted(target) + " has " + quoted(rest) + " after the bracket: expected /LENGTH or :PORT";
            return std::nullopt;
        }
        if (networkText.find(':') == std::string::npos) {
            message = quoted(target) + " holds no IPv6 address in its brackets: write IPv4 without them";
            return std::nullopt;
        }
        ports = rest.empty() ? std::string_view() : rest.substr(1);
        host = {};
        // Checked on its own because `ports` is empty both here and when no port was given;
        // without this, "[::1]:" would silently cover the full range.
        if (rest == ":") {
            message = quoted(target) + " has no port after its colon: expected a port 1 to 65535 or LOW-HIGH";
            return std::nullopt;
        }
    } else if (std::count(target.begin(), target.end(), ':') >= 2) {
        // An IPv6 address or network without brackets can carry no port: every colon is the address's.
        networkText = std::string(target);
        host = {};
    } else if (const std::size_t colon = target.find(':'); colon != std::string_view::npos) {
        host = target.substr(0, colon);
        ports = target.substr(colon + 1);
        if (ports.empty()) {
            message = quoted(target) + " has no port after its colon: expected a port 1 to 65535 or LOW-HIGH";
            return std::nullopt;
        }
    }
    if (!ports.empty() && !readPorts(ports, rule.lowPort_, rule.highPort_, message))
        return std::nullopt;

    std::string shownTarget;
    if (!networkText.empty() || looksLikeIPv4(host)) {
        if (networkText.empty())
            networkText = std::string(host);
        rule.network_ = platform::IpPrefix::parse(networkText, &message);
        if (!rule.network_)
            return std::nullopt;
        // Refused when the rule is read, since refuses() compares IPv4 addresses by then and the
        // rule would look active without ever applying.
        if (const auto ipv4 = rule.network_->isIPv6() ? compatibleIPv4(*rule.network_) : std::nullopt) {
            message = quoted(networkText) + " is an IPv4 " +
                      (ipv4->prefixLength() == 32 ? "address" : "network") +
                      " in the IPv4-compatible IPv6 form, which never matches: write it as " + ipv4->text();
            return std::nullopt;
        }
        rule.kind_ = Kind::Network;
        shownTarget = rule.network_->text();
        // Brackets return only when ports follow, because without them the port would read as part
        // of the address. The result has the form "[2001:db8::]/32:443", which parse() accepts
        // again.
        if (rule.network_->isIPv6() && !ports.empty()) {
            const std::size_t slash = shownTarget.find('/');
            shownTarget = '[' + shownTarget.substr(0, slash) + ']' +
                          (slash == std::string::npos ? std::string() : shownTarget.substr(slash));
        }
    } else if (host == "*") {
        rule.kind_ = Kind::Any;
        shownTarget = "*";
    } else if (const auto ipv4 = otherIPv4Notation(host.substr(0, host.find('/')))) {
        message = quoted(host.substr(0, host.find('/'))) +
                  " is an IPv4 address in another notation, which would be taken for a host name and never "
                  "match: write it as " +
                  ipv4->text();
        return std::nullopt;
    } else {
        // The leading dot is taken off before readName(), which would see it as an empty label; it
        // survives in kind_ and in the shown text.
        const bool suffix = host.starts_with('.');
        if (!readName(suffix ? host.substr(1) : host, rule.name_, message))
            return std::nullopt;
        rule.kind_ = suffix ? Kind::Suffix : Kind::Name;
        shownTarget = (suffix ? "." : "") + rule.name_;
    }
    // This normal form is what a refusal reports, not the text as typed: "deny Example.ORG.:80-80"
    // becomes "deny example.org:80".
    rule.text_ = std::string(action) + ' ' + shownTarget + portsText(rule.lowPort_, rule.highPort_);
    return rule;
}

// Compares byte for byte, so `name` must already be lower case and without its trailing dot, as
// destinationName() returns it. An empty name, which stands for a destination given as an address,
// matches no name rule.
bool DestinationRule::matchesName(std::string_view name) const {
    if (name.empty())
        return false;
    if (kind_ == Kind::Name)
        return name == name_;
    if (kind_ != Kind::Suffix)
        return false;
    return name == name_ || (name.size() > name_.size() && name.ends_with(name_) &&
                             name[name.size() - name_.size() - 1] == '.');
}

bool DestinationRule::matchesAddress(const platform::IpAddress& address) const {
    return kind_ == Kind::Network && network_->contains(address);
}

platform::IpAddress plainAddress(const platform::IpAddress& address) {
    if (!address.isIPv6())
        return address;
    const auto& bytes = address.ipv6();
    if (!std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }))
        return address;
    const bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
    const bool compatible = bytes[10] == 0 && bytes[11] == 0;
    const std::uint32_t v4 = std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16 |
                             std::uint32_t{bytes[14]} << 8 | bytes[15];
    // :: and ::1 are IPv6's own unspecified and loopback addresses, not compatible forms.
    if (mapped || (compatible && v4 > 1))
        return platform::IpAddress::ipv4(v4);
    return address;
}

namespace {

// Reads four bytes in network order; `offset` may be at most 12.
std::uint32_t ipv4At(const std::array<std::uint8_t, 16>& bytes, std::size_t offset) {
    return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
           std::uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}

// The IPv4 address a NAT64 (64:ff9b::a.b.c.d) or 6to4 (2002:aabb:ccdd::/48) address carries: a gateway
// passes what is sent to it on to that address.
std::optional<platform::IpAddress> embeddedIPv4(const platform::IpAddress& address) {
    // NAT64 keeps the IPv4 address in the last four bytes, 6to4 right after its 2002 prefix:
    // 2002:7f00:1:: carries 127.0.0.1.
    if (kNat64.contains(address))
        return platform::IpAddress::ipv4(ipv4At(address.ipv6(), 12));
    if (kSixToFour.contains(address))
        return platform::IpAddress::ipv4(ipv4At(address.ipv6(), 2));
    return std::nullopt;
}

// Multicast and broadcast count only for datagrams, since a TCP connection cannot be made to them.
bool inFixedNetworks(const platform::IpAddress& address, bool datagram) {
    const auto within = [&](const auto& networks) {
        return std::any_of(networks.begin(), networks.end(),
                           [&](const platform::IpPrefix& network) { return network.contains(address); });
    };
    if (address.isIPv6())
        return within(kThisMachine6) || (datagram && kMulticast6.contains(address));
    return within(kThisMachine4) || (datagram && (kMulticast4.contains(address) || address == kBroadcast));
}

} // namespace

bool servedOnlyToThisMachine(const platform::IpAddress& address, bool datagram) {
    if (inFixedNetworks(address, datagram) || platform::isOwnAddress(address))
        return true;
    // Without this second look, 64:ff9b::7f00:1 would pass as an ordinary IPv6 address although it
    // carries 127.0.0.1.
    const std::optional<platform::IpAddress> carried = embeddedIPv4(address);
    return carried && (inFixedNetworks(*carried, datagram) || platform::isOwnAddress(*carried));
}

std::string destinationName(std::string_view sent) {
    std::string_view bare = sent;
    // The brackets come off only for the address test. "[::1]" is an address and gives no name,
    // while a bracketed text that is no address keeps its brackets in the result.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    if (sent.empty() || platform::IpAddress::parse(bare))
        return {};
    std::string name;
    name.reserve(sent.size());
    for (const char c : sent)
        name += lower(c);
    // The text is not empty here, so back() is valid; a lone "." becomes an empty name, which name
    // rules never match.
    if (name.back() == '.')
        name.pop_back();
    return name;
}

const DestinationRules& DestinationRules::none() {
    static const DestinationRules noRules;
    return noRules;
}

DestinationRules::Refusal DestinationRules::refusesName(std::string_view name, std::uint16_t port) const {
    if (name.empty())
        return std::nullopt;
    for (const DestinationRule& rule : rules_) {
        if (!rule.coversPort(port))
            continue;
        // An address rule that allows might take the name's address first, which only a lookup tells; one
        // that denies can only refuse earlier, so a name denied below it is refused either way.
        if (rule.kind() == DestinationRule::Kind::Network) {
            if (rule.allows())
                return std::nullopt;
            continue;
        }
        if (rule.kind() == DestinationRule::Kind::Any || rule.matchesName(name))
            return rule.allows() ? Refusal() : Refusal(rule.text());
    }
    return std::nullopt;
}

DestinationRules::Refusal DestinationRules::refuses(std::string_view name, const platform::IpAddress& address,
                                                    std::uint16_t port, bool datagram,
                                                    ClientPlace& client) const {
    const platform::IpAddress plain = plainAddress(address);
    // No rule opens a way back into this program's own ports.
    if (!datagram && OwnListeners::reachedBy(plain, port))
        return Refusal("default");
    const auto byDefault = [&]() -> Refusal {
        // The client's place is asked only for a destination that the default would keep back.
        if (servedOnlyToThisMachine(plain, datagram) && !client.onThisMachine())
            return Refusal("default");
        return std::nullopt;
    };
    for (const DestinationRule& rule : rules_) {
        if (!rule.coversPort(port))
            continue;
        const bool matched = rule.kind() == DestinationRule::Kind::Any ||
                             (rule.kind() == DestinationRule::Kind::Network ? rule.matchesAddress(plain)
                                                                            : rule.matchesName(name));
        if (!matched)
            continue;
        if (!rule.allows())
            return Refusal(rule.text());
        return rule.kind() == DestinationRule::Kind::Network ? Refusal() : byDefault();
    }
    return byDefault();
}

// All or nothing: the first text that fails to parse discards the whole list, and `error`
// describes that one. The rules keep the order of the texts, on which the first-match search
// depends; an empty list gives rules that leave everything to the defaults.
std::optional<DestinationRules> parseDestinationRules(const std::vector<std::string>& texts,
                                                      std::string* error) {
    std::vector<DestinationRule> rules;
    rules.reserve(texts.size());
    for (const std::string& text : texts) {
        auto rule = DestinationRule::parse(text, error);
        if (!rule)
            return std::nullopt;
        rules.push_back(std::move(*rule));
    }
    return DestinationRules(std::move(rules));
}
