/*
 * Renders the proxy's figures as Prometheus text and gathers the ports' part of them.
 * servedPortMetrics() copies state, counters and durations out of the live ports, and
 * formatMetrics() turns such copies into text without touching a port again. Exposition collects
 * the output in one string: a family's header goes in first, then its samples, and take() ends it.
 * The outcome counters are driven by outcomeTable(), whose rows name the counter to read and the
 * label it goes under.
 */
#include "core/serving/MetricsText.h"

#include "core/serving/ServedPorts.h"
#include "store/TextUtf.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace {

// Gives the shortest text that reads back as the same double, whatever the locale. Such a text has
// at most 24 characters, so 32 are enough and the NaN branch is only a fallback.
std::string number(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("NaN");
}

// Escapes what would end or break a quoted label value. Backslash and double quote get a backslash
// in front, so a"b becomes a\"b.
std::string labelValue(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        // A line feed is replaced by a backslash and the letter n, and the raw character is
        // skipped, because a sample must stay on one line.
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        escaped += c;
    }
    return escaped;
}

// Appends in call order and checks nothing: the caller has to write a family's header before its
// samples and keep the samples of one family together, as the format asks.
class Exposition {
public:
    // The help text goes in unescaped, so it may hold double quotes but no backslash or line feed.
    void family(const char* name, const char* type, const char* help) {
        text_ += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    }
    // The labels are the finished inside of the braces, with their values already escaped; when
    // there are none, the braces are left out.
    void sample(const std::string& name, const std::string& labels, double value) {
        text_ += name;
        if (!labels.empty())
            text_ += '{' + labels + '}';
        text_ += ' ' + number(value) + '\n';
    }
    // Counters pass through double too, which is exact up to 2^53; larger counts are rounded.
    void sample(const std::string& name, const std::string& labels, std::uint64_t value) {
        sample(name, labels, static_cast<double>(value));
    }
    // One sample per port, from what `value` reads of it.
    void perPort(const char* name, const std::vector<PortMetrics>& ports, const std::string& extraLabel,
                 const std::function<double(const PortMetrics&)>& value) {
        // The extra label is appended straight after the port label, so one that is not empty must
        // begin with its own comma: port="1080" and ,outcome="x" make port="1080",outcome="x".
        for (const PortMetrics& port : ports)
            sample(name, portLabel(port) + extraLabel, value(port));
    }
    static std::string portLabel(const PortMetrics& port) { return "port=\"" + labelValue(port.port) + '"'; }
    // Moves the text out, so this has to be the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Writes the families that carry a port label. Their headers are written even when there are no
// ports, so a family is announced before it has a sample.
void portFamilies(Exposition& out, const std::vector<PortMetrics>& ports) {
    using F = const PortMetrics&;
    out.family("orvanel5_port_listening", "gauge", "Whether the port's listener is accepting clients.");
    out.perPort("orvanel5_port_listening", ports, "", [](F p) { return p.listening ? 1.0 : 0.0; });
    out.family("orvanel5_clients", "gauge", "Client connections open now, in handshake or relaying.");
    out.perPort("orvanel5_clients", ports, "", [](F p) { return double(p.figures.clientsNow); });
    out.family("orvanel5_udp_associations", "gauge", "Of the clients now, those holding a UDP association.");
    out.perPort("orvanel5_udp_associations", ports, "",
                [](F p) { return double(p.figures.udpAssociationsNow); });

    out.family("orvanel5_sessions_total", "counter", "Accepted client connections by how they were decided.");
    // One sample per group of outcomes, in the table's order; "refused" sums the refusals.
    std::vector<std::string_view> groups;
    // Collects the groups in order of first appearance and leaves out rows without one. Rows in
    // groups A, B, A give A, B; writing a group twice would repeat the same series.
    for (const OutcomeRow& row : outcomeTable()) {
        if (!row.sessionsGroup.empty() &&
            std::find(groups.begin(), groups.end(), row.sessionsGroup) == groups.end())
            groups.push_back(row.sessionsGroup);
    }
    for (const std::string_view group : groups)
        out.perPort("orvanel5_sessions_total", ports, ",outcome=\"" + std::string(group) + '"', [group](F p) {
            // Several rows may share a group, so the whole table is walked and the counters its
            // rows point to are added: rows counting 3 and 4 in one group report 7.
            std::uint64_t sum = 0;
            for (const OutcomeRow& row : outcomeTable())
                if (row.sessionsGroup == group)
                    sum += p.figures.*row.figure;
            return double(sum);
        });

    out.family("orvanel5_refusals_total", "counter",
               "Refused client connections by the step that refused them.");
    for (const OutcomeRow& row : outcomeTable()) {
        if (!row.refusal)
            continue;
        // This is a pointer to a member of PortFigures, so the lambda can read the same counter
        // from whichever port it is given.
        const auto count = row.figure;
        out.perPort("orvanel5_refusals_total", ports, ",reason=\"" + std::string(row.metricReason) + '"',
                    [count](F p) { return double(p.figures.*count); });
    }

    out.family("orvanel5_destination_refusals_total", "counter",
               "Requests and datagrams refused by destination rule (rule=\"default\": the default that keeps "
               "this machine's own services from other machines).");
    // perPort() does not fit here, because the rules can differ from port to port. A port with no
    // entry in refusedByRule adds no sample.
    for (const PortMetrics& port : ports) {
        for (const auto& [rule, count] : port.figures.refusedByRule)
            out.sample("orvanel5_destination_refusals_total",
                       Exposition::portLabel(port) + ",rule=\"" + labelValue(rule) + '"', count);
    }
    out.family("orvanel5_udp_datagrams_dropped_total", "counter",
               "Datagrams from clients dropped by a destination rule or the default.");
    out.perPort("orvanel5_udp_datagrams_dropped_total", ports, "",
                [](F p) { return double(p.figures.datagramsDropped); });

    out.family("orvanel5_sessions_ended_total", "counter",
               "Sessions ended by the proxy, also counted by how they were decided: reason=\"user\" from the "
               "connections window, reason=\"drain\" at the end of a drain, reason=\"idle\" by the port's "
               "idle timeout.");
    // The same sessions also count under their outcome in orvanel5_sessions_total, so adding the
    // two families together would count them twice.
    for (const OutcomeRow& row : outcomeTable()) {
        if (!row.endedFromOutside)
            continue;
        const auto count = row.figure;
        out.perPort("orvanel5_sessions_ended_total", ports,
                    ",reason=\"" + std::string(row.metricReason) + '"',
                    [count](F p) { return double(p.figures.*count); });
    }

    // The name earlier versions gave Disconnect's count, kept for the dashboards and alerts that read it.
    out.family("orvanel5_sessions_ended_by_user_total", "counter",
               "Sessions ended from the connections window (also in orvanel5_sessions_ended_total).");
    out.perPort("orvanel5_sessions_ended_by_user_total", ports, "",
                [](F p) { return double(p.figures.endedByUser); });

    out.family("orvanel5_bytes_total", "counter", "Payload bytes relayed, by direction.");
    out.perPort("orvanel5_bytes_total", ports, ",direction=\"to_clients\"",
                [](F p) { return double(p.figures.bytesToClients); });
    out.perPort("orvanel5_bytes_total", ports, ",direction=\"from_clients\"",
                [](F p) { return double(p.figures.bytesFromClients); });

    out.family("orvanel5_session_duration_seconds", "histogram",
               "Served sessions that ended, by how long they lasted from accept.");
    for (const PortMetrics& port : ports) {
        const std::string label = Exposition::portLabel(port);
        // The buckets are stored as separate counts, while the format wants each bound to include
        // the smaller ones: 2, 1, 0 come out as 2, 3, 3.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < port.durations.buckets.size(); ++i) {
            cumulative += port.durations.buckets[i];
            // An index past the last bound gets +Inf. There may be only one such bucket, or the
            // label would repeat.
            const std::string bound =
                i < SessionDurations::kBounds.size() ? number(SessionDurations::kBounds[i]) : "+Inf";
            out.sample("orvanel5_session_duration_seconds_bucket", label + ",le=\"" + bound + '"',
                       cumulative);
        }
        out.sample("orvanel5_session_duration_seconds_sum", label, port.durations.sumSeconds);
        out.sample("orvanel5_session_duration_seconds_count", label, port.durations.count);
    }
}

