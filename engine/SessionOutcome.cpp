/*
 * Turns a session's result into short text in two separate parts: a fixed label for how it ended,
 * and a reason string. The reason comes from a fixed word or else from an errno value, and is
 * empty when neither is set. The functions keep no state, so they can be called in any order.
 */
#include "engine/SessionOutcome.h"

#include <cstring>

std::string_view outcomeName(SessionOutcome outcome) {
    switch (outcome) {
    case SessionOutcome::Unfinished:
        return "unfinished";
    case SessionOutcome::Served:
        return "served";
    case SessionOutcome::RefusedAtAccept:
        return "refused_at_accept";
    case SessionOutcome::RefusedProxyHeader:
        return "refused_proxy_header";
    case SessionOutcome::RefusedMethod:
        return "refused_method";
    case SessionOutcome::RefusedCredentials:
        return "refused_password";
    case SessionOutcome::RefusedCommand:
        return "refused_command";
    case SessionOutcome::RefusedConnect:
        return "refused_connect";
    case SessionOutcome::RefusedRule:
        return "refused_rule";
    case SessionOutcome::EndedByUser:
        return "ended_by_user";
    case SessionOutcome::HealthCheck:
        return "health_check";
    }
    // The switch has no default, so a compiler can warn about an omitted enumerator; only a value
    // outside the list gets here.
    return "unfinished";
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
    return {};
}

} // namespace

// strerrorname_np returns null for a number it does not know, so 9999 becomes "errno 9999".
std::string errnoName(int error) {
    if (const char* name = ::strerrorname_np(error))
        return name;
    return "errno " + std::to_string(error);
}

std::string reasonText(const OutcomeReason& reason) {
    // A word wins over an error number when both are set.
    if (reason.word != ReasonWord::None)
        return std::string(wordText(reason.word));
    if (reason.error != 0)
        return errnoName(reason.error);
    return {};
}
