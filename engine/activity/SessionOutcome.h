#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How one accepted client connection ended, and why. Everything said about an outcome (its word in the
// log, its place in the figures and the metrics) is a row of the table below, in this order.
enum class SessionOutcome : std::uint8_t {
    Served,             // the success reply went out
    RefusedAtAccept,    // the port's client rules, before a byte was read
    RefusedMethod,      // no method the port accepts
    RefusedCredentials, // wrong username or password
    RefusedCommand,     // a command the port does not offer (BIND, UDP ASSOCIATE with UDP off, unknown)
    RefusedConnect,     // the destination could not be reached, or the UDP relay not opened
    RefusedProxyHeader, // behind a balancer: no valid PROXY header, or a sender no balancer may use
    RefusedRule,        // a destination rule, or the default that keeps this machine's services, refused it
    Unfinished,         // nothing decided: gone, silent past the deadline, not SOCKS5
    HealthCheck,        // behind a balancer: a LOCAL (v2) or UNKNOWN (v1) header, closed before a request
    EndedByUser,        // Disconnect; the log's word for it, whatever group the figures count it in
    EndedByDrain,       // a runner's drain ended it at its end; likewise only the log's word and a count
    EndedIdle,          // its port's idle timeout ended it, relayed and silent both ways; likewise
};

inline constexpr std::size_t kSessionOutcomeCount = static_cast<std::size_t>(SessionOutcome::EndedIdle) + 1;

struct PortFigures;

// One outcome: how each reader of it names and counts it.
struct OutcomeRow {
    SessionOutcome outcome;
    // The token the log writes after `outcome=`: "served", "refused_password", ...
    std::string_view logWord;
    // The `outcome` label of the metrics' sessions_total that counts it ("refused" sums the refusals);
    // empty for one counted apart from the groups.
    std::string_view sessionsGroup;
    bool refusal;
    // Ended by the proxy (Disconnect, a drain, the idle timeout) rather than by its two ends or its
    // handshake: counted on top of the group it was decided in.
    bool endedFromOutside;
    // A refusal's, or an end by the proxy's, words in the figures ("password", "by you") and its `reason`
    // label in the metrics' refusals_total or sessions_ended_total ("password", "user").
    std::string_view figureLabel;
    std::string_view metricReason;
    // A refusal only a port behind a balancer makes: the figures line names it last, and only there.
    bool behindBalancerOnly;
    // Where a port's figures count it.
    std::uint64_t PortFigures::*figure;
};

// Indexed by outcome.
const std::array<OutcomeRow, kSessionOutcomeCount>& outcomeTable();
const OutcomeRow& outcomeRow(SessionOutcome outcome);

// A word for a reason where no errno tells it.
enum class ReasonWord : std::uint8_t {
    None,
    Bind,           // the BIND command
    UdpAssociate,   // UDP ASSOCIATE on a port that does not serve UDP
    UnknownCommand, // a command code RFC 1928 does not define
    Ipv6Off,        // an IPv6 destination on a port whose IPv6 destinations are off
    AddressType,    // an address type that is not 1, 3 or 4, or an empty host name
    NotResolved,    // the host name gave no address the port may use
    UdpQuota,       // the port's, the client's or its /64's share of UDP associations is in use
    CheckQueueFull, // unfinished: the password was not checked, too many clients wait for a check already
    CheckDeadline,  // unfinished: the password was not checked, its turn did not come before the deadline
};

// Why a session ended as it did: the errno of the step that failed, or a word; neither when there is none.
struct OutcomeReason {
    int error = 0;
    ReasonWord word = ReasonWord::None;

    static OutcomeReason ofError(int error) { return {error, ReasonWord::None}; }
    static OutcomeReason of(ReasonWord word) { return {0, word}; }
    bool empty() const { return error == 0 && word == ReasonWord::None; }
};

// The token the log writes after `outcome=`: "served", "refused_command", ...
inline std::string_view outcomeName(SessionOutcome outcome) {
    return outcomeRow(outcome).logWord;
}
// The token after `reason=`: the errno's name ("EMFILE", "ECONNREFUSED") or the word ("udp_quota");
// empty when there is no reason.
std::string reasonText(const OutcomeReason& reason);
// "EMFILE"; "errno 4242" for a number the system has no name for.
std::string errnoName(int error);
