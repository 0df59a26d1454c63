/*
 * Exercises the metrics path from figures to HTTP answer. Hand-filled port and process figures go
 * through the text formatter, and the output is matched line by line and, where the tool is
 * installed, checked by promtool. The listen address parser is run over accepted and refused
 * spellings. The server tests start a real server on loopback with a render callback in place of
 * the formatter, then talk to it over plain sockets: ordinary requests, clients that never read,
 * clients that never finish asking, and a port already taken. The callbacks refer to locals of the
 * test, so those locals are declared before the server and outlive it.
 */
#include "core/serving/MetricsServer.h"
#include "core/serving/MetricsText.h"

#include "LoopbackSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The figures are tied together where the formatter adds them up: 2 refused at accept, 5 for
// credentials and 3 by rule give the 10 sessions expected under outcome "refused". Changing one of
// them means changing the expected lines too.
PortMetrics examplePort() {
    PortMetrics port;
    port.port = "1080";
    port.listening = true;
    port.figures.clientsNow = 3;
    port.figures.sessionsServed = 40;
    port.figures.refusedAtAccept = 2;
    port.figures.refusedCredentials = 5;
    port.figures.refusedRule = 3;
    // The counts per rule add up to refusedRule: 2 + 1 = 3. The second key holds a dot and a
    // colon, which must come through unchanged in the label value.
    port.figures.refusedByRule = {{"default", 2}, {"deny .example.org:443", 1}};
    port.figures.datagramsDropped = 4;
    port.figures.unfinished = 1;
    port.figures.healthChecks = 9;
    port.figures.endedByUser = 6;
    port.figures.endedByDrain = 8;
    port.figures.endedIdle = 11;
    // Larger than 32 bits can hold (4294967295), so a counter narrowed anywhere on the way to the
    // text would show a different number.
    port.figures.bytesToClients = 123456789012;
    port.figures.bytesFromClients = 512;
    SessionDurations durations;
    // Spread over the buckets the test looks at: 5 ms falls under 0.01 s, both 50 ms under 0.1 s,
    // 2 s under 5 s, and two hours lies beyond 3600 s, so it is counted in +Inf alone.
    for (const std::chrono::milliseconds duration : {5ms, 50ms, 50ms, 2000ms, 7200000ms})
        durations.add(duration);
    port.durations = durations.counts();
    return port;
}

