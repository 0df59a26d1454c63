/*
 * Checks how reports of sessions, listeners and exceptions become logfmt lines, and how the log in
 * front of its reader behaves when it is flooded, slow, stuck or failing. Formatting and the bound
 * per client are tested by direct calls; the other tests report to a SessionLog and look at what
 * its reader callback collected. That reader gets lines in batches on a thread of the log's own,
 * so a test has to flush, close or destroy the log before it compares lines. Lines are mostly read
 * back into maps of fields, so expectations name keys rather than whole texts.
 */
#include "core/log/SessionLog.h"
#include "tests/core/LogfmtReader.h"
#include "tests/support/ReportedEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

// 2026-03-07T09:05:04.012Z
const sessionlog::WallClock::time_point kWhen = sessionlog::WallClock::time_point(1772874304012ms);

// A line that cannot be read records a failure and gives an empty map, after which at() in the
// caller throws and ends that test. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
Fields fieldsOf(const std::string& line) {
    const auto fields = readLogfmt(line);
    EXPECT_TRUE(fields.has_value()) << line;
    return fields.value_or(Fields{});
}

// Fills in only what every case needs; byte counts, duration, reason and rule keep the record's
// defaults. Without a destination the line must show "-", as the cases that end before a request
// expect.
SessionRecord session(SessionOutcome outcome, std::string destinationHost = {},
                      std::uint16_t destinationPort = 0) {
    SessionRecord record;
    record.port = 1080;
    record.clientAddress = "127.0.0.1";
    record.clientPort = 40001;
    record.outcome = outcome;
    record.destinationHost = std::move(destinationHost);
    record.destinationPort = destinationPort;
    return record;
}

// `expected` holds only the fields a case is about. The test separately asks that the fields
// common to all sessions are present.
struct SessionCase {
    const char* name;
    SessionRecord record;
    Fields expected; // besides time and event
};

