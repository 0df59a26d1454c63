/*
 * Keeps what the program knows of each outcome in one constant table, whose rows tie the outcome
 * to its texts, its flags and the port counter it belongs to. Lookups index the table directly and
 * the refusal total walks it, so a new outcome needs its row here. The rest turns an outcome's
 * reason into text, from either a fixed word or a system error number.
 */
#include "engine/activity/SessionOutcome.h"

#include "engine/activity/PortFigures.h"

#include <cstring>

namespace {

using O = SessionOutcome;
using F = PortFigures;

constexpr std::array<OutcomeRow, kSessionOutcomeCount> kOutcomes{{
    {O::Served, "served", "served", false, false, {}, {}, false, &F::sessionsServed},
    {O::RefusedAtAccept, "refused_at_accept", "refused", true, false, "at accept", "accept", false,
     &F::refusedAtAccept},
    {O::RefusedMethod, "refused_method", "refused", true, false, "method", "method", false,
     &F::refusedMethod},
    {O::RefusedCredentials, "refused_password", "refused", true, false, "password", "password", false,
     &F::refusedCredentials},
    {O::RefusedCommand, "refused_command", "refused", true, false, "command", "command", false,
     &F::refusedCommand},
    {O::RefusedConnect, "refused_connect", "refused", true, false, "connect", "connect", false,
     &F::refusedConnect},
    {O::RefusedProxyHeader, "refused_proxy_header", "refused", true, false, "PROXY header", "proxy_header",
     true, &F::refusedProxyHeader},
    {O::RefusedRule, "refused_rule", "refused", true, false, "rule", "rule", false, &F::refusedRule},
    {O::Unfinished, "unfinished", "unfinished", false, false, {}, {}, false, &F::unfinished},
    {O::HealthCheck, "health_check", "health_check", false, false, {}, {}, false, &F::healthChecks},
    {O::EndedByUser, "ended_by_user", {}, false, true, "by you", "user", false, &F::endedByUser},
    {O::EndedByDrain, "ended_by_drain", {}, false, true, "by drain", "drain", false, &F::endedByDrain},
    {O::EndedIdle, "ended_idle", {}, false, true, "by idle timeout", "idle", false, &F::endedIdle},
}};

// Evaluated at compile time. A forgotten row leaves a zeroed one at the end, whose outcome 0 does
// not match its index, so the build fails instead of lookups returning a neighbour's row.
constexpr bool inOrderOfOutcome() {
    for (std::size_t i = 0; i < kOutcomes.size(); ++i)
        if (static_cast<std::size_t>(kOutcomes[i].outcome) != i)
            return false;
    return true;
}
static_assert(inOrderOfOutcome(), "the table of outcomes is indexed by outcome");

} // namespace

const std::array<OutcomeRow, kSessionOutcomeCount>& outcomeTable() {
    return kOutcomes;
}

// No range check: the value must be one of the enumerators.
const OutcomeRow& outcomeRow(SessionOutcome outcome) {
    return kOutcomes[static_cast<std::size_t>(outcome)];
}

std::uint64_t PortFigures::refused() const {
    std::uint64_t sum = 0;
    // The flag picks the counters through their member pointers. The ended rows are not refusals,
    // so a client both refused and ended by the user adds one here, not two.
    for (const OutcomeRow& row : kOutcomes)
        if (row.refusal)
            sum += this->*row.figure;
    return sum;
}

namespace {

std::string_view wordText(ReasonWord word) {
    switch (word) {
    case ReasonWord::None:
        break;
    case ReasonWord::Bind:
        return "bind";
    case ReasonWord::UdpAssociate:
        return "udp_associate";
    case ReasonWord::UnknownCommand:
        return "unknown_command";
    case ReasonWord::Ipv6Off:
        return "ipv6_off";
    case ReasonWord::AddressType:
        return "address_type";
    case ReasonWord::NotResolved:
        return "not_resolved";
    case ReasonWord::UdpQuota:
        return "udp_quota";
    case ReasonWord::CheckQueueFull:
        return "check_queue_full";
    case ReasonWord::CheckDeadline:
        return "check_deadline";
    }
    // Reached for None and for a value outside the enumerators.
    return {};
}

} // namespace

// The lookup is a glibc extension that returns null for a number it does not know; such a number
// is printed as it is, 9999 as "errno 9999".
std::string errnoName(int error) {
    if (const char* name = ::strerrorname_np(error))
        return name;
    return "errno " + std::to_string(error);
}

// A word takes precedence over an error number, and with neither the text is empty. Zero is caught
// here because it means no error and must not be given a name.
std::string reasonText(const OutcomeReason& reason) {
    if (reason.word != ReasonWord::None)
        return std::string(wordText(reason.word));
    if (reason.error != 0)
        return errnoName(reason.error);
    return {};
}