// The newline pins the end of the value: a search for a line ending in "} 3" is not satisfied by
// "} 30". The start is not pinned, so the text may match at the tail of a longer line.
bool contains(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

// Bucket counts include those of the smaller buckets, so the five example durations read 1 at
// 0.01, 3 at 0.1, 4 at 5, still 4 at 3600, and 5 at +Inf, which equals the histogram's count.
TEST(MetricsText, NamesEachPortsFiguresAndCountsDurationsCumulatively) {
    // Left at its defaults apart from the name: a port that is not listening still gets its lines,
    // with zeros, rather than vanishing from the output.
    PortMetrics stopped;
    stopped.port = "1081";
    platform::ProcessFigures process;
    // Just these two process figures are set. The others stay empty, which the check for
    // process_open_fds further down relies on.
    process.threads = 7;
    process.residentBytes = 4096;
    const std::string text = formatMetrics({examplePort(), stopped}, process);
    for (const char* line : {
             "orvanel5_port_listening{port=\"1080\"} 1",
             "orvanel5_port_listening{port=\"1081\"} 0",
             "orvanel5_clients{port=\"1080\"} 3",
             "orvanel5_sessions_total{port=\"1080\",outcome=\"served\"} 40",
             "orvanel5_sessions_total{port=\"1080\",outcome=\"refused\"} 10",
             "orvanel5_sessions_total{port=\"1080\",outcome=\"unfinished\"} 1",
             "orvanel5_sessions_total{port=\"1080\",outcome=\"health_check\"} 9",
             "orvanel5_refusals_total{port=\"1080\",reason=\"password\"} 5",
             "orvanel5_refusals_total{port=\"1080\",reason=\"rule\"} 3",
             "orvanel5_destination_refusals_total{port=\"1080\",rule=\"default\"} 2",
             "orvanel5_destination_refusals_total{port=\"1080\",rule=\"deny .example.org:443\"} 1",
             "orvanel5_udp_datagrams_dropped_total{port=\"1080\"} 4",
             "orvanel5_sessions_ended_total{port=\"1080\",reason=\"user\"} 6",
             "orvanel5_sessions_ended_total{port=\"1080\",reason=\"drain\"} 8",
             "orvanel5_sessions_ended_total{port=\"1081\",reason=\"drain\"} 0",
             "orvanel5_sessions_ended_total{port=\"1080\",reason=\"idle\"} 11",
             "orvanel5_sessions_ended_by_user_total{port=\"1080\"} 6",
             "orvanel5_draining 0",
             "orvanel5_bytes_total{port=\"1080\",direction=\"to_clients\"} 123456789012",
             "orvanel5_session_duration_seconds_bucket{port=\"1080\",le=\"0.01\"} 1",
             "orvanel5_session_duration_seconds_bucket{port=\"1080\",le=\"0.1\"} 3",
             "orvanel5_session_duration_seconds_bucket{port=\"1080\",le=\"5\"} 4",
             "orvanel5_session_duration_seconds_bucket{port=\"1080\",le=\"3600\"} 4",
             "orvanel5_session_duration_seconds_bucket{port=\"1080\",le=\"+Inf\"} 5",
             "orvanel5_session_duration_seconds_count{port=\"1080\"} 5",
             "orvanel5_session_duration_seconds_count{port=\"1081\"} 0",
             "orvanel5_threads 7",
             "process_resident_memory_bytes 4096",
             "# TYPE orvanel5_session_duration_seconds histogram",
         })
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    // The five durations add up to 7202105 ms, written in seconds. Searched without a newline, so
    // further digits after 7202.105 would pass too.
    EXPECT_TRUE(contains(text, "orvanel5_session_duration_seconds_sum{port=\"1080\"} 7202.105")) << text;
    // A process figure that could not be read is left out rather than shown as zero.
    EXPECT_EQ(text.find("process_open_fds"), std::string::npos);
    // Ended sessions are counted in their groups too, not as a group of their own.
    EXPECT_EQ(text.find("outcome=\"ended"), std::string::npos);

    // The first call left the last argument out and got "orvanel5_draining 0"; passing true must
    // turn that one line to 1, not add a second line beside the old one.
    const std::string draining = formatMetrics({examplePort()}, process, true);
    EXPECT_TRUE(contains(draining, "orvanel5_draining 1")) << draining;
    EXPECT_FALSE(contains(draining, "orvanel5_draining 0")) << draining;
}

TEST(MetricsText, PromtoolAcceptsIt) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's file.
    const auto file =
        std::filesystem::temp_directory_path() / ("orvanel-metrics-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it. Real process figures are used here, so their lines are
    // checked as well.
    std::ofstream(file) << formatMetrics({examplePort()}, platform::readProcessFigures());
    // Only standard output is dropped; what promtool writes to standard error still shows in the
    // test log. The status is kept so that the file can be removed before the check.
    const int status = std::system(("promtool check metrics < " + file.string() + " >/dev/null").c_str());
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0);
}

TEST(ProcessFigures, AreReadForThisProcess) {
    const platform::ProcessFigures figures = platform::readProcessFigures();
    // The figures are optional values. ASSERT leaves the test when one is missing, so the
    // dereferences below do not touch an empty one.
    ASSERT_TRUE(figures.threads && figures.openDescriptors && figures.residentBytes &&
                figures.startTimeSeconds);
    EXPECT_GE(*figures.threads, 1u);
    const std::uint64_t before = *figures.openDescriptors;
    // A connected pair holds two sockets in this process, hence two more descriptors. The variable
    // must stay alive until the second reading, or the count would fall back.
    loopback::Connection pair = loopback::connectedPair();
    EXPECT_EQ(*platform::readProcessFigures().openDescriptors, before + 2);
    EXPECT_GT(*figures.residentBytes, 1024u * 1024u);
    // Both sides are in seconds since the epoch. The hour of tolerance allows for a test program
    // that has been running for a while before it gets here.
    EXPECT_NEAR(*figures.startTimeSeconds, static_cast<double>(std::time(nullptr)), 3600.0);
}

struct AddressCase {
    const char* text;
    const char* endpoint; // empty: refused
};

class MetricsAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(MetricsAddress, IsThisMachineUnlessAnAddressIsGiven) {
    std::string error;
    const auto endpoint = parseMetricsAddress(GetParam().text, error);
    if (std::string(GetParam().endpoint).empty()) {
        EXPECT_FALSE(endpoint);
        EXPECT_FALSE(error.empty());
    } else {
        ASSERT_TRUE(endpoint) << error;
        EXPECT_EQ(endpoint->text(), GetParam().endpoint);
    }
}