// A figure without a value leaves out its header too, so a reader sees the metric as absent and
// not as zero.
void processFamily(Exposition& out, const char* name, const char* help, const std::optional<double>& value) {
    if (!value)
        return;
    out.family(name, "gauge", help);
    out.sample(name, "", *value);
}

// An empty optional stays empty, which is what makes processFamily() skip the figure.
std::optional<double> asDouble(const std::optional<std::uint64_t>& value) {
    return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
}

} // namespace

std::string formatMetrics(const std::vector<PortMetrics>& ports, const platform::ProcessFigures& process,
                          bool draining) {
    Exposition out;
    out.family("orvanel5_draining", "gauge",
               "1 while a stopping runner lets its sessions finish, before it ends the rest; 0 otherwise.");
    // Written on each call, with or without ports, so 0 can be told from a missing metric.
    out.sample("orvanel5_draining", "", draining ? 1.0 : 0.0);
    portFamilies(out, ports);
    processFamily(out, "orvanel5_threads", "Threads of the process.", asDouble(process.threads));
    processFamily(out, "process_open_fds", "Number of open file descriptors.",
                  asDouble(process.openDescriptors));
    processFamily(out, "process_max_fds", "Maximum number of open file descriptors.",
                  asDouble(process.descriptorLimit));
    processFamily(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                  asDouble(process.residentBytes));
    processFamily(out, "process_start_time_seconds",
                  "Start time of the process since the Unix epoch in seconds.", process.startTimeSeconds);
    return out.take();
}

std::vector<PortMetrics> servedPortMetrics(const std::vector<std::shared_ptr<ServedPort>>& served) {
    std::vector<PortMetrics> ports;
    for (const std::shared_ptr<ServedPort>& port : served) {
        // Without a listener there is no gate, and the port is left out. A stopped or failed port
        // that still holds its listener stays in with listening false, so its counters do not
        // vanish from the output.
        const std::shared_ptr<AcceptGate> gate = port->gate();
        if (!gate)
            continue;
        PortMetrics& metrics = ports.emplace_back();
        metrics.port = textutf::toUtf8(port->text());
        metrics.listening = port->state() == ListenerState::Listening;
        // The gate outlives a change of listener, so the counters carry on across a restart.
        // State, figures and durations are read one after another and not as one snapshot, so they
        // may differ by what happens in between.
        metrics.figures = gate->activity().figures();
        metrics.durations = gate->activity().durations();
    }
    return ports;
}
