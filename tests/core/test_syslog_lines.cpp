// The session log sent to syslog: the priority each kind of line gets, read from lines as the log writes
// them, and the facilities serve --syslog-facility takes. Nothing is sent to the host's syslog here.

#include "core/log/SessionLogLine.h"
#include "core/log/SyslogLines.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

const sessionlog::WallClock::time_point kTime{};

std::string sessionLine(SessionOutcome outcome) {
    SessionRecord record;
    record.port = 1080;
    record.clientAddress = "192.0.2.7";
    record.clientPort = 50000;
    record.via = "127.0.0.1:41000";
    record.outcome = outcome;
    // Text a client chose, which must not decide the priority.
    record.destinationHost = "x outcome=refused_password event=engine_exception";
    record.destinationPort = 80;
    return sessionlog::formatLine(kTime, record);
}

// Every outcome the table has gets the priority its kind calls for: an outcome added without one fails
// here (and -Wswitch names it in the mapping).
TEST(SyslogPriority, SessionsByTheirOutcome) {
    const std::map<SessionOutcome, int> expected = {
        {SessionOutcome::Served, LOG_INFO},
        {SessionOutcome::RefusedAtAccept, LOG_NOTICE},
        {SessionOutcome::RefusedMethod, LOG_NOTICE},
        {SessionOutcome::RefusedCredentials, LOG_WARNING},
        {SessionOutcome::RefusedCommand, LOG_NOTICE},
        {SessionOutcome::RefusedConnect, LOG_NOTICE},
        {SessionOutcome::RefusedProxyHeader, LOG_WARNING},
        {SessionOutcome::RefusedRule, LOG_NOTICE},
        {SessionOutcome::Unfinished, LOG_NOTICE},
        {SessionOutcome::HealthCheck, LOG_INFO},
        {SessionOutcome::EndedByUser, LOG_INFO},
        {SessionOutcome::EndedByDrain, LOG_INFO},
        {SessionOutcome::EndedIdle, LOG_INFO},
    };
    ASSERT_EQ(expected.size(), outcomeTable().size());
    for (const OutcomeRow& row : outcomeTable()) {
        SCOPED_TRACE(std::string(row.logWord));
        EXPECT_EQ(syslogPriority(sessionLine(row.outcome)), expected.at(row.outcome));
        // A summary of sessions past the bound weighs as they do.
        const std::string summary =
            sessionlog::formatLine(kTime, SessionSummaryRecord{"192.0.2.7", row.outcome, 4});
        EXPECT_EQ(syslogPriority(summary), expected.at(row.outcome)) << summary;
    }
}

TEST(SyslogPriority, OtherEvents) {
    struct Case {
        const char* name;
        std::string line;
        int priority;
    };
    const auto listener = [](ListenerState state) {
        ListenerRecord record;
        record.port = 1080;
        record.event.state = state;
        record.event.reason = "outcome=served";
        return sessionlog::formatLine(kTime, record);
    };
    const Case cases[] = {
        {"listening", listener(ListenerState::Listening), LOG_INFO},
        {"stopped", listener(ListenerState::Stopped), LOG_INFO},
        {"ended on its own", listener(ListenerState::Ended), LOG_WARNING},
        {"failed", listener(ListenerState::Failed), LOG_ERR},
        {"exception", sessionlog::formatLine(kTime, ExceptionRecord{"worker", 1080, "x outcome=served"}),
         LOG_ERR},
        {"dropped", sessionlog::formatLine(kTime, DroppedRecord{12}), LOG_WARNING},
        {"list applied", sessionlog::formatLine(kTime, ListRecord{true, {}, 1, 0, 0}), LOG_INFO},
        {"list refused", sessionlog::formatLine(kTime, ListRecord{false, "locked", 0, 0, 0}), LOG_WARNING},
        {"not a line of the log", "something else", LOG_INFO},
    };
    for (const Case& c : cases)
        EXPECT_EQ(syslogPriority(c.line), c.priority) << c.name << ": " << c.line;
}

TEST(SyslogFacility, NamesAndRefusals) {
    EXPECT_EQ(syslogFacility("daemon"), LOG_DAEMON);
    EXPECT_EQ(syslogFacility("user"), LOG_USER);
    EXPECT_EQ(syslogFacility("local0"), LOG_LOCAL0);
    EXPECT_EQ(syslogFacility("local7"), LOG_LOCAL7);
    for (const char* refused : {"", "local8", "DAEMON", "auth", "kern", "daemon "})
        EXPECT_FALSE(syslogFacility(refused)) << '"' << refused << '"';
}

} // namespace
