// The words port figures are shown in: the window's tooltips and tray, and the runner's figures line.
#include "core/serving/PortFiguresText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the wording made from a port's counters: the tooltip lines, the one-line totals and the
// runner's figures line. The tests start from the figures of busyPort(), raise single counters or
// sum ports with addPortFigures(), and compare the resulting text. bytesWord() is handed in as the
// byte formatter where one is taken, so those expected strings hold plain numbers and do not
// depend on how a program rounds sizes. The runner's line takes no formatter and prints the raw
// counts.
std::string bytesWord(std::uint64_t bytes) {
    return std::to_string(bytes) + " B";
}

// The refusal counters add up to 1 + 2 + 3 + 7 + 4 + 6 = 23, the total the tests expect.
// refusedByRule splits the same 6 rule refusals into 5 and 1 and is not counted again. The ended
// and PROXY header counters are left unset, so that a test can raise them one at a time.
PortFigures busyPort() {
    PortFigures f;
    f.clientsNow = 3;
    f.udpAssociationsNow = 1;
    f.sessionsServed = 40;
    f.refusedAtAccept = 1;
    f.refusedMethod = 2;
    f.refusedCredentials = 3;
    f.refusedCommand = 7;
    f.refusedConnect = 4;
    f.refusedRule = 6;
    f.refusedByRule = {{"default", 5}, {"deny 10.0.0.0/8", 1}};
    f.datagramsDropped = 2;
    f.unfinished = 5;
    f.bytesToClients = 123456;
    f.bytesFromClients = 789;
    return f;
}

TEST(PortFiguresText, RowLinesShowWhatTheUserEndedOnlyWhenThereIsSome) {
    PortFigures f = busyPort();
    EXPECT_EQ(portFiguresLines(f, bytesWord),
              (std::vector<std::string>{"Clients now: 3, sessions: 40, refused: 23",
                                        "Traffic: 123456 B to clients, 789 B from clients"}));
    // The same figures are raised step by step: a counter above zero brings in its own line, in
    // the order user, drain, idle timeout, and the traffic line stays last.
    f.endedByUser = 2;
    EXPECT_EQ(portFiguresLines(f, bytesWord),
              (std::vector<std::string>{"Clients now: 3, sessions: 40, refused: 23", "Ended by you: 2",
                                        "Traffic: 123456 B to clients, 789 B from clients"}));
    f.endedByDrain = 5;
    EXPECT_EQ(
        portFiguresLines(f, bytesWord),
        (std::vector<std::string>{"Clients now: 3, sessions: 40, refused: 23", "Ended by you: 2",
                                  "Ended by drain: 5", "Traffic: 123456 B to clients, 789 B from clients"}));
    f.endedIdle = 4;
    EXPECT_EQ(portFiguresLines(f, bytesWord),
              (std::vector<std::string>{"Clients now: 3, sessions: 40, refused: 23", "Ended by you: 2",
                                        "Ended by drain: 5", "Ended by idle timeout: 4",
                                        "Traffic: 123456 B to clients, 789 B from clients"}));
}

TEST(PortFiguresText, TotalsAddEveryPortAndTakeOneLine) {
    PortFigures totals;
    addPortFigures(totals, busyPort());
    addPortFigures(totals, busyPort());
    // Both ports are the same, so the sums double: 2 x 23 refusals. The rule counts below are
    // merged by rule text, 5 + 5 and 1 + 1, and the map keeps two entries.
    EXPECT_EQ(totals.refused(), 46u);
    EXPECT_EQ(totals.unfinished, 10u);
    EXPECT_EQ(totals.datagramsDropped, 4u);
    EXPECT_EQ(totals.refusedByRule,
              (std::map<std::string, std::uint64_t>{{"default", 10}, {"deny 10.0.0.0/8", 2}}));
    EXPECT_EQ(portTotalsLine(totals, bytesWord),
              "Clients now: 6, sessions: 80, 246912 B to clients, 1578 B from clients");
}

TEST(PortFiguresText, RunnerLineCountsUdpAssociationsOnlyOnAPortThatServesThem) {
    // Both cases use the same figures, with 1 UDP association and 2 dropped datagrams. Without UDP
    // these two are left out of the line, although they are not zero.
    const struct {
        bool servesUdp;
        std::string line;
    } cases[] = {
        {false,
         "Port 1080: clients now 3, sessions 40, refused 23 (at accept 1, method 2, password 3, command "
         "7, connect 4, rule 6), unfinished 5, bytes to clients 123456, from clients 789"},
        {true,
         "Port 1080: clients now 3 (UDP 1), sessions 40, refused 23 (at accept 1, method 2, password 3, "
         "command 7, connect 4, rule 6), datagrams dropped 2, unfinished 5, bytes to clients 123456, from "
         "clients 789"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runnerFiguresLine("1080", busyPort(), c.servesUdp), c.line);
}

TEST(PortFiguresText, APortBehindABalancerCountsItsRefusedHeadersAmongTheRefusals) {
    PortFigures figures = busyPort();
    // The total rises from 23 to 29, and the last argument makes the line name the PROXY header
    // count.
    figures.refusedProxyHeader = 6;
    EXPECT_EQ(
        runnerFiguresLine("1080", figures, false, true),
        "Port 1080: clients now 3, sessions 40, refused 29 (at accept 1, method 2, password 3, command "
        "7, connect 4, rule 6, PROXY header 6), unfinished 5, bytes to clients 123456, from clients 789");
    PortFigures totals;
    addPortFigures(totals, figures);
    // A sum that left out the header refusals would give 23 here.
    EXPECT_EQ(totals.refused(), 29u);
}

// Sessions ended by the proxy are named after the unfinished ones, each only when there are any, and add up
// in the totals.
TEST(PortFiguresText, RunnerLineNamesSessionsEndedByTheUserADrainOrTheIdleTimeout) {
    PortFigures figures = busyPort();
    figures.endedByDrain = 3;
    EXPECT_EQ(
        runnerFiguresLine("1080", figures, false),
        "Port 1080: clients now 3, sessions 40, refused 23 (at accept 1, method 2, password 3, command "
        "7, connect 4, rule 6), unfinished 5, ended by drain 3, bytes to clients 123456, from clients 789");
    figures.endedByUser = 1;
    EXPECT_NE(
        runnerFiguresLine("1080", figures, false).find("unfinished 5, ended by you 1, ended by drain 3, "),
        std::string::npos);
    figures.endedIdle = 2;
    EXPECT_NE(runnerFiguresLine("1080", figures, false)
                  .find("unfinished 5, ended by you 1, ended by drain 3, ended by idle timeout 2, bytes"),
              std::string::npos);
    PortFigures totals;
    addPortFigures(totals, figures);
    addPortFigures(totals, figures);
    // Two additions double the ended counters, while refusals stay at 2 x 23: an ended session is
    // not a refused one.
    EXPECT_EQ(totals.endedByDrain, 6u);
    EXPECT_EQ(totals.endedIdle, 4u);
    EXPECT_EQ(totals.refused(), 46u);
}

} // namespace