std::vector<SessionCase> sessionCases() {
    std::vector<SessionCase> cases;
    auto served = session(SessionOutcome::Served, "example.com", 443);
    served.bytesToClient = 1048576;
    served.bytesFromClient = 517;
    served.duration = 2345ms;
    cases.push_back({"served_host_name",
                     served,
                     {{"port", "1080"},
                      {"client", "127.0.0.1:40001"},
                      {"outcome", "served"},
                      {"destination", "example.com:443"},
                      {"to_client", "1048576"},
                      {"from_client", "517"},
                      {"duration_ms", "2345"}}});
    auto servedAddress = session(SessionOutcome::Served, "10.1.2.3", 80);
    servedAddress.duration = 7ms;
    cases.push_back({"served_ipv4_address",
                     servedAddress,
                     {{"outcome", "served"}, {"destination", "10.1.2.3:80"}, {"duration_ms", "7"}}});
    cases.push_back({"refused_at_accept",
                     session(SessionOutcome::RefusedAtAccept),
                     {{"outcome", "refused_at_accept"},
                      {"destination", "-"},
                      {"to_client", "0"},
                      {"from_client", "0"},
                      {"duration_ms", "0"}}});
    cases.push_back({"refused_method",
                     session(SessionOutcome::RefusedMethod),
                     {{"outcome", "refused_method"}, {"destination", "-"}}});
    cases.push_back({"refused_password",
                     session(SessionOutcome::RefusedCredentials),
                     {{"outcome", "refused_password"}, {"destination", "-"}}});
    auto notResolved = session(SessionOutcome::RefusedConnect, "no.such.host.invalid", 8080);
    notResolved.reason = reasonText(OutcomeReason::of(ReasonWord::NotResolved));
    cases.push_back({"refused_connect_host_name",
                     notResolved,
                     {{"outcome", "refused_connect"},
                      {"reason", "not_resolved"},
                      {"destination", "no.such.host.invalid:8080"}}});
    auto connectionRefused = session(SessionOutcome::RefusedConnect, "127.0.0.1", 9);
    // An error from the system is written as the symbol ECONNREFUSED, whereas a reason of the
    // program's own, such as not_resolved, is a lower-case word. Neither depends on the system's
    // message texts.
    connectionRefused.reason = reasonText(OutcomeReason::ofError(ECONNREFUSED));
    auto refusedRule = session(SessionOutcome::RefusedRule, "127.0.0.1", 8080);
    refusedRule.rule = "default";
    cases.push_back({"refused_rule_default",
                     refusedRule,
                     {{"outcome", "refused_rule"}, {"destination", "127.0.0.1:8080"}, {"rule", "default"}}});
    // The row before holds its own copy, so the record can be changed and used again. This rule
    // contains a space, which must not end the value when the line is read back.
    refusedRule.rule = "deny .example.org:1-1023";
    cases.push_back({"refused_rule_named", refusedRule, {{"rule", "deny .example.org:1-1023"}}});
    cases.push_back(
        {"refused_connect_errno",
         connectionRefused,
         {{"outcome", "refused_connect"}, {"reason", "ECONNREFUSED"}, {"destination", "127.0.0.1:9"}}});
    auto bind = session(SessionOutcome::RefusedCommand);
    bind.reason = reasonText(OutcomeReason::of(ReasonWord::Bind));
    cases.push_back({"refused_command", bind, {{"outcome", "refused_command"}, {"reason", "bind"}}});
    cases.push_back({"unfinished",
                     session(SessionOutcome::Unfinished),
                     {{"outcome", "unfinished"}, {"destination", "-"}}});
    auto ended = session(SessionOutcome::EndedByUser, "192.168.7.9", 22);
    ended.bytesFromClient = 12;
    cases.push_back(
        {"ended_by_user",
         ended,
         {{"outcome", "ended_by_user"}, {"destination", "192.168.7.9:22"}, {"from_client", "12"}}});
    // The colons of an IPv6 address would run into the port, so the address is bracketed: "::1"
    // with port 5000 becomes [::1]:5000. The client and the destination both need this.
    auto ipv6 = session(SessionOutcome::Served, "2001:db8::5", 443);
    ipv6.clientAddress = "::1";
    ipv6.clientPort = 5000;
    cases.push_back(
        {"ipv6_bracketed", ipv6, {{"client", "[::1]:5000"}, {"destination", "[2001:db8::5]:443"}}});
    // A UDP association names the first destination it sent to; only its line says how it relayed.
    auto udp = session(SessionOutcome::Served, "127.0.0.1", 53);
    udp.udp = true;
    udp.bytesToClient = 120;
    cases.push_back({"udp_association",
                     udp,
                     {{"outcome", "served"},
                      {"destination", "127.0.0.1:53"},
                      {"transport", "udp"},
                      {"to_client", "120"}}});
    // The same association with a loss added. The count appears only when it is above zero, so the
    // row before must have no such field.
    udp.datagramsDropped = 3;
    cases.push_back(
        {"udp_association_with_dropped_datagrams", udp, {{"transport", "udp"}, {"dropped", "3"}}});
    // A client chooses the bytes of the name it asks for: a line break, quotes or an equals sign must stay
    // inside the value.
    cases.push_back({"hostile_host_name",
                     session(SessionOutcome::RefusedConnect, "a b\"c\\d\ne=f time=x\x01\xff", 1),
                     {{"outcome", "refused_connect"}, {"destination", "a b\"c\\d\ne=f time=x\x01\xff:1"}}});
    return cases;
}

TEST(SessionLogLine, EachSessionGivesOneLineThatReadsBackFieldByField) {
    for (const SessionCase& c : sessionCases()) {
        SCOPED_TRACE(c.name);
        const std::string line = sessionlog::formatLine(kWhen, c.record);
        // Looks at the raw line before any parsing. The line must not end in a newline of its own
        // either, and the hostile host name has one inside that must come out escaped.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const Fields fields = fieldsOf(line);
        EXPECT_EQ(fields.at("time"), "2026-03-07T09:05:04.012Z");
        EXPECT_EQ(fields.at("event"), "session");
        EXPECT_EQ(line.rfind("time=", 0), 0u) << "the time comes first";
        // A missing key is caught by the ASSERT, which shows the whole line and leaves the test,
        // so at() below cannot throw for it.
        for (const auto& [key, value] : c.expected) {
            ASSERT_TRUE(fields.contains(key)) << key << " missing in " << line;
            EXPECT_EQ(fields.at(key), value) << key;
        }
        // Asked of every case, including those that list few fields: refused_method expects two,
        // but its line must still carry all seven of these.
        for (const char* key :
             {"port", "client", "outcome", "destination", "to_client", "from_client", "duration_ms"})
            EXPECT_TRUE(fields.contains(key)) << key;
        // Compares two truth values, so the field must be there when the record has something to
        // say and must be absent otherwise. The same holds for rule and dropped below.
        EXPECT_EQ(fields.contains("transport"), c.record.udp) << line;
        EXPECT_EQ(fields.contains("rule"), !c.record.rule.empty()) << line;
        EXPECT_EQ(fields.contains("dropped"), c.record.datagramsDropped > 0) << line;
    }
}