// Port 0 is accepted, while 65536 is one past the largest port. An IPv6 address needs brackets,
// because in "::1:9180" the port cannot be told from the address. Host names, a missing port and
// trailing letters are refused.
INSTANTIATE_TEST_SUITE_P(Texts, MetricsAddress,
                         testing::Values(AddressCase{"9180", "127.0.0.1:9180"},
                                         AddressCase{"0.0.0.0:9180", "0.0.0.0:9180"},
                                         AddressCase{"192.0.2.1:0", "192.0.2.1:0"},
                                         AddressCase{"[::1]:9180", "[::1]:9180"}, AddressCase{"::1:9180", ""},
                                         AddressCase{"localhost:9180", ""},
                                         AddressCase{"127.0.0.1:65536", ""}, AddressCase{"127.0.0.1:", ""},
                                         AddressCase{"", ""}, AddressCase{"127.0.0.1:91a", ""}));

// One request on a connection of its own; the whole answer, read to its end.
std::string ask(const MetricsServer& server, const std::string& request) {
    // Reading to the end returns only once the server closes its side, so these tests also depend
    // on the server closing after each answer, HTTP/1.1 requests included.
    platform::Socket client = loopback::connectTo(server.address().port());
    EXPECT_TRUE(client.sendAll(loopback::bytes(request)));
    const loopback::Bytes answer = loopback::receiveAll(client);
    return std::string(answer.begin(), answer.end());
}

