// Several runners behind a real HAProxy that sends PROXY protocol version 2 headers, all on loopback: the
// runners see the clients HAProxy forwards, keep serving when one of them stops, and serve their figures
// for Prometheus. Skipped when HAProxy is not installed (Debian package haproxy).

#include "LoopbackHttpServer.h"
#include "PortReservation.h"
#include "ProcessSupport.h"
#include "tests/core/LogfmtReader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

using apptest::ChildProcess;
using apptest::runProcess;
using apptest::RunResult;

namespace {

const std::string kBody = "served behind HAProxy\n";
bool installed(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

RunResult curlThrough(int proxyPort, const std::string& url, const std::string& from) {
    return runProcess({"curl", "-sS", "--max-time", "20", "--interface", from, "--socks5-hostname",
                       "127.0.0.1:" + std::to_string(proxyPort), url});
}

// One orvanel5d serve on a database of its own, with one port behind a balancer on this machine that
// admits only 127.0.0.2.
class Runner {
public:
    explicit Runner(const std::filesystem::path& dir) : db_((dir / "cvor.db").string()) {
        std::filesystem::create_directories(dir);
    }

    // Stores a port and serves it; false when it does not listen.
    bool start() {
        port_ = loopback::reservedPort();
        const std::string port = std::to_string(port_);
        if (run({"add", port}).status != 0 || run({"set", port, "proxy-protocol=v2"}).status != 0 ||
            run({"allow", port, "127.0.0.2"}).status != 0 ||
            // Its clients are other machines; the page on loopback stands for the network.
            run({"dest", port, "allow", "127.0.0.1"}).status != 0)
            return false;
        serve_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            ORVANEL5D_PATH, "--db", db_, "serve", "--log", "--metrics", "127.0.0.1:0"});
        return serve_->awaitLines("Metrics: ", 1);
    }
    void stop() {
        serve_->signal(SIGTERM);
        EXPECT_EQ(serve_->finish(), 0) << serve_->err();
    }

    int port() const { return port_; }
    const std::string& out() const { return serve_->out(); }
    // Reads what the runner printed so far, up to a line starting with `prefix` (`count` of them).
    bool awaitLines(const std::string& prefix, std::size_t count) {
        return serve_->awaitLines(prefix, count);
    }
    std::string metricsUrl() const {
        std::smatch match;
        const std::string& text = serve_->out();
        return std::regex_search(text, match, std::regex("Metrics: (http://\\S+)")) ? match[1].str() : "";
    }

private:
    RunResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {ORVANEL5D_PATH, "--db", db_};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }

    std::string db_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> serve_;
};

class BehindHaproxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!installed("haproxy"))
            GTEST_SKIP() << "HAProxy (Debian package haproxy) is not installed";
        std::string pattern = (std::filesystem::temp_directory_path() / "orvanel-haproxy-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        runners_.emplace_back(dir_ / "runner1");
        runners_.emplace_back(dir_ / "runner2");
        for (Runner& runner : runners_)
            ASSERT_TRUE(runner.start());
        ASSERT_TRUE(startHaproxy());
        // Both runners in service: HAProxy's checks passed, a session goes through.
        ASSERT_TRUE(servesWithin(std::chrono::seconds(30)));
    }
    void TearDown() override {
        haproxy_.reset();
        runners_.clear();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    std::string config(int port) const {
        std::ostringstream text;
        text << "global\n  maxconn 200\n"
             << "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 30s\n  timeout server 30s\n"
             << "  retries 2\n  option redispatch\n"
             << "frontend socks\n  bind 127.0.0.1:" << port << "\n  default_backend runners\n"
             << "backend runners\n  balance leastconn\n  option tcp-check\n"
             << "  tcp-check send-binary 050100\n  tcp-check expect binary 0500\n"
             << "  default-server send-proxy-v2 check check-send-proxy inter 300ms fall 1 rise 1\n";
        for (std::size_t i = 0; i < runners_.size(); ++i)
            text << "  server runner" << i + 1 << " 127.0.0.1:" << runners_[i].port() << '\n';
        return text.str();
    }

    // HAProxy on a reserved port (it binds with SO_REUSEADDR, as the reservation allows); one that cannot
    // listen ends at once.
    bool startHaproxy() {
        haproxyPort_ = loopback::reservedPort();
        const std::string file = (dir_ / "haproxy.cfg").string();
        std::ofstream(file) << config(haproxyPort_);
        haproxy_ = std::make_unique<ChildProcess>(std::vector<std::string>{"haproxy", "-db", "-f", file});
        return !haproxy_->endsWithin(1000);
    }

    bool servesWithin(std::chrono::seconds patience) {
        const auto until = apptest::Clock::now() + patience;
        while (apptest::Clock::now() < until) {
            if (curlThrough(haproxyPort_, http_.url(), "127.0.0.2").out == kBody)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    std::filesystem::path dir_;
    std::vector<Runner> runners_;
    std::unique_ptr<ChildProcess> haproxy_;
    int haproxyPort_ = 0;
    apptest::LoopbackHttpServer http_{kBody};
};

// The session lines of a runner's log.
std::vector<std::map<std::string, std::string>> sessions(const std::string& out) {
    std::vector<std::map<std::string, std::string>> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto fields = readLogfmt(line);
        if (fields && fields->count("event") && fields->at("event") == "session")
            found.push_back(*fields);
    }
    return found;
}

TEST_F(BehindHaproxy, RunnersSeeTheForwardedClientAndApplyTheirRulesToIt) {
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(curlThrough(haproxyPort_, http_.url(), "127.0.0.2").out, kBody);
    const RunResult refused = curlThrough(haproxyPort_, http_.url(), "127.0.0.3");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out, kBody);

    for (Runner& runner : runners_)
        runner.stop();
    int served = 0;
    int refusedFrom3 = 0;
    for (const Runner& runner : runners_) {
        for (const auto& session : sessions(runner.out())) {
            const std::string client = session.at("client");
            // HAProxy's checks (a LOCAL header and a greeting, every 300 ms) are counted, not logged.
            EXPECT_NE(session.at("outcome"), "unfinished") << client;
            EXPECT_NE(session.at("outcome"), "health_check") << client;
            if (session.at("outcome") == "served" && client.rfind("127.0.0.2:", 0) == 0) {
                ++served;
                EXPECT_EQ(session.at("via").rfind("127.0.0.1:", 0), 0u) << session.at("via");
            }
            if (session.at("outcome") == "refused_at_accept" && client.rfind("127.0.0.3:", 0) == 0)
                ++refusedFrom3;
        }
    }
    // Five sessions from 127.0.0.2 at least (one before this test's own), one refusal from 127.0.0.3; no
    // runner saw HAProxy's address as a client's but for its health checks.
    EXPECT_GE(served, 5);
    EXPECT_EQ(refusedFrom3, 1);
}

TEST_F(BehindHaproxy, SessionsGoOnThroughTheOtherRunnerWhenOneStops) {
    runners_.front().stop();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(curlThrough(haproxyPort_, http_.url(), "127.0.0.2").out, kBody) << i;
}

// Straight to a runner, past HAProxy: no header, so the connection closes with nothing sent back.
TEST_F(BehindHaproxy, AConnectionWithoutAHeaderIsClosedWithoutAByte) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(runners_.front().port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const unsigned char greeting[] = {0x05, 0x01, 0x00};
    ASSERT_EQ(::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL), 3);
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 20000), 1);
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);

    ASSERT_TRUE(runners_.front().awaitLines("time=", 1));
    runners_.front().stop();
    bool logged = false;
    for (const auto& session : sessions(runners_.front().out()))
        logged = logged || (session.at("outcome") == "refused_proxy_header" &&
                            session.at("reason") == "no PROXY header");
    EXPECT_TRUE(logged) << runners_.front().out();
}

TEST_F(BehindHaproxy, EachRunnerServesItsFiguresForPrometheus) {
    Runner& runner = runners_.front();
    const std::string url = runner.metricsUrl();
    ASSERT_FALSE(url.empty()) << runner.out();
    const RunResult scrape = runProcess({"curl", "-sS", "--max-time", "20", url});
    ASSERT_EQ(scrape.status, 0) << scrape.err;
    const std::string port = std::to_string(runner.port());
    EXPECT_NE(scrape.out.find("orvanel5_port_listening{port=\"" + port + "\"} 1\n"), std::string::npos)
        << scrape.out;
    EXPECT_NE(scrape.out.find("orvanel5_refusals_total{port=\"" + port + "\",reason=\"proxy_header\"} "),
              std::string::npos);
    EXPECT_NE(scrape.out.find("\nprocess_open_fds "), std::string::npos);
    // HAProxy's checks passed before the test began, so some were counted.
    const std::string checks = "orvanel5_sessions_total{port=\"" + port + "\",outcome=\"health_check\"} ";
    const std::size_t at = scrape.out.find(checks);
    ASSERT_NE(at, std::string::npos) << scrape.out;
    EXPECT_NE(scrape.out.compare(at + checks.size(), 2, "0\n"), 0) << scrape.out;
    if (!installed("promtool"))
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    const std::string file = (dir_ / "scrape.txt").string();
    std::ofstream(file) << scrape.out;
    EXPECT_EQ(std::system(("promtool check metrics < " + file).c_str()), 0);
}

} // namespace