TEST(SessionLogLine, TimeIsUtcWithMillisecondsPadded) {
    // The epoch shows the padding of every part, and the time with 5 ms after it must give .005
    // and not .5.
    EXPECT_EQ(sessionlog::utcTime(sessionlog::WallClock::time_point(0ms)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(sessionlog::utcTime(sessionlog::WallClock::time_point(1772874304005ms)),
              "2026-03-07T09:05:04.005Z");
    // Parts of a millisecond are cut off, not rounded. 999 ms and 999 us stay .999; rounding up
    // would carry into the next second and give 09:05:05.000Z.
    EXPECT_EQ(sessionlog::utcTime(sessionlog::WallClock::time_point(1772874304999ms + 999us)),
              "2026-03-07T09:05:04.999Z");
}

TEST(SessionLogLine, ListenerEventsAndExceptionsCarryTheirReason) {
    // The record is the port followed by the listener's state, its message and its errno value,
    // where 0 stands for no error.
    struct Case {
        ListenerRecord record;
        const char* event;
        const char* reason; // null: no reason field
    } cases[] = {
        {{1080, {ListenerState::Listening, "", 0}}, "listening", nullptr},
        {{1080, {ListenerState::Failed, "Address already in use", EADDRINUSE}},
         "listen_failed",
         "Address already in use"},
        {{8080, {ListenerState::Ended, "Too many open files", EMFILE}},
         "listen_ended",
         "Too many open files"},
        {{8080, {ListenerState::Stopped, "", 0}}, "listen_stopped", nullptr},
    };
    for (const Case& c : cases) {
        const Fields fields = fieldsOf(sessionlog::formatLine(kWhen, c.record));
        EXPECT_EQ(fields.at("event"), c.event);
        EXPECT_EQ(fields.at("port"), std::to_string(c.record.port));
        if (c.reason)
            EXPECT_EQ(fields.at("reason"), c.reason);
        else
            EXPECT_FALSE(fields.contains("reason"));
        // The number is written as its symbol, so EADDRINUSE appears under that name, next to the
        // message in the reason field.
        if (c.record.event.error != 0)
            EXPECT_EQ(fields.at("error"), errnoName(c.record.event.error));
        else
            EXPECT_FALSE(fields.contains("error"));
    }
    const Fields fields =
        fieldsOf(sessionlog::formatLine(kWhen, ExceptionRecord{"worker", 1080, "std::bad_alloc"}));
    EXPECT_EQ(fields.at("event"), "engine_exception");
    EXPECT_EQ(fields.at("thread"), "worker");
    EXPECT_EQ(fields.at("port"), "1080");
    EXPECT_EQ(fields.at("what"), "std::bad_alloc");
}

// Collects what the log hands its reader.
class Collected {
public:
    // The callback keeps a pointer to this object, so a Collected has to be declared before the
    // SessionLog that uses it and so be destroyed after it.
    SessionLog::Reader reader() {
        return [this](SessionLog::Lines& lines) {
            // The log's thread appends here while the test's thread may be reading. The strings
            // are moved out, which the reader may do because it gets the batch as a non-const
            // reference.
            const std::lock_guard lock(mutex_);
            for (std::string& line : lines)
                lines_.push_back(std::move(line));
        };
    }
    // Returns a copy made under the lock. withOutcome and withEvent work on such a copy and take
    // no lock themselves, as locking this mutex twice on one thread would be undefined.
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    // Session lines only, not the summaries that name the outcome too.
    std::vector<Fields> withOutcome(const std::string& outcome) const {
        std::vector<Fields> found;
        for (const std::string& line : lines()) {
            const Fields fields = fieldsOf(line);
            // The event is tested first, so at("outcome") is not asked of lines of another kind,
            // where a missing key would throw.
            if (fields.at("event") == "session" && fields.at("outcome") == outcome)
                found.push_back(fields);
        }
        return found;
    }
    std::vector<Fields> withEvent(const std::string& event) const {
        std::vector<Fields> found;
        for (const std::string& line : lines()) {
            const Fields fields = fieldsOf(line);
            if (fields.at("event") == event)
                found.push_back(fields);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A steady clock the test moves by hand.
struct ManualClock {
    // Kept as a plain count because an integer can be added to atomically: the log may read the
    // clock on its own thread while the test advances it.
    std::atomic<SessionLog::Clock::rep> ticks{0};
    SessionLog::Clock::time_point now() const {
        return SessionLog::Clock::time_point(SessionLog::Clock::duration(ticks.load()));
    }
    void advance(SessionLog::Clock::duration by) { ticks += by.count(); }
};

// The flood test gives each refusal a different client port, which shows that refusals are counted
// by address and not by connection.
SessionRecord refusedFrom(const std::string& address, std::uint16_t clientPort) {
    SessionRecord record = session(SessionOutcome::RefusedAtAccept);
    record.clientAddress = address;
    record.clientPort = clientPort;
    return record;
}

// The clock stands still unless the test moves it, so all 2001 refusals fall into one interval
// however slowly the test runs.
TEST(SessionLog, AFloodOfRefusalsFromOneAddressGivesAFewLinesAndOneSummary) {
    Collected collected;
    ManualClock clock;
    SessionLog::Options options;
    options.clock = [&] { return clock.now(); };
    SessionLog log(collected.reader(), options);

    for (int i = 0; i < 2000; ++i)
        log.session(refusedFrom("127.0.0.2", static_cast<std::uint16_t>(10000 + i)));
    // Another address is not silenced by the flood.
    log.session(refusedFrom("127.0.0.3", 9999));
    log.flush();
    EXPECT_EQ(collected.withOutcome("refused_at_accept").size(), kLinesPerClient + 1);
    EXPECT_TRUE(collected.withEvent("refused_more").empty()) << "the interval is not over yet";

    clock.advance(kLineBoundInterval);
    // No new report arrives after the clock has moved, so this flush alone must notice that the
    // interval is over and write the summary.
    log.flush();
    const auto summaries = collected.withEvent("refused_more");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].at("client"), "127.0.0.2");
    // Only the refusals that got no line are counted, so the lines and the summary together
    // account for all 2000.
    EXPECT_EQ(summaries[0].at("count"), std::to_string(2000 - kLinesPerClient));
    EXPECT_EQ(summaries[0].at("msg"),
              "... and " + std::to_string(2000 - kLinesPerClient) + " more refused from 127.0.0.2");
    EXPECT_EQ(collected.lines().size(), kLinesPerClient + 2);

    // A new interval starts afresh.
    log.session(refusedFrom("127.0.0.2", 1));
    log.flush();
    EXPECT_EQ(collected.withOutcome("refused_at_accept").size(), kLinesPerClient + 2);
}

TEST(SessionLog, ASummaryStillOpenIsWrittenWhenTheLogEnds) {
    Collected collected;
    ManualClock clock;
    {
        // The clock is never advanced here, so the summary can only come from the log's end. The
        // inner block destroys the log before the lines are read.
        SessionLog::Options options;
        options.clock = [&] { return clock.now(); };
        SessionLog log(collected.reader(), options);
        for (int i = 0; i < 10; ++i)
            log.session(refusedFrom("127.0.0.2", 1));
    }
    const auto summaries = collected.withEvent("refused_more");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].at("count"), std::to_string(10 - kLinesPerClient));
}

// Refusals at accept have a summary event of their own. The other bounded outcomes share
// session_more, and only the outcome field tells their summaries apart.
struct BoundCase {
    SessionOutcome outcome;
    bool bounded;
    const char* event; // of the summary
    const char* words; // "... and N more WORDS from ADDRESS"
};

// Every outcome a client can cause in bulk is bounded on its own, and summed up in words of its own; service
// and a user's Disconnect are never bounded.
TEST(SessionLog, EveryOutcomeButServiceIsBoundedPerClientAndSummedUpAtTheEnd) {
    const BoundCase cases[] = {
        {SessionOutcome::Unfinished, true, "session_more", "unfinished"},
        {SessionOutcome::RefusedAtAccept, true, "refused_more", "refused"},
        {SessionOutcome::RefusedProxyHeader, true, "session_more", "refused_proxy_header"},
        {SessionOutcome::RefusedMethod, true, "session_more", "refused_method"},
        {SessionOutcome::RefusedCredentials, true, "session_more", "refused_password"},
        {SessionOutcome::RefusedCommand, true, "session_more", "refused_command"},
        {SessionOutcome::RefusedConnect, true, "session_more", "refused_connect"},
        {SessionOutcome::RefusedRule, true, "session_more", "refused_rule"},
        {SessionOutcome::Served, false, "", ""},
        {SessionOutcome::EndedByUser, false, "", ""},
        {SessionOutcome::EndedByDrain, false, "", ""},
        {SessionOutcome::EndedIdle, false, "", ""},
    };
    // Must be greater than kLinesPerClient: otherwise nothing would be held back to sum up, and
    // the unsigned subtraction further down would wrap around.
    constexpr std::size_t kEach = 20;
    Collected collected;
    {
        SessionLog log(collected.reader());
        // Interleaved, as a client trying everything would: one outcome's flood does not silence another's.
        for (std::size_t i = 0; i < kEach; ++i)
            for (const BoundCase& c : cases) {
                SessionRecord record = session(c.outcome);
                record.clientAddress = "127.0.0.2";
                log.session(std::move(record));
            }
        // close() returns how many lines the reader was not handed. Zero says that all lines and
        // summaries have arrived, so the counts below are complete.
        EXPECT_EQ(log.close(kLogEndWait), 0u);
    }
    for (const BoundCase& c : cases) {
        const std::string name(outcomeName(c.outcome));
        SCOPED_TRACE(name);
        EXPECT_EQ(collected.withOutcome(name).size(), c.bounded ? kLinesPerClient : kEach);
        std::vector<Fields> summaries;
        // An unbounded outcome has no event in the table, so it is looked for among the
        // session_more summaries, where none may name it.
        for (const Fields& fields : collected.withEvent(c.bounded ? c.event : "session_more"))
            if (fields.at("outcome") == name)
                summaries.push_back(fields);
        if (!c.bounded) {
            EXPECT_TRUE(summaries.empty());
            continue;
        }
        ASSERT_EQ(summaries.size(), 1u);
        const std::string more = std::to_string(kEach - kLinesPerClient);
        EXPECT_EQ(summaries[0].at("client"), "127.0.0.2");
        EXPECT_EQ(summaries[0].at("count"), more);
        EXPECT_EQ(summaries[0].at("msg"), "... and " + more + " more " + c.words + " from 127.0.0.2");
    }
}

// One IPv6 host owns a /64: its addresses share one bound, which the summary names; the next /64 is another
// client.
TEST(SessionLog, IPv6ClientsAreBoundedByTheirSlash64) {
    Collected collected;
    {
        SessionLog log(collected.reader());
        for (int i = 1; i <= 10; ++i) {
            SessionRecord record = session(SessionOutcome::RefusedCredentials);
            // The numbers 1 to 10 become the last group of the address, so ten different hosts
            // share the first 64 bits. The neighbour below differs in the fourth group, which is
            // still inside those 64 bits.
            record.clientAddress = "2001:db8:1:2::" + std::to_string(i);
            log.session(std::move(record));
        }
        SessionRecord neighbour = session(SessionOutcome::RefusedCredentials);
        neighbour.clientAddress = "2001:db8:1:3::1";
        log.session(std::move(neighbour));
    }
    const auto lines = collected.withOutcome("refused_password");
    ASSERT_EQ(lines.size(), kLinesPerClient + 1);
    // The neighbour reported last and still got its line, although the /64 before it had used up
    // its bound.
    EXPECT_EQ(lines.back().at("client"), "[2001:db8:1:3::1]:40001");
    const auto summaries = collected.withEvent("session_more");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].at("client"), "2001:db8:1:2::/64");
    EXPECT_EQ(summaries[0].at("count"), std::to_string(10 - kLinesPerClient));
}

