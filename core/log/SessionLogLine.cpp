/*
 * Turns each kind of log record into one line of text. The formatLine() overloads share
 * LineBuilder, which starts the line with time and event and then appends pairs in the order of
 * the add() calls, so that order is the key order a reader of the log sees. Text values pass
 * through quoteValue(), numbers are written as plain digits, and take() hands over the finished
 * line.
 */
#include "core/log/SessionLogLine.h"

#include "core/log/EscapedText.h"
#include "platform/IpAddress.h"

#include <algorithm>
#include <ctime>

namespace sessionlog {

namespace {

// Only values are quoted. Keys go in as they are, so they must be plain words and never text from
// a client.
class LineBuilder {
public:
    LineBuilder(WallClock::time_point time, std::string_view event) {
        line_.reserve(160);
        line_ += "time=";
        line_ += utcTime(time);
        add("event", event);
    }

    LineBuilder& add(std::string_view key, std::string_view value) {
        line_ += ' ';
        line_ += key;
        line_ += '=';
        line_ += quoteValue(value);
        return *this;
    }

    LineBuilder& add(std::string_view key, std::uint64_t value) {
        line_ += ' ';
        line_ += key;
        line_ += '=';
        line_ += std::to_string(value);
        return *this;
    }

    // Moves the text out, so it must be the last call on a builder.
    std::string take() { return std::move(line_); }

private:
    std::string line_;
};

} // namespace

std::string utcTime(WallClock::time_point time) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // floor() rounds down also for times before 1970, which keeps millis within 0 to 999: 1 ms
    // before the epoch becomes second -1 and 999 ms. Rounding towards zero would give -1 ms and a
    // character that is no digit below.
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = (sinceEpoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    // gmtime_r() fills the caller's own struct; gmtime() would share one buffer between threads.
    gmtime_r(&whole, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string result(text, length);
    result += '.';
    // Each digit is written separately to keep leading zeros: 12 ms gives 0, 1 and 2, so the text
    // ends in ".012Z".
    result += static_cast<char>('0' + millis / 100);
    result += static_cast<char>('0' + millis / 10 % 10);
    result += static_cast<char>('0' + millis % 10);
    result += 'Z';
    return result;
}

std::string_view listenerEventName(ListenerState state) {
    switch (state) {
    case ListenerState::Starting:
    case ListenerState::Listening:
        return "listening";
    case ListenerState::Failed:
        return "listen_failed";
    case ListenerState::Ended:
        return "listen_ended";
    case ListenerState::Stopped:
        return "listen_stopped";
    }
    // Reached only by a value that no case above names; it is then logged as an ended listener.
    return "listen_ended";
}

std::string quoteValue(std::string_view value) {
    return escapedtext::quoted(value);
}

std::string formatLine(WallClock::time_point time, const SessionRecord& record) {
    LineBuilder line(time, "session");
    line.add("port", record.port)
        .add("client", platform::hostPortText(record.clientAddress, record.clientPort));
    if (!record.via.empty())
        line.add("via", record.via);
    line.add("outcome", outcomeName(record.outcome));
    if (!record.reason.empty())
        line.add("reason", record.reason);
    // Unlike the optional keys around it, destination appears in every session line, with "-"
    // standing for a session that has no host.
    if (record.destinationHost.empty())
        line.add("destination", "-");
    else
        line.add("destination", platform::hostPortText(record.destinationHost, record.destinationPort));
    if (!record.rule.empty())
        line.add("rule", record.rule);
    if (record.udp)
        line.add("transport", "udp");
    if (record.datagramsDropped > 0)
        line.add("dropped", record.datagramsDropped);
    if (!record.user.empty())
        line.add("user", record.user);
    // The duration is raised to at least 0 before the cast, as a negative count turned unsigned
    // would show as a huge number.
    line.add("to_client", record.bytesToClient)
        .add("from_client", record.bytesFromClient)
        .add("duration_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(record.duration.count(), 0)));
    return line.take();
}

std::string formatLine(WallClock::time_point time, const ListenerRecord& record) {
    LineBuilder line(time, listenerEventName(record.event.state));
    line.add("port", record.port);
    if (!record.event.reason.empty())
        line.add("reason", record.event.reason);
    if (record.event.error != 0)
        line.add("error", errnoName(record.event.error));
    return line.take();
}

std::string formatLine(WallClock::time_point time, const ExceptionRecord& record) {
    LineBuilder line(time, "engine_exception");
    line.add("thread", record.where);
    if (record.port != 0)
        line.add("port", record.port);
    // record.what outlives the call, so a view of it is enough and no string is copied.
    line.add("what", record.what.empty() ? std::string_view("unknown") : std::string_view(record.what));
    return line.take();
}

// Refusals at accept keep the event and words they always had; other outcomes name themselves.
std::string formatLine(WallClock::time_point time, const SessionSummaryRecord& record) {
    const bool atAccept = record.outcome == SessionOutcome::RefusedAtAccept;
    const std::string_view outcome = outcomeName(record.outcome);
    LineBuilder line(time, atAccept ? "refused_more" : "session_more");
    line.add("client", record.client)
        .add("outcome", outcome)
        .add("count", record.more)
        .add("msg", "... and " + std::to_string(record.more) + " more " +
                        (atAccept ? std::string("refused") : std::string(outcome)) + " from " +
                        record.client);
    return line.take();
}

// This record is never queued. The log's thread makes it after formatting a batch, so the time is
// that of the report, not of the loss.
std::string formatLine(WallClock::time_point time, const DroppedRecord& record) {
    LineBuilder line(time, "log_dropped");
    line.add("count", record.count)
        .add("msg", std::to_string(record.count) + " log lines dropped: the reader fell behind");
    return line.take();
}

std::string formatLine(WallClock::time_point time, const ListRecord& record) {
    if (!record.applied) {
        LineBuilder line(time, "list_refused");
        line.add("reason", record.reason);
        return line.take();
    }
    LineBuilder line(time, "list_applied");
    line.add("started", record.started).add("stopped", record.stopped).add("changed", record.changed);
    return line.take();
}

} // namespace sessionlog
