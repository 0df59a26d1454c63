// A real browser as the SOCKS5 client: headless Chromium loading a page from a server on [::1]. Chromium
// sends every destination as a name, IPv6 literals included, so the page arrives only through a port that
// serves IPv6 destinations.

#include "ListenerSupport.h"
#include "LoopbackSupport.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace loopback;

namespace {

const std::string kPage = "<html><body><p id=\"proof\">served from ::1 through Orvanel5</p></body></html>";

bool chromiumInstalled() {
    return std::system("command -v chromium >/dev/null 2>&1") == 0;
}

// The page as Chromium's DOM holds it after loading `url` through the SOCKS5 port; bounded in time.
std::string loadThroughProxy(std::uint16_t proxyPort, const std::string& url) {
    std::string profile = (std::filesystem::temp_directory_path() / "orvanel-chromium-XXXXXX").string();
    if (::mkdtemp(profile.data()) == nullptr)
        return {};
    // Chromium goes straight to loopback addresses unless told otherwise: <-loopback> sends them through
    // the proxy as well.
    const std::string command =
        "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        "--user-data-dir=" +
        profile + " --proxy-server=socks5://127.0.0.1:" + std::to_string(proxyPort) +
        " '--proxy-bypass-list=<-loopback>' --dump-dom '" + url + "' 2>/dev/null";
    const std::string dom = runCommand(command).output;
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
    return dom;
}

TEST(Chromium, LoadsAPageFromAnIPv6ServerOnlyThroughAPortThatServesIPv6) {
    if (!chromiumInstalled())
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    if (!hasIPv6Loopback())
        GTEST_SKIP() << "this machine has no ::1 on its loopback interface";
    // Whatever the browser looks up in the background must reach no name server.
    if (std::getenv("ORVANEL_PRIVATE_HOSTS") == nullptr)
        GTEST_SKIP() << "no private mount namespace for the name files (unshare -m failed)";
    TcpServer http6(httpSession(kPage, "text/html"), ipv6LoopbackEndpoint(0));
    const std::string url = "http://[::1]:" + std::to_string(http6.port()) + "/";
    NotificationLog log;
    const std::uint16_t port = reservedPort();
    auto listener = launchListener(
        port, log, {}, [](TSocks5& l) { changePolicy(l, [](PortPolicy& policy) { policy.ipv6 = true; }); });
    const std::uint16_t plainPort = reservedPort();
    auto plain = launchListener(plainPort, log);
    ASSERT_TRUE(log.waitForNotifications(2));
    ASSERT_EQ(log.failedPorts(), std::vector<std::uint16_t>{});

    const std::string dom = loadThroughProxy(port, url);
    EXPECT_NE(dom.find("served from ::1 through Orvanel5"), std::string::npos) << dom;
    EXPECT_GE(listener->gate()->activity().figures().sessionsServed, 1u);

    EXPECT_EQ(loadThroughProxy(plainPort, url).find("served from ::1 through Orvanel5"), std::string::npos);
    EXPECT_GE(plain->gate()->activity().figures().refusedConnect, 1u);
    listener->stopListen();
    plain->stopListen();
}

} // namespace
