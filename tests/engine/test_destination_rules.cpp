// Where a port's clients may go: the rules' reader, how they match, and the default that keeps this
// machine's own services from other machines, on real sockets (a client bound to 127.0.0.2 is "elsewhere").
// The private name comes from a hosts file of its own (private_hosts.sh); without it those rows skip.
#include "ListenerSupport.h"
#include "LoopbackSupport.h"
#include "UdpSupport.h"

#include "engine/policy/DestinationRules.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace loopback;

namespace {

// Parses texts into rules for tests that need a working set. A parse failure is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value; the test then fails but
// runs on with an empty rule set, so later mismatches may only be a consequence of the first
// message.
DestinationRules rulesOf(const std::vector<std::string>& texts) {
    std::string error;
    auto rules = parseDestinationRules(texts, &error);
    EXPECT_TRUE(rules) << error;
    return rules.value_or(DestinationRules());
}

// The parse result is dereferenced unchecked, so text has to be a valid IPv4 or IPv6 literal; a
// typo in a table row is undefined behaviour rather than a failed expectation.
platform::IpAddress address(const char* text) {
    return *platform::IpAddress::parse(text);
}

// ---- reading rules --------------------------------------------------------------------------------------

struct Canonical {
    const char* typed;
    const char* stored;
};

class RuleText : public testing::TestWithParam<Canonical> {};

// Equality with the stored text is checked first, then that text is parsed again. The second parse
// is dereferenced without a check, which relies on canonical text always being readable.
TEST_P(RuleText, IsStoredInItsCanonicalForm) {
    std::string error;
    const auto rule = DestinationRule::parse(GetParam().typed, &error);
    ASSERT_TRUE(rule) << error;
    EXPECT_EQ(rule->text(), GetParam().stored);
    // What is stored reads back as itself.
    EXPECT_EQ(DestinationRule::parse(rule->text())->text(), rule->text());
}

// Each pair shows one normalisation: a /32 on a single address is dropped, the range 80-80 shrinks
// to 80, names lose their capitals and final dot, and brackets stay only where a port follows. The
// last rows guard the edges of the refusals tested below: :: and ::/127 are real IPv6 targets, not
// IPv4-compatible forms, and 0x7g.example stays a host name because g is no hexadecimal digit.
INSTANTIATE_TEST_SUITE_P(
    Forms, RuleText,
    testing::Values(
        Canonical{"deny 10.0.0.0/8", "deny 10.0.0.0/8"}, Canonical{"allow 127.0.0.1/32", "allow 127.0.0.1"},
        Canonical{"deny 10.1.2.3:443", "deny 10.1.2.3:443"},
        Canonical{"deny 10.0.0.0/8:1-1023", "deny 10.0.0.0/8:1-1023"},
        Canonical{"deny 10.0.0.0/8:80-80", "deny 10.0.0.0/8:80"}, Canonical{"deny fc00::/7", "deny fc00::/7"},
        Canonical{"allow [2001:DB8::]/32:443", "allow [2001:db8::]/32:443"},
        Canonical{"allow [::1]", "allow ::1"}, Canonical{"deny Example.ORG.", "deny example.org"},
        Canonical{"deny .Example.org:8000-8999", "deny .example.org:8000-8999"},
        Canonical{"allow *", "allow *"}, Canonical{"deny *:25", "deny *:25"},
        Canonical{"allow ::", "allow ::"}, Canonical{"deny ::/127", "deny ::/127"},
        Canonical{"deny ::/0", "deny ::/0"}, Canonical{"deny 0x7g.example", "deny 0x7g.example"}));

struct Refused {
    const char* typed;
    // Matched with find, so the wording around this part can change without breaking the row.
    const char* says; // a part of the message
};

class BadRule : public testing::TestWithParam<Refused> {};

TEST_P(BadRule, IsRefusedSayingWhatIsWrongAndWhatIsExpected) {
    std::string error;
    EXPECT_FALSE(DestinationRule::parse(GetParam().typed, &error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadRule,
    testing::Values(
        Refused{"block 10.0.0.0/8",
                "does not start with allow or deny: expected allow or deny, a space, then an address"},
        Refused{"deny", "needs one target"}, Refused{"deny  10.0.0.1", "needs one target"},
        Refused{"deny 10.0.0.0/33", "prefix over 32"},
        Refused{"deny 10.0.0.1/8", "host bits set; did you mean 10.0.0.0/8?"},
        Refused{"deny 10.0.0.256", "over 255"}, Refused{"deny 10.0.0.1:0", "is not a port"},
        Refused{"deny 10.0.0.1:65536", "is not a port"}, Refused{"deny 10.0.0.1:", "no port after its colon"},
        Refused{"deny 10.0.0.1:9-8", "ends before it starts"},
        Refused{"deny [2001:db8::/32", "no closing bracket"},
        Refused{"deny [10.0.0.1]:80", "no IPv6 address in its brackets"},
        Refused{"deny exa mple.org", "needs one target"}, Refused{"deny exa$mple.org", "'$' is not allowed"},
        Refused{"deny a..b", "empty label (two dots in a row); expected a name such as"},
        Refused{"deny .", "it is empty"},
        Refused{"deny ::127.0.0.1",
                "\"::127.0.0.1\" is an IPv4 address in the IPv4-compatible IPv6 form, which never matches: "
                "write it as 127.0.0.1"},
        Refused{
            "deny [::10.0.0.0]/104:80",
            "\"::10.0.0.0/104\" is an IPv4 network in the IPv4-compatible IPv6 form, which never matches: "
            "write it as 10.0.0.0/8"},
        Refused{"deny 0x7f000001",
                "\"0x7f000001\" is an IPv4 address in another notation, which would be taken for a host name "
                "and never match: write it as 127.0.0.1"},
        Refused{"allow 0x7f.1:80",
                "\"0x7f.1\" is an IPv4 address in another notation, which would be taken for a host name and "
                "never match: write it as 127.0.0.1"},
        Refused{"deny 0x7f000000/8",
                "\"0x7f000000\" is an IPv4 address in another notation, which would be taken for a host name "
                "and never match: write it as 127.0.0.0"}));

// The limit is per label, not for the whole name: 64 letters before .org are refused and 63 are
// accepted, so both sides of the boundary are pinned. The accepting call also shows that the error
// argument can be left out.
TEST(DestinationRule, ANameStaysWithinItsLimits) {
    std::string error;
    EXPECT_FALSE(DestinationRule::parse("deny " + std::string(64, 'a') + ".org", &error));
    EXPECT_NE(error.find("longer than 63"), std::string::npos) << error;
    EXPECT_TRUE(DestinationRule::parse("deny " + std::string(63, 'a') + ".org"));
}

// ---- deciding -------------------------------------------------------------------------------------------

TEST(DestinationRules, MappedAndCompatibleFormsCountAsTheirIPv4Address) {
    // Two different spellings reduce to the same IPv4 address: the mapped form, with ffff in front
    // of the last 32 bits, and the compatible form, with only zeros there. Rules and the default
    // can then be written once for IPv4.
    EXPECT_EQ(plainAddress(address("::ffff:127.0.0.1")), address("127.0.0.1"));
    EXPECT_EQ(plainAddress(address("::127.0.0.1")), address("127.0.0.1"));
    EXPECT_EQ(plainAddress(address("::ffff:10.1.2.3")), address("10.1.2.3"));
    // IPv6's own loopback and unspecified addresses are not compatible forms of 0.0.0.1 and 0.0.0.0.
    EXPECT_EQ(plainAddress(address("::1")), address("::1"));
    EXPECT_EQ(plainAddress(address("::")), address("::"));
    // An ordinary IPv6 address has to pass through unchanged, or IPv6 rules would be compared with
    // something the client never asked for.
    EXPECT_EQ(plainAddress(address("2001:db8::1")), address("2001:db8::1"));
}

struct BeforeLookup {
    const char* what;
    std::vector<std::string> rules;
    std::uint16_t port;
    // When set, the exact text of the deciding rule in its canonical form, since refusals are
    // reported by rule text.
    const char* refusedBy; // nullptr: the name is looked up
};

class NameBeforeLookup : public testing::TestWithParam<BeforeLookup> {};

// A name that a rule denies is refused as sent, never looked up, unless an address rule that allows comes
// first: only the address tells whether that one matches. Address rules that deny can only refuse sooner.
TEST_P(NameBeforeLookup, IsRefusedUnlessAnAllowingAddressRuleComesFirst) {
    // Only the name stage runs here, without any address. A nullopt therefore means "not refused
    // yet", not "allowed": the address stage can still refuse.
    const DestinationRules rules = rulesOf(GetParam().rules);
    const auto refusal = rules.refusesName("example.org", GetParam().port);
    if (GetParam().refusedBy)
        EXPECT_EQ(refusal, std::optional<std::string_view>(GetParam().refusedBy));
    else
        EXPECT_EQ(refusal, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameBeforeLookup,
    testing::Values(
        BeforeLookup{"DeniedByName", {"deny example.org"}, 80, "deny example.org"},
        BeforeLookup{"AfterADenyingAddressRule", {"deny 10.0.0.0/8", "deny .org"}, 80, "deny .org"},
        BeforeLookup{"AfterAnAllowingAddressRule", {"allow 10.0.0.0/8", "deny example.org"}, 80, nullptr},
        BeforeLookup{"AfterAnAllowingRuleForOtherPorts",
                     {"allow 10.0.0.0/8:443", "deny example.org"},
                     80,
                     "deny example.org"},
        BeforeLookup{"DeniedByStar", {"deny [2001:db8::]/32", "allow other.org", "deny *"}, 80, "deny *"},
        BeforeLookup{"AllowedByName", {"deny 10.0.0.0/8", "allow example.org", "deny *"}, 80, nullptr}),
    [](const testing::TestParamInfo<BeforeLookup>& info) { return std::string(info.param.what); });

struct Decision {
    const char* what;
    std::vector<std::string> rules;
    const char* name; // as the client sent it; "" for an address
    // The address the decision is made on; in rows that also have a name it plays the part of the
    // lookup's result, so no resolver is involved.
    const char* address;
    std::uint16_t port;
    // True for a client on this machine, which the default does not restrict. Rows about deny
    // rules set it to true so that only the rule under test can refuse.
    bool here;
    // True for a UDP datagram rather than a connection; the multicast and broadcast rows set it.
    bool datagram;
    const char* refusedBy; // nullptr: allowed
};

class Deciding : public testing::TestWithParam<Decision> {};

// Runs the two stages in sequence: the name as sent first, and the address only if the name was
// not refused. Keeping that order matters, because a name refused in the first stage must not
// reach a lookup.
TEST_P(Deciding, TheFirstMatchingRuleThenTheDefaultThenAllow) {
    const Decision& d = GetParam();
    const DestinationRules rules = rulesOf(d.rules);
    ClientPlace client(d.here);
    // Brings the client's spelling into the form rules are compared in; EXAMPLE.org. has to match
    // deny example.org.
    const std::string name = destinationName(d.name);
    auto refusal = rules.refusesName(name, d.port);
    if (!refusal)
        refusal = rules.refuses(name, address(d.address), d.port, d.datagram, client);
    if (d.refusedBy)
        EXPECT_EQ(refusal, std::optional<std::string_view>(d.refusedBy));
    else
        EXPECT_EQ(refusal, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Deciding,
    testing::Values(
        Decision{"LoopbackFromElsewhere", {}, "", "127.0.0.1", 80, false, false, "default"},
        Decision{"AnyLoopbackAddress", {}, "", "127.1.2.3", 80, false, false, "default"},
        Decision{"Unspecified", {}, "", "0.0.0.0", 80, false, false, "default"},
        Decision{"LinkLocal", {}, "", "169.254.169.254", 80, false, false, "default"},
        Decision{"IPv6Loopback", {}, "", "::1", 80, false, false, "default"},
        Decision{"IPv6Unspecified", {}, "", "::", 80, false, false, "default"},
        Decision{"IPv6LinkLocal", {}, "", "fe80::1", 80, false, false, "default"},
        Decision{"MappedLoopback", {}, "", "::ffff:127.0.0.1", 80, false, false, "default"},
        Decision{"CompatibleLoopback", {}, "", "::127.0.0.1", 80, false, false, "default"},
        Decision{"ANameResolvedToLoopback", {}, "rebind.example", "127.0.0.1", 80, false, false, "default"},
        // A NAT64 or 6to4 gateway passes on to the IPv4 address the IPv6 one carries.
        Decision{"Nat64FormOfLoopback", {}, "", "64:ff9b::127.0.0.1", 80, false, false, "default"},
        Decision{"SixToFourFormOfLinkLocal", {}, "", "2002:a9fe:a9fe::1", 80, false, false, "default"},
        Decision{"Nat64FormOfTheNetwork", {}, "", "64:ff9b::192.0.2.10", 80, false, false, nullptr},
        Decision{"SixToFourFormOfTheNetwork", {}, "", "2002:c000:20a::1", 80, false, false, nullptr},
        Decision{"Nat64FormOfLoopbackFromHere", {}, "", "64:ff9b::127.0.0.1", 80, true, false, nullptr},
        Decision{"LoopbackFromHere", {}, "", "127.0.0.1", 80, true, false, nullptr},
        Decision{"ElsewhereToTheNetwork", {}, "", "192.0.2.10", 80, false, false, nullptr},
        Decision{"MulticastDatagram", {}, "", "224.0.0.251", 5353, false, true, "default"},
        Decision{"BroadcastDatagram", {}, "", "255.255.255.255", 67, false, true, "default"},
        Decision{"IPv6MulticastDatagram", {}, "", "ff02::1", 5353, false, true, "default"},
        Decision{"MulticastDatagramFromHere", {}, "", "224.0.0.251", 5353, true, true, nullptr},
        Decision{
            "AnAddressRuleOpensLoopback", {"allow 127.0.0.1"}, "", "127.0.0.1", 80, false, false, nullptr},
        Decision{"ItOpensTheMappedFormToo",
                 {"allow 127.0.0.1"},
                 "",
                 "::ffff:127.0.0.1",
                 80,
                 false,
                 false,
                 nullptr},
        Decision{"OnlyWhatItNames", {"allow 127.0.0.1"}, "", "127.0.0.2", 80, false, false, "default"},
        Decision{"AllowStarLeavesTheDefault", {"allow *"}, "", "127.0.0.1", 80, false, false, "default"},
        Decision{"AllowByNameLeavesTheDefault",
                 {"allow localhost"},
                 "localhost",
                 "127.0.0.1",
                 80,
                 false,
                 false,
                 "default"},
        Decision{"DenyWinsFirst",
                 {"deny 10.0.0.0/8", "allow 10.1.0.0/16"},
                 "",
                 "10.1.2.3",
                 80,
                 true,
                 false,
                 "deny 10.0.0.0/8"},
        Decision{"AllowWinsFirst",
                 {"allow 10.1.0.0/16", "deny 10.0.0.0/8"},
                 "",
                 "10.1.2.3",
                 80,
                 true,
                 false,
                 nullptr},
        Decision{"DenyCatchesTheMappedForm",
                 {"deny 10.0.0.0/8"},
                 "",
                 "::ffff:10.9.9.9",
                 80,
                 true,
                 false,
                 "deny 10.0.0.0/8"},
        Decision{
            "PortOutsideTheRange", {"deny 10.0.0.0/8:1-1023"}, "", "10.0.0.1", 8080, true, false, nullptr},
        Decision{"PortInsideTheRange",
                 {"deny 10.0.0.0/8:1-1023"},
                 "",
                 "10.0.0.1",
                 22,
                 true,
                 false,
                 "deny 10.0.0.0/8:1-1023"},
        Decision{"NameAsSentAnyCase",
                 {"deny example.org"},
                 "EXAMPLE.org.",
                 "192.0.2.1",
                 80,
                 true,
                 false,
                 "deny example.org"},
        Decision{"NameRuleIsExact",
                 {"deny example.org"},
                 "www.example.org",
                 "192.0.2.1",
                 80,
                 true,
                 false,
                 nullptr},
        Decision{"SuffixMatchesItself",
                 {"deny .example.org"},
                 "example.org",
                 "192.0.2.1",
                 80,
                 true,
                 false,
                 "deny .example.org"},
        Decision{"SuffixMatchesNamesUnderIt",
                 {"deny .example.org"},
                 "a.b.Example.org",
                 "192.0.2.1",
                 80,
                 true,
                 false,
                 "deny .example.org"},
        Decision{"SuffixNeedsALabelBoundary",
                 {"deny .example.org"},
                 "badexample.org",
                 "192.0.2.1",
                 80,
                 true,
                 false,
                 nullptr},
        Decision{"AnAddressSentAsANameIsAnAddress",
                 {"deny 192.0.2.0/24"},
                 "192.0.2.7",
                 "192.0.2.7",
                 80,
                 true,
                 false,
                 "deny 192.0.2.0/24"},
        Decision{"AnAddressRuleBeforeANameRuleSeesTheAddress",
                 {"allow 192.0.2.0/24", "deny example.org"},
                 "example.org",
                 "192.0.2.1",
                 80,
                 true,
                 false,
                 nullptr},
        Decision{
            "DenyStarWithPort", {"deny *:25"}, "mail.example", "192.0.2.1", 25, true, false, "deny *:25"}),
    [](const testing::TestParamInfo<Decision>& info) { return info.param.what; });

// ---- on real sockets ------------------------------------------------------------------------------------

constexpr std::uint32_t kElsewhere = 0x7F000002; // 127.0.0.2

// Version 5, one method offered, and that method is 0, no authentication. The port has to answer
// with kMethodNone before its reply to the request can be read.
const Bytes kOpenGreeting = bytes({0x05, 0x01, 0x00});
const Bytes kMethodNone = bytes({0x05, 0x00});

// Splits the address into its four bytes, highest first, as the request carries them: 0x7F010203
// becomes 127, 1, 2, 3. The argument is in host order, so it must not be passed through a byte
// swap beforehand.
Bytes connectIPv4Address(std::uint32_t hostOrder, std::uint16_t port) {
    return connectIPv4(
        port, {static_cast<std::uint8_t>(hostOrder >> 24), static_cast<std::uint8_t>(hostOrder >> 16),
               static_cast<std::uint8_t>(hostOrder >> 8), static_cast<std::uint8_t>(hostOrder)});
}

enum class Rule { None, Allow, Deny };

// Destination servers on this machine's loopback, each counting the connections it saw.
struct Servers {
    // The servers have their own ports, so each request lambda has to take the port from the same
    // server that the row's server function returns; otherwise the connection count is checked on
    // the wrong one.
    TcpServer at127_0_0_1{echoSession};
    TcpServer at127_1_2_3{echoSession, loopbackEndpoint(0x7F010203, 0)};
    // Filled only for rows with needsIPv6, as binding ::1 fails on a machine without it. Lambdas
    // that dereference it must belong to such rows.
    std::optional<TcpServer> atIPv6Loopback;
};

struct Destination {
    const char* what;
    // The CONNECT request for the destination's server.
    std::function<Bytes(const Servers&)> request;
    // The server that a served request reaches.
    std::function<const TcpServer&(const Servers&)> server;
    // Makes the row skip without ::1, starts the IPv6 server and switches on the port's ipv6
    // policy. The mapped-address rows set it too, although the server they reach is the IPv4 one.
    bool needsIPv6 = false;
    // The row's name resolves only through the hosts file set up by the script, so the row skips
    // unless ORVANEL_PRIVATE_HOSTS is present in the environment.
    bool needsPrivateName = false;
};

const TcpServer& firstServer(const Servers& s) {
    return s.at127_0_0_1;
}

// The table is a function-local static, built on first use, because it is needed both while the
// test cases are generated and while they run. A Case refers to a row by its index, so the order
// has to stay the same within a run.
const std::vector<Destination>& destinations() {
    static const std::vector<Destination> table = {
        {"127.0.0.1 ATYP 1",
         [](const Servers& s) { return connectIPv4Address(0x7F000001, s.at127_0_0_1.port()); }, firstServer},
        {"127.0.0.1 ATYP 3", [](const Servers& s) { return connectHost("127.0.0.1", s.at127_0_0_1.port()); },
         firstServer},
        {"127.1.2.3 ATYP 1",
         [](const Servers& s) { return connectIPv4Address(0x7F010203, s.at127_1_2_3.port()); },
         [](const Servers& s) -> const TcpServer& { return s.at127_1_2_3; }},
        {"0.0.0.0 ATYP 1", [](const Servers& s) { return connectIPv4Address(0, s.at127_0_0_1.port()); },
         firstServer},
        {"0.0.0.0 ATYP 3", [](const Servers& s) { return connectHost("0.0.0.0", s.at127_0_0_1.port()); },
         firstServer},
        {"::1 ATYP 4",
         [](const Servers& s) { return connectIPv6(s.atIPv6Loopback->port(), ipv6LoopbackEndpoint(0)); },
         [](const Servers& s) -> const TcpServer& { return *s.atIPv6Loopback; }, true},
        {"::1 ATYP 3", [](const Servers& s) { return connectHost("::1", s.atIPv6Loopback->port()); },
         [](const Servers& s) -> const TcpServer& { return *s.atIPv6Loopback; }, true},
        {"::ffff:127.0.0.1 ATYP 4",
         [](const Servers& s) {
             return connectIPv6(s.at127_0_0_1.port(),
                                platform::Endpoint(*platform::IpAddress::parse("::ffff:127.0.0.1"), 0));
         },
         firstServer, true},
        {"::ffff:127.0.0.1 ATYP 3",
         [](const Servers& s) { return connectHost("::ffff:127.0.0.1", s.at127_0_0_1.port()); }, firstServer,
         true},
        {"localhost", [](const Servers& s) { return connectHost("localhost", s.at127_0_0_1.port()); },
         firstServer},
        {"private name",
         [](const Servers& s) { return connectHost("loopback.orvanel.test", s.at127_0_0_1.port()); },
         firstServer, false, true},
    };
    return table;
}

// The rules that open or close loopback for every row; the allow has to name the addresses, as a name
// rule never opens what the default keeps.
std::vector<std::string> rulesFor(Rule rule) {
    switch (rule) {
    case Rule::None:
        break;
    case Rule::Allow:
        return {"allow 127.0.0.0/8", "allow 0.0.0.0/8", "allow ::1"};
    case Rule::Deny:
        return {"deny 127.0.0.0/8", "deny 0.0.0.0/8", "deny ::1"};
    }
    // Reached for Rule::None: an empty list leaves only the default in force.
    return {};
}

struct Case {
    std::size_t destination;
    bool elsewhere;
    Rule rule;
};

std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name = destinations()[info.param.destination].what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    name += info.param.elsewhere ? "_Elsewhere" : "_Here";
    name += info.param.rule == Rule::None ? "_NoRule" : info.param.rule == Rule::Allow ? "_Allow" : "_Deny";
    return name;
}

// The full cross product: 11 destinations, 2 client places and 3 rule settings make 66 cases, so
// each new destination adds 6.
std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (std::size_t d = 0; d < destinations().size(); ++d)
        for (const bool elsewhere : {false, true})
            for (const Rule rule : {Rule::None, Rule::Allow, Rule::Deny})
                cases.push_back({d, elsewhere, rule});
    return cases;
}

class PortWithRules : public testing::Test {
protected:
    // The listener is still null when a test skips or fails before start has launched it, hence
    // the check. Stopping here also covers tests that end early on a failed ASSERT.
    void TearDown() override {
        if (listener)
            listener->stopListen();
    }

    // Launches a listener with the given policy and returns once it has reported that it started.
    // The ASSERTs only leave this function, not the test, so callers have to wrap it in
    // ASSERT_NO_FATAL_FAILURE; without that a test would go on against a port that is not
    // listening.
    void start(const std::vector<std::string>& rules, bool ipv6, bool udp = false) {
        port = reservedPort();
        listener = launchListener(port, log, {}, [&](TSocks5& l) {
            changePolicy(l, [&](PortPolicy& policy) {
                policy.ipv6 = ipv6;
                policy.udpAssociate = udp;
                policy.destinations = rulesOf(rules);
            });
        });
        ASSERT_TRUE(log.waitForNotifications(1));
        // One notification may also report a failure, so the started ports are compared as well.
        ASSERT_EQ(log.startedPorts(), std::vector{port});
    }

    // The reply's first two bytes (version and REP) to `request` from a client here or elsewhere.
    Bytes replyCode(const Bytes& request, bool elsewhere) {
        // Greeting and request go out together, without waiting for the method reply in between,
        // so the port also has to cope with both arriving at once. An empty result stands for any
        // failure on the way and can never equal an expected two-byte reply.
        platform::Socket client = elsewhere ? connectFrom(kElsewhere, port) : connectTo(port);
        if (!client.valid() || !client.sendAll(concat({kOpenGreeting, request})) ||
            receiveUpTo(client, 2) != kMethodNone)
            return {};
        return receiveUpTo(client, 2);
    }

    std::uint16_t port = 0;
    NotificationLog log;
    std::shared_ptr<TSocks5> listener;
};

// Adds the parameter to the same fixture that the TEST_F tests use, so both kinds share start and
// replyCode.
class ThroughAPort : public PortWithRules, public testing::WithParamInterface<Case> {};

TEST_P(ThroughAPort, TheReplyAndWhetherTheDestinationSawAConnection) {
    const Case& c = GetParam();
    const Destination& destination = destinations()[c.destination];
    if (destination.needsIPv6 && !hasIPv6Loopback())
        GTEST_SKIP() << "this machine has no ::1 on its loopback interface";
    if (destination.needsPrivateName && std::getenv("ORVANEL_PRIVATE_HOSTS") == nullptr)
        GTEST_SKIP() << "needs a private mount namespace for its hosts file (private_hosts.sh)";
    Servers servers;
    // Has to happen before the request is built, since the IPv6 rows read this server's port.
    if (destination.needsIPv6)
        servers.atIPv6Loopback.emplace(echoSession, ipv6LoopbackEndpoint(0));
    ASSERT_NO_FATAL_FAILURE(start(rulesFor(c.rule), destination.needsIPv6));

    // With no rule the client's place decides; a rule overrides it both ways. Allow therefore
    // serves a client from elsewhere, and Deny refuses one from here.
    const bool served = c.rule == Rule::Allow || (c.rule == Rule::None && !c.elsewhere);
    const Bytes reply = replyCode(destination.request(servers), c.elsewhere);
    // In SOCKS5 a REP of 0 means succeeded and 2 means not allowed by the ruleset, which tells a
    // rule's refusal apart from a failed connection attempt.
    EXPECT_EQ(reply, bytes({0x05, served ? 0x00 : 0x02}));
    const TcpServer& server = destination.server(servers);
    if (served) {
        // The server records the peer on its own thread of events, so the count may trail the
        // reply and has to be waited for.
        EXPECT_TRUE(waitUntil([&] { return server.peerEndpoints().size() == 1; }));
    } else {
        // The refusal was sent before any attempt: by now one would have been accepted.
        EXPECT_TRUE(waitUntil([&] { return listener->gate()->activity().figures().refusedRule == 1; }));
        EXPECT_EQ(server.peerEndpoints().size(), 0u);
        const PortFigures figures = listener->gate()->activity().figures();
        // A fatal check, because begin() is dereferenced next; exactly one entry also shows that
        // the refusal was charged to a single rule.
        ASSERT_EQ(figures.refusedByRule.size(), 1u);
        const std::string& rule = figures.refusedByRule.begin()->first;
        if (c.rule == Rule::None)
            EXPECT_EQ(rule, "default");
        else
            EXPECT_EQ(rule.rfind("deny ", 0), 0u) << rule;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ThroughAPort, testing::ValuesIn(allCases()), caseName);

TEST_F(PortWithRules, ANameARuleDeniesIsNeitherLookedUpNorConnected) {
    TcpServer server(echoSession);
    ASSERT_NO_FATAL_FAILURE(start({"deny localhost"}, false));
    // The client is on this machine, so the default would let it through and only the name rule
    // can refuse. The spelling with capitals and a final dot must still be counted under the
    // rule's own text, as the map below expects.
    EXPECT_EQ(replyCode(connectHost("LocalHost.", server.port()), false), bytes({0x05, 0x02}));
    EXPECT_TRUE(waitUntil([&] { return listener->gate()->activity().figures().refusedRule == 1; }));
    EXPECT_EQ(listener->gate()->activity().figures().refusedByRule,
              (std::map<std::string, std::uint64_t>{{"deny localhost", 1}}));
    EXPECT_EQ(server.peerEndpoints().size(), 0u);
}

// ---- datagrams ------------------------------------------------------------------------------------------

Bytes toLoopback(std::uint16_t port, const std::string& payload) {
    return concat({bytes({0, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF}), bytes(payload)});
}

class DatagramsFromElsewhere : public PortWithRules {
protected:
    // An association whose TCP connection and datagrams come from 127.0.0.2; the relay's port.
    std::uint16_t associate() {
        // Kept in a member instead of a local variable, because a UDP association lasts only as
        // long as the TCP connection that requested it; closing it here would end the relay before
        // the first datagram.
        control = connectFrom(kElsewhere, port);
        control.sendAll(concat({kOpenGreeting, bytes({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0})}));
        // Takes the two-byte method reply off the stream so that the next 10 bytes are exactly the
        // association's reply: 4 bytes of header, 4 of IPv4 address and 2 of port.
        receiveUpTo(control, 2);
        const Bytes reply = receiveUpTo(control, 10);
        if (reply.size() != 10 || reply[1] != 0x00)
            return 0;
        // The port arrives high byte first: 0x1F and 0x90 give 0x1F90, which is 8080. The value 0
        // is left free to mean failure, which callers check before sending.
        return static_cast<std::uint16_t>(reply[8] << 8 | reply[9]);
    }

    platform::Socket control;
    UdpEchoServer echo;
};

TEST_F(DatagramsFromElsewhere, NeverReachALoopbackServer) {
    ASSERT_NO_FATAL_FAILURE(start({}, false, true));
    const std::uint16_t relay = associate();
    ASSERT_NE(relay, 0);
    // Bound to the same address as the control connection, so the relay sees the datagrams coming
    // from the client that opened the association.
    UdpSocket client(kElsewhere);
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "one"), relay));
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "two"), relay));
    // Waiting for both drops comes first: only once the port has dealt with the two datagrams does
    // an empty echo log prove anything.
    EXPECT_TRUE(waitUntil([&] { return listener->gate()->activity().figures().datagramsDropped == 2; }));
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(100)));
    EXPECT_TRUE(echo.seen().empty());
    // Datagrams count under the rule that refused them just as connections do, one for each
    // datagram, hence 2.
    EXPECT_EQ(listener->gate()->activity().figures().refusedByRule,
              (std::map<std::string, std::uint64_t>{{"default", 2}}));
}

TEST_F(DatagramsFromElsewhere, ReachItWithAnAllowRule) {
    ASSERT_NO_FATAL_FAILURE(start({"allow 127.0.0.1"}, false, true));
    const std::uint16_t relay = associate();
    ASSERT_NE(relay, 0);
    UdpSocket client(kElsewhere);
    ASSERT_TRUE(client.sendTo(toLoopback(echo.port(), "allowed"), relay));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, toLoopback(echo.port(), "allowed"));
    EXPECT_EQ(listener->gate()->activity().figures().datagramsDropped, 0u);
}

} // namespace
