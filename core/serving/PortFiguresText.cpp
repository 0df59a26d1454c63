/*
 * Puts a port's counters into words and sums several ports into totals. The outcome counters are
 * read through outcomeTable(), whose rows supply both the label and the member to read, so the
 * lines and the sums follow the table. The window's texts pass byte counts through the caller's
 * function, while the runner's line prints them as plain numbers.
 */
#include "core/serving/PortFiguresText.h"

#include <string>

namespace {

std::string number(std::uint64_t value) {
    return std::to_string(value);
}

} // namespace

std::vector<std::string> portFiguresLines(const PortFigures& figures, const ByteCountText& bytes) {
    std::vector<std::string> lines;
    lines.push_back("Clients now: " + number(figures.clientsNow) + ", sessions: " +
                    number(figures.sessionsServed) + ", refused: " + number(figures.refused()));
    // Rows at zero are skipped, so the result has two lines when the proxy ended no session, and
    // one more for each such row above zero.
    for (const OutcomeRow& row : outcomeTable()) {
        if (row.endedFromOutside && figures.*row.figure > 0)
            lines.push_back("Ended " + std::string(row.figureLabel) + ": " + number(figures.*row.figure));
    }
    lines.push_back("Traffic: " + bytes(figures.bytesToClients) + " to clients, " +
                    bytes(figures.bytesFromClients) + " from clients");
    return lines;
}

std::string portTotalsLine(const PortFigures& totals, const ByteCountText& bytes) {
    return "Clients now: " + number(totals.clientsNow) + ", sessions: " + number(totals.sessionsServed) +
           ", " + bytes(totals.bytesToClients) + " to clients, " + bytes(totals.bytesFromClients) +
           " from clients";
}

std::string runnerFiguresLine(const std::string& portText, const PortFigures& figures, bool servesUdp,
                              bool behindBalancer) {
    // The UDP, dropped and ended parts appear only when they apply, so whoever reads the line must
    // look for the words and not count the commas.
    std::string line = "Port " + portText + ": clients now " + number(figures.clientsNow);
    if (servesUdp)
        line += " (UDP " + number(figures.udpAssociationsNow) + ')';
    line += ", sessions " + number(figures.sessionsServed) + ", refused " + number(figures.refused()) + " (";
    // Refusals only a port behind a balancer makes come last, and only for such a port.
    const char* separator = "";
    // The first pass prints the refusals any port can make, the second those that need a balancer.
    // Both share the separator, which is empty only before the very first entry: counts 2 and 0
    // under labels a and b give "a 2, b 0".
    for (const bool balancerOnly : {false, true}) {
        for (const OutcomeRow& row : outcomeTable()) {
            if (!row.refusal || row.behindBalancerOnly != balancerOnly || (balancerOnly && !behindBalancer))
                continue;
            line += separator;
            line += row.figureLabel;
            line += ' ';
            line += number(figures.*row.figure);
            separator = ", ";
        }
    }
    line += ")";
    if (servesUdp)
        line += ", datagrams dropped " + number(figures.datagramsDropped);
    line += ", unfinished " + number(figures.unfinished);
    // Sessions ended by the proxy are counted in their group too; said only when there are any.
    for (const OutcomeRow& row : outcomeTable()) {
        if (row.endedFromOutside && figures.*row.figure > 0)
            line += ", ended " + std::string(row.figureLabel) + ' ' + number(figures.*row.figure);
    }
    line += ", bytes to clients " + number(figures.bytesToClients) + ", from clients " +
            number(figures.bytesFromClients);
    return line;
}

void addPortFigures(PortFigures& totals, const PortFigures& port) {
    totals.clientsNow += port.clientsNow;
    totals.udpAssociationsNow += port.udpAssociationsNow;
    // Summing through the member pointers means a new outcome row needs no change here, while a
    // counter outside the table needs a line of its own.
    for (const OutcomeRow& row : outcomeTable())
        totals.*row.figure += port.*row.figure;
    totals.datagramsDropped += port.datagramsDropped;
    // A rule the totals do not have yet starts at zero, so they end up with the rules of all the
    // ports added.
    for (const auto& [rule, count] : port.refusedByRule)
        totals.refusedByRule[rule] += count;
    totals.bytesToClients += port.bytesToClients;
    totals.bytesFromClients += port.bytesFromClients;
}