TEST(MetricsServer, AnswersTheMetricsPathAndNothingElse) {
    std::string error;
    int renders = 0;
    // Port 0 lets the system pick a free port, which address() must then report; the check below
    // that it is not 0 guards the requests that connect to it.
    const auto server = MetricsServer::start(
        platform::Endpoint(platform::IpAddress::ipv4(0x7F000001), 0),
        [&renders] { return "orvanel5_clients{port=\"1\"} " + std::to_string(++renders) + "\n"; }, error);
    ASSERT_TRUE(server) << error;
    ASSERT_NE(server->address().port(), 0);

    const std::string metrics = ask(*server, "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n");
    // rfind with position 0 can match only at the very start, so this is a prefix test, and
    // comparing with 0 fails when the text stands anywhere else.
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << metrics;
    EXPECT_NE(metrics.find(std::string("Content-Type: ") + kMetricsContentType + "\r\n"), std::string::npos);
    EXPECT_NE(metrics.find("\r\n\r\norvanel5_clients{port=\"1\"} 1\n"), std::string::npos) << metrics;
    // Each scrape renders afresh; a query string does not change the path.
    EXPECT_NE(ask(*server, "GET /metrics?x=1 HTTP/1.0\r\n\r\n").find("} 2\n"), std::string::npos);

    // A HEAD answer must stop at the blank line that ends the headers: the last four bytes are
    // that line, with no body after them.
    const std::string head = ask(*server, "HEAD /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    EXPECT_EQ(ask(*server, "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
    EXPECT_EQ(ask(*server, "POST /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405 ", 0), 0u);
    // Something that never ends its request gets no answer, and the next scrape is served after it.
    EXPECT_EQ(ask(*server, std::string(9000, 'x')), "");
    EXPECT_EQ(ask(*server, "GET /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A client that asks for the metrics and then reads nothing: its receive buffer is small, so an answer of
// a few MiB fills it and the server's send buffer and then waits on it.
platform::Socket neverReads(const MetricsServer& server) {
    // The receive buffer is set before connecting because TCP settles its window scaling during
    // the handshake; shrinking it afterwards might not limit the window as intended.
    platform::Socket client = platform::Socket::createTcp();
    const int small = 4096;
    EXPECT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    EXPECT_TRUE(client.connect(server.address()));
    EXPECT_TRUE(client.sendAll(loopback::bytes("GET /metrics HTTP/1.1\r\n\r\n")));
    return client;
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// More than the server's send buffer (4 MiB at most by default) and the client's receive buffer hold.
constexpr std::size_t kBigAnswer = 8 * 1024 * 1024;

// The first answer is big, for the client that never reads; later ones are small.
class BigFirst {
public:
    MetricsServer::Render render() {
        // The counter is read and raised in one atomic step, so exactly one call sees 0 and gets
        // the big answer even if renders overlap. The lambda holds this, so the object must
        // outlive the server.
        return [this] { return renders_++ == 0 ? std::string(kBigAnswer, '#') : std::string("small\n"); };
    }
    bool rendered() const { return renders_ > 0; }

private:
    // Atomic because the test thread polls rendered() while the server calls the render function
    // on another thread.
    std::atomic<int> renders_{0};
};

bool answeredSmall(const MetricsServer& server) {
    return ask(server, "GET /metrics HTTP/1.1\r\n\r\n").find("\r\n\r\nsmall\n") != std::string::npos;
}

TEST(MetricsServer, AClientThatNeverReadsDelaysNeitherOtherScrapesNorTheStop) {
    std::string error;
    BigFirst answers;
    MetricsLimits limits;
    limits.sendDeadline = std::chrono::minutes(1); // far beyond what anything here may take
    auto server = MetricsServer::start(platform::Endpoint(platform::IpAddress::ipv4(0x7F000001), 0),
                                       answers.render(), error, limits);
    ASSERT_TRUE(server) << error;
    const platform::Socket stuck = neverReads(*server);
    // Without this wait one of the later scrapes could be rendered first and receive the big
    // answer, leaving the stuck client with the small one.
    ASSERT_TRUE(loopback::waitUntil([&] { return answers.rendered(); }));

    auto start = Clock::now();
    EXPECT_TRUE(answeredSmall(*server));
    EXPECT_TRUE(answeredSmall(*server));
    // Ten seconds is well under the one-minute send deadline, so passing shows the scrapes did not
    // wait for the stuck client to be dropped.
    EXPECT_LT(since(start), std::chrono::seconds(10));

    start = Clock::now();
    // Destroying the server must cut off the send still in progress, as the stuck client's socket
    // stays open throughout.
    server.reset();
    EXPECT_LT(since(start), std::chrono::seconds(5));
}

TEST(MetricsServer, AClientThatNeverReadsGivesWayAtItsSendDeadline) {
    std::string error;
    BigFirst answers;
    MetricsLimits limits;
    limits.sendDeadline = std::chrono::milliseconds(300);
    limits.mostClients = 1; // the client that never reads holds the only place
    const auto server = MetricsServer::start(platform::Endpoint(platform::IpAddress::ipv4(0x7F000001), 0),
                                             answers.render(), error, limits);
    ASSERT_TRUE(server) << error;
    const platform::Socket stuck = neverReads(*server);
    ASSERT_TRUE(loopback::waitUntil([&] { return answers.rendered(); }));
    // With the single place taken, this scrape can be answered only after the 300 ms deadline has
    // freed it.
    EXPECT_TRUE(answeredSmall(*server));
}

TEST(MetricsServer, ClientsSlowToAskDoNotKeepAScrapeWaiting) {
    std::string error;
    const auto server = MetricsServer::start(
        platform::Endpoint(platform::IpAddress::ipv4(0x7F000001), 0),
        [] { return std::string("orvanel5_threads 1\n"); }, error);
    ASSERT_TRUE(server) << error;
    // More of them than the server serves at once, each a few bytes into its request and then silent
    // until its deadline, as one that sends a byte a second is.
    std::vector<platform::Socket> slow;
    for (int i = 0; i < 20; ++i) {
        // Kept in the vector so that the connections stay open while the scrape is timed.
        slow.push_back(loopback::connectTo(server->address().port()));
        ASSERT_TRUE(slow.back().sendAll(loopback::bytes("GET /met")));
    }
    const auto start = Clock::now();
    EXPECT_NE(ask(*server, "GET /metrics HTTP/1.1\r\n\r\n").find("\r\n\r\norvanel5_threads 1\n"),
              std::string::npos);
    // Well within the 5 s a client has to ask, which the honest one waited for before.
    EXPECT_LT(since(start), std::chrono::seconds(4));
}

TEST(MetricsServer, SaysWhyItCannotListen) {
    // Filled in by listenOnLoopback with the port it took. The listening socket stays open for the
    // whole test, so the server's attempt on the same port must fail.
    std::uint16_t port = 0;
    const platform::Socket taken = loopback::listenOnLoopback(port);
    std::string error;
    const auto server = MetricsServer::start(
        platform::Endpoint(platform::IpAddress::ipv4(0x7F000001), port), [] { return std::string(); }, error);
    EXPECT_FALSE(server);
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

} // namespace
