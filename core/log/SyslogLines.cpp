/*
 * Sends session log lines to syslog, each with a priority worked out from the line's own text. The
 * reader hands every line to syslogPriority(), which picks out the event word and, for sessions
 * and their summaries, finds the outcome word in the outcome table. The facility is set once
 * through openlog(), whose settings hold for the whole process.
 */
#include "core/log/SyslogLines.h"

#include "engine/activity/SessionOutcome.h"

#include <syslog.h>

#include <array>
#include <utility>

namespace {

// The value of `key` in a line of the session log; empty when the line has none. Only for keys whose values
// are single words and come before any quoted text: event and, in session lines, outcome.
std::string_view wordOf(std::string_view line, std::string_view key) {
    // The space in front keeps a key from matching the tail of a longer one. In "x event=session
    // outcome=y", the key event finds " event=" and the word runs to the next space: session.
    const std::string pattern = std::string(" ").append(key).append("=");
    const std::size_t at = line.find(pattern);
    if (at == std::string_view::npos)
        return {};
    const std::size_t start = at + pattern.size();
    const std::size_t end = line.find(' ', start);
    // The result points into `line`, so it is valid only as long as the text behind `line`.
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

int outcomePriority(SessionOutcome outcome) {
    switch (outcome) {
    case SessionOutcome::Served:
    case SessionOutcome::HealthCheck:
    case SessionOutcome::EndedByUser:
    case SessionOutcome::EndedByDrain:
    case SessionOutcome::EndedIdle:
        return LOG_INFO;
    case SessionOutcome::RefusedCredentials:
    case SessionOutcome::RefusedProxyHeader:
        return LOG_WARNING;
    case SessionOutcome::RefusedAtAccept:
    case SessionOutcome::RefusedMethod:
    case SessionOutcome::RefusedCommand:
    case SessionOutcome::RefusedConnect:
    case SessionOutcome::RefusedRule:
    case SessionOutcome::Unfinished:
        return LOG_NOTICE;
    }
    // Reached only by a value outside the enumerators above. With no default in the switch, a
    // compiler can warn when a new outcome has no case.
    return LOG_NOTICE;
}

} // namespace

int syslogPriority(std::string_view line) {
    const std::string_view event = wordOf(line, "event");
    if (event == "session" || event == "session_more" || event == "refused_more") {
        const std::string_view word = wordOf(line, "outcome");
        for (const OutcomeRow& row : outcomeTable())
            if (row.logWord == word)
                return outcomePriority(row.outcome);
        // A missing outcome, or a word the table does not have, still gets a priority.
        return LOG_NOTICE;
    }
    if (event == "listen_failed" || event == "engine_exception")
        return LOG_ERR;
    if (event == "listen_ended" || event == "list_refused" || event == "log_dropped")
        return LOG_WARNING;
    return LOG_INFO;
}

std::optional<int> syslogFacility(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, int>, 10> kFacilities{{
        {"daemon", LOG_DAEMON},
        {"user", LOG_USER},
        {"local0", LOG_LOCAL0},
        {"local1", LOG_LOCAL1},
        {"local2", LOG_LOCAL2},
        {"local3", LOG_LOCAL3},
        {"local4", LOG_LOCAL4},
        {"local5", LOG_LOCAL5},
        {"local6", LOG_LOCAL6},
        {"local7", LOG_LOCAL7},
    }};
    for (const auto& [word, facility] : kFacilities)
        if (word == name)
            return facility;
    return std::nullopt;
}

SessionLog::Reader writeLinesToSyslog(int facility) {
    ::openlog("orvanel5d", LOG_PID | LOG_NDELAY, facility);
    // The "%s" matters: a percent sign in a logged line would otherwise be read as a format
    // directive.
    return [](SessionLog::Lines& lines) {
        for (const std::string& line : lines)
            ::syslog(syslogPriority(line), "%s", line.c_str());
    };
}