// The first four groups make the /64, and a run of zeros is shortened: ::1 has only zeros there,
// so it is counted as ::/64.
TEST(SessionLineBound, ClientsAreIPv4AddressesAndIPv6Slash64s) {
    EXPECT_EQ(SessionLineBound::clientOf("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(SessionLineBound::clientOf("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_EQ(SessionLineBound::clientOf("::1"), "::/64");
    // Not an address (a test's or a damaged record): counted as it stands.
    EXPECT_EQ(SessionLineBound::clientOf("unknown"), "unknown");
}

// A reader that never returns cannot hold the end: close() gives up after its wait and counts what the
// reader was not handed, queued lines and open summaries alike; later reports are dropped.
// A reader that holds on to its first batch until released, then collects.
class StuckReader {
public:
    // Both this lambda and the collector it captures point into the StuckReader, which therefore
    // has to outlive the log.
    SessionLog::Reader reader() {
        return [this, collect = collected.reader()](SessionLog::Lines& lines) {
            // exchange returns true to the first batch only. Later batches skip the wait, and
            // entered_ is set just once; setting a promise a second time would throw.
            if (first_.exchange(false)) {
                entered_.set_value();
                released_.wait();
            }
            collect(lines);
        };
    }
    // Can be called once per object, because a promise hands out its future only once. The same
    // goes for release(), which sets a value.
    void awaitStuck() { entered_.get_future().wait(); }
    void release() { release_.set_value(); }

    Collected collected;

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    // Its initialiser uses release_, so release_ has to be declared above it: members are
    // initialised in the order of declaration.
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> first_{true};
};

TEST(SessionLog, CloseWaitsForAStuckReaderOnlyAsLongAsAsked) {
    StuckReader stuck;
    {
        SessionLog log(stuck.reader());
        log.session(session(SessionOutcome::Served, "example.com", 80));
        // From here on the first line is a batch of its own in the reader's hands. Everything
        // reported later stays queued, which makes the count returned by close() exact.
        stuck.awaitStuck();
        constexpr std::size_t kServed = 5;
        constexpr std::size_t kUnfinished = 10;
        for (std::size_t i = 0; i < kServed; ++i)
            log.session(session(SessionOutcome::Served, "example.com", 80));
        for (std::size_t i = 0; i < kUnfinished; ++i)
            log.session(session(SessionOutcome::Unfinished));

        const auto started = std::chrono::steady_clock::now();
        // Served lines, the unfinished ones within the bound, and their summary.
        EXPECT_EQ(log.close(50ms), kServed + kLinesPerClient + 1);
        // Far above the 50 ms asked for, so a busy machine does not fail the test, but a close()
        // that waited for the reader would.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // Reported after the end, so it must be dropped: it neither counts in the second close()
        // nor reaches the reader.
        log.session(session(SessionOutcome::Served, "example.com", 80));
        EXPECT_EQ(log.close(50ms), 0u) << "closed once";
        // The thread ends once the reader returns.
        stuck.release();
    }
    // Only the line taken before the reader got stuck was delivered. What close() gave up on must
    // not turn up once the reader is released.
    EXPECT_EQ(stuck.collected.lines().size(), 1u);
}

TEST(SessionLineBound, ManyAddressesKeepMemoryBoundedAndLoseNoCount) {
    // One line per client and interval, and at most 16 clients followed at a time. `now` never
    // moves, so no entry can leave because its interval has ended.
    SessionLineBound bound(1, kLineBoundInterval, 16);
    const SessionLineBound::Clock::time_point now{};
    std::vector<SessionSummaryRecord> summaries;
    std::size_t passed = 0;
    // Each address twice in a row: one line and one refusal to sum up.
    for (int i = 0; i < 5000; ++i) {
        // Splits i into two parts below 256, so all 5000 addresses differ: 4999 gives 10.0.19.135.
        const std::string address = "10.0." + std::to_string(i / 256) + '.' + std::to_string(i % 256);
        // The first call for an address passes and the second is held back, so each address adds
        // one to `passed` and one to the summaries.
        passed += bound.pass(address, SessionOutcome::Unfinished, now, summaries) ? 1 : 0;
        passed += bound.pass(address, SessionOutcome::Unfinished, now, summaries) ? 1 : 0;
        // With 16 clients followed, a new one needs an old one's place. The old one's count must
        // then go into `summaries`, or the sum at the end would fall short of 5000.
        EXPECT_LE(bound.followed(), 16u);
    }
    // The last argument closes the entries that are still open although their interval is not
    // over, which brings out the remaining counts and leaves nobody followed.
    bound.expire(now, summaries, true);
    EXPECT_EQ(passed, 5000u);
    std::uint64_t summed = 0;
    for (const auto& summary : summaries)
        summed += summary.more;
    EXPECT_EQ(summed, 5000u);
    EXPECT_EQ(bound.followed(), 0u);
}

TEST(SessionLog, ASlowReaderBlocksNoReporterAndTheDropIsSaid) {
    constexpr std::size_t kCapacity = 16;
    constexpr std::size_t kOver = 100;
    StuckReader stuck;
    SessionLog::Options options;
    options.capacity = kCapacity;
    // Served sessions are used below because they are not bounded per client, so the queue's
    // capacity is the only thing that can hold a line back.
    SessionLog log(stuck.reader(), options);

    log.session(session(SessionOutcome::Served, "example.com", 80));
    // The first line has left the queue by now, so the loop meets an empty one: of its 116 reports
    // 16 fit and 100 are dropped.
    stuck.awaitStuck();
    // The reader is stuck: these fill the queue and then are dropped, and every call returns.
    for (std::size_t i = 0; i < kCapacity + kOver; ++i)
        log.session(session(SessionOutcome::Served, "example.com", 80));
    EXPECT_EQ(log.droppedTotal(), kOver);
    // The reader has to be released before the flush, which waits for lines to be handed over and
    // could not finish while the reader is stuck.
    stuck.release();
    log.flush();

    const auto lines = stuck.collected.lines();
    // The line that was stuck, the 16 that were queued and one notice of the loss: 18 in all.
    ASSERT_EQ(lines.size(), 1 + kCapacity + 1);
    const Fields last = fieldsOf(lines.back());
    // The notice stands after the queued lines, where the gap is, and its count is the number of
    // lines lost.
    EXPECT_EQ(last.at("event"), "log_dropped");
    EXPECT_EQ(last.at("count"), std::to_string(kOver));
}

TEST(SessionLog, LinesKeepTheOrderAndTimeOfTheirReport) {
    Collected collected;
    std::atomic<int> calls{0};
    SessionLog::Options options;
    // Each call returns a time 1 ms later, so the times show that the clock is read once per
    // report and in the order of reporting: .012 for the first line, .013 for the second.
    options.wallClock = [&] { return kWhen + std::chrono::milliseconds(calls++); };
    {
        SessionLog log(collected.reader(), options);
        log.listener({1080, {ListenerState::Listening, "", 0}});
        log.session(session(SessionOutcome::Served, "example.com", 80));
        log.exception({"worker", 1080, "boom"});
    }
    // Read after the log is destroyed, so all three lines have been handed over without a flush.
    const auto lines = collected.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fieldsOf(lines[0]).at("event"), "listening");
    EXPECT_EQ(fieldsOf(lines[0]).at("time"), "2026-03-07T09:05:04.012Z");
    EXPECT_EQ(fieldsOf(lines[1]).at("event"), "session");
    EXPECT_EQ(fieldsOf(lines[1]).at("time"), "2026-03-07T09:05:04.013Z");
    EXPECT_EQ(fieldsOf(lines[2]).at("event"), "engine_exception");
}

// A reader that fails loses its batch, is reported once to the program's events, and the log goes on.
TEST(SessionLog, AFailingReaderIsReportedOnceAndTheLogGoesOn) {
    const auto events = std::make_shared<loopback::ReportedEvents>();
    std::atomic<int> batches{0};
    {
        SessionLog::Options options;
        options.events = events;
        SessionLog log(
            [&](SessionLog::Lines&) {
                // Counted before the throw, so a batch that fails is counted as well.
                batches.fetch_add(1);
                throw std::runtime_error("disk full");
            },
            options);
        for (int i = 0; i < 3; ++i) {
            log.session(session(SessionOutcome::Served, "example.com", 80));
            // Makes each report a batch of its own; without it the three lines could reach the
            // reader together in one call. It also shows that flush returns when the reader
            // throws.
            log.flush();
        }
    }
    // The reader was called again after each failure, so an exception does not end the log's
    // thread.
    EXPECT_EQ(batches.load(), 3);
    const auto messages = events->messages();
    // Three failures but one message, and the message must carry the text of the exception.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages.front().find("disk full"), std::string::npos) << messages.front();
}

} // namespace
