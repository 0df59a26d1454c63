// Starting and stopping the server from the main window with real listeners on loopback ports, the tray, and
// the whole program closing while a client relays.

#include "digest/CredentialHash.h"
#include "store/UntSqliteUtils.h"
#include "ui/MessageBoxes.h"
#include "ui/UntListenObj.h"
#include "ui/UntMain.h"
#include "ui/UntMainInvoker.h"

#include <QAction>
#include <QFile>
#include <QProcess>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QToolButton>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bounded waits: long enough for a sanitizer build on a busy machine.
constexpr int ListenerWaitMs = 20000;
constexpr int ProgramWaitMs = 60000;

sockaddr_in loopback(quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setReceiveTimeout(int fd) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// A socket listening on all addresses at a port the system chose: a port another program holds.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    quint16 port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_;
    quint16 port_ = 0;
};

// A port nothing listens on right now.
quint16 freePort() {
    return HeldPort().port();
}

int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    setReceiveTimeout(fd);
    return fd;
}

// A client at another loopback address (127.0.0.0/8 is all local); -1 when it could not connect.
int connectFrom(const char* source, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    setReceiveTimeout(fd);
    return fd;
}

bool accepts(quint16 port) {
    const int fd = connectTo(port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string receiveExactly(int fd, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// A loopback server on its own thread: a tiny HTTP server answering every request with one page, or an echo.
class LoopbackServer {
public:
    enum class Kind { Http, Echo };
    static inline const std::string Page = "Hello through Orvanel5";

    explicit LoopbackServer(Kind kind) : kind_(kind), thread_([this] { run(); }) {}
    ~LoopbackServer() {
        ::shutdown(listening_.fd(), SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            for (const int fd : clients_)
                ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
    }

    quint16 port() const { return listening_.port(); }

private:
    void run() {
        for (;;) {
            const int client = ::accept(listening_.fd(), nullptr, nullptr);
            if (client < 0)
                return;
            setReceiveTimeout(client);
            {
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
            }
            kind_ == Kind::Http ? servePage(client) : echo(client);
            std::lock_guard lock(mutex_);
            std::erase(clients_, client);
            ::close(client);
        }
    }

    static void servePage(int client) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        sendAll(client, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(Page.size()) + "\r\nConnection: close\r\n\r\n" + Page);
    }

    static void echo(int client) {
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(client, std::string(buffer, static_cast<std::size_t>(n))))
                return;
        }
    }

    HeldPort listening_;
    Kind kind_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::thread thread_;
};

// A main window that believes a tray is there, as a desktop with a tray host gives it.
class WindowWithTray : public TFrmMain {
protected:
    bool trayAvailable() const override { return true; }
};

PortProfile openPort(quint16 port) {
    return {QString::number(port).toStdU16String(), u"", u""};
}

// A shown window over a database file of its own that holds the given ports.
template <typename Window = TFrmMain> struct Harness {
    explicit Harness(const std::vector<PortProfile>& profiles = {}, const ClientRules& rules = {}) {
        DatabasePath = dir.filePath(QStringLiteral("cvor.db")).toStdU16String();
        InitDatabase();
        for (const PortProfile& profile : profiles)
            StorePortProfile(profile);
        for (const auto& [port, networks] : rules)
            AddClientNetworks(port, networks);
        MessageBoxes::setResponder([](MessageBoxes::Kind, const QString& text, const QString&) {
            qWarning("unexpected message box: %s", qPrintable(text));
            return QMessageBox::Ok;
        });
        window.show();
    }
    ~Harness() { MessageBoxes::setResponder(nullptr); }

    QTemporaryDir dir;
    Window window;
};

// What differs from the state the controls should show; empty when they all agree.
QString stateMismatch(const TFrmMain& window, bool running) {
    QStringList wrong;
    if (window.btnstart->isHidden() != running)
        wrong << "Launch";
    if (window.btnstop->isHidden() == running)
        wrong << "Stop";
    if (window.StartServer1->isVisible() == running)
        wrong << "Start Server";
    if (window.StopServer1->isVisible() != running)
        wrong << "Stop Server";
    if (window.padd->isHidden() != running)
        wrong << "add panel";
    if (window.Deleteselecteditems1->isVisible() == running)
        wrong << "Delete selected item(s)";
    if (window.Cleanall1->isEnabled() == running)
        wrong << "Clean all";
    if (window.trayIconIndex() != (running ? 3 : 4))
        wrong << QStringLiteral("tray icon %1").arg(window.trayIconIndex());
    return wrong.join(", ");
}

} // namespace

class TestServerControl : public QObject {
    Q_OBJECT
private slots:
    void launchWithEmptyListChangesNothing();
    void portHeldElsewhereShowsRedCrossAndStaysStopped();
    void freeAndHeldPortThenStop();
    void secondLaunchWhileStartingKeepsTheFirstListener();
    void launchLetsInOnlyTheClientsEachRowAllows();
    void curlFetchesAPageThroughALaunchedPort_data();
    void curlFetchesAPageThroughALaunchedPort();
    void hideToTrayThenStartAndRestoreFromTheTrayMenu();
    void withoutATrayHidingMinimises();
    void invokerRunsOrDropsCalls_data();
    void invokerRunsOrDropsCalls();
    void closingTheProgramWhileAClientRelaysExitsCleanly();
};

void TestServerControl::launchWithEmptyListChangesNothing() {
    Harness h;
    h.window.btnstart->click();
    QCoreApplication::processEvents();
    QCOMPARE(stateMismatch(h.window, false), QString());
}

void TestServerControl::portHeldElsewhereShowsRedCrossAndStaysStopped() {
    HeldPort held;
    Harness h({openPort(held.port())});
    h.window.btnstart->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 1, ListenerWaitMs);
    QCOMPARE(stateMismatch(h.window, false), QString());
    QVERIFY(!h.window.rowEntry(0)->getSocks5());
}

void TestServerControl::freeAndHeldPortThenStop() {
    HeldPort held;
    const quint16 free = freePort();
    Harness h({openPort(free), openPort(held.port())});
    h.window.btnstart->click();
    QTRY_VERIFY_WITH_TIMEOUT(h.window.rowIcon(0) == 2 && h.window.rowIcon(1) == 1, ListenerWaitMs);
    QCOMPARE(stateMismatch(h.window, true), QString());
    QVERIFY(accepts(free));

    h.window.btnstop->click();
    QCOMPARE(h.window.rowIcon(0), 0);
    QCOMPARE(h.window.rowIcon(1), 0);
    QCOMPARE(stateMismatch(h.window, false), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!accepts(free), ListenerWaitMs);
}

void TestServerControl::secondLaunchWhileStartingKeepsTheFirstListener() {
    Harness h({openPort(freePort())});
    h.window.btnstart->click();
    const auto first = h.window.rowEntry(0)->getSocks5();
    QVERIFY(first);
    // The first listener cannot have reported yet: its notification needs this thread.
    h.window.btnstart->click();
    QCOMPARE(h.window.rowEntry(0)->getSocks5(), first);
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
    h.window.btnstop->click();
}

void TestServerControl::launchLetsInOnlyTheClientsEachRowAllows() {
    const PortProfile restricted = openPort(freePort());
    const PortProfile everyone = openPort(freePort());
    Harness h({restricted, everyone}, {{restricted.port, {u"127.0.0.2"}}});
    QCOMPARE(h.window.lstport->item(0, 0)->toolTip(), QStringLiteral("Allowed clients: 127.0.0.2"));
    QCOMPARE(h.window.lstport->item(1, 0)->toolTip(), QString());
    h.window.btnstart->click();
    QTRY_VERIFY_WITH_TIMEOUT(h.window.rowIcon(0) == 2 && h.window.rowIcon(1) == 2, ListenerWaitMs);

    const auto greet = [](const char* source, const PortProfile& profile) {
        const int fd = connectFrom(source, QString::fromStdU16String(profile.port).toUShort());
        sendAll(fd, std::string("\x05\x01\x00", 3));
        const std::string reply = receiveExactly(fd, 2);
        ::close(fd);
        return reply;
    };
    const std::string served("\x05\x00", 2);
    QCOMPARE(greet("127.0.0.2", restricted), served);
    QCOMPARE(greet("127.0.0.3", restricted), std::string()); // closed at accept, before a byte
    QCOMPARE(greet("127.0.0.3", everyone), served);
    h.window.btnstop->click();
}

void TestServerControl::curlFetchesAPageThroughALaunchedPort_data() {
    QTest::addColumn<bool>("protect");
    QTest::addColumn<QString>("proxyUser");
    QTest::addColumn<bool>("fetches");
    QTest::newRow("open port") << false << QString() << true;
    QTest::newRow("protected, right credentials") << true << "alice:s3cret" << true;
    QTest::newRow("protected, wrong password") << true << "alice:guess" << false;
    QTest::newRow("protected, no credentials") << true << QString() << false;
}

void TestServerControl::curlFetchesAPageThroughALaunchedPort() {
    QFETCH(bool, protect);
    QFETCH(QString, proxyUser);
    QFETCH(bool, fetches);

    LoopbackServer web(LoopbackServer::Kind::Http);
    PortProfile profile = openPort(freePort());
    if (protect) {
        profile.username = QString::fromStdString(MakeCredentialHash("alice")).toStdU16String();
        profile.password = QString::fromStdString(MakeCredentialHash("s3cret")).toStdU16String();
    }
    Harness h({profile});
    h.window.btnstart->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);

    QStringList arguments{"--silent", "--max-time", "15", "--socks5-hostname",
                          "127.0.0.1:" + QString::fromStdU16String(profile.port)};
    if (!proxyUser.isEmpty())
        arguments << "--proxy-user" << proxyUser;
    arguments << QStringLiteral("http://localhost:%1/").arg(web.port());
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    QVERIFY(curl.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, ProgramWaitMs);
    QCOMPARE(curl.exitCode() == 0, fetches);
    QCOMPARE(curl.readAllStandardOutput() == QByteArray::fromStdString(LoopbackServer::Page), fetches);
    h.window.btnstop->click();
}

void TestServerControl::hideToTrayThenStartAndRestoreFromTheTrayMenu() {
    Harness<WindowWithTray> h({openPort(freePort())});
    h.window.sphide->click();
    QVERIFY(h.window.isHidden());
    QCOMPARE(h.window.lastBalloonTitle(), QStringLiteral("Orvanel v1.0"));
    QCOMPARE(h.window.lastBalloonText(),
             QStringLiteral("Orvanel now running in background...\r\nRight click for more options."));
    QCOMPARE(h.window.lastBalloonIcon(), QSystemTrayIcon::Information);

    h.window.StartServer1->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
    QVERIFY(h.window.isHidden());
    QCOMPARE(stateMismatch(h.window, true), QString());

    h.window.Restore1->trigger();
    QVERIFY(h.window.isVisible());
    QCOMPARE(h.window.lstport->rowCount(), 1);

    h.window.StopServer1->trigger();
    QCOMPARE(stateMismatch(h.window, false), QString());
}

void TestServerControl::withoutATrayHidingMinimises() {
    if (QSystemTrayIcon::isSystemTrayAvailable())
        QSKIP("this desktop has a tray");
    Harness h;
    h.window.sphide->click();
    QVERIFY(!h.window.isHidden());
    QVERIFY(h.window.isMinimized());
    QVERIFY(h.window.lastBalloonText().isEmpty());
    h.window.TrayClick();
    QVERIFY(!h.window.isMinimized());
}

void TestServerControl::invokerRunsOrDropsCalls_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("runs");
    QTest::newRow("open: runs on the UI thread") << "none" << true;
    QTest::newRow("closed") << "close" << false;
    QTest::newRow("destroyed before the call was handled") << "destroy" << false;
}

void TestServerControl::invokerRunsOrDropsCalls() {
    QFETCH(QString, ending);
    QFETCH(bool, runs);

    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    QThread* const uiThread = QThread::currentThread();
    std::unique_ptr<std::jthread> caller;
    auto invoker = std::make_unique<UiThreadInvoker>();
    const platform::UiInvoker call = invoker->invoker();
    caller = std::make_unique<std::jthread>([&] {
        call([&] { ran = QThread::currentThread() == uiThread; });
        returned = true;
    });
    if (ending == "close")
        invoker->close();
    else if (ending == "destroy")
        invoker.reset();
    QTRY_VERIFY_WITH_TIMEOUT(returned, ListenerWaitMs);
    QCOMPARE(ran.load(), runs);
}

void TestServerControl::closingTheProgramWhileAClientRelaysExitsCleanly() {
    const QString built = QCoreApplication::applicationDirPath() + QStringLiteral("/orvanel5");
    QVERIFY2(QFile::exists(built), "orvanel5 is built beside the tests");
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("orvanel5"));
    QVERIFY(QFile::copy(built, program));

    // The program reads cvor.db beside itself: one free port to serve, one that fails to start.
    HeldPort held;
    const quint16 port = freePort();
    DatabasePath = dir.filePath(QStringLiteral("cvor.db")).toStdU16String();
    InitDatabase();
    StorePortProfile(openPort(port));
    StorePortProfile(openPort(held.port()));

    LoopbackServer echo(LoopbackServer::Kind::Echo);
    QProcess orvanel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ORVANEL5_TEST_LAUNCH"), QStringLiteral("1"));
    orvanel.setProcessEnvironment(environment);
    orvanel.start(program, {});
    QVERIFY(orvanel.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(accepts(port) || orvanel.state() == QProcess::NotRunning, ProgramWaitMs);
    QCOMPARE(orvanel.state(), QProcess::Running);

    // A client relaying through the program: open method, CONNECT to the echo server, one round trip.
    const int client = connectTo(port);
    QVERIFY(client >= 0);
    QVERIFY(sendAll(client, std::string("\x05\x01\x00", 3)));
    QCOMPARE(receiveExactly(client, 2), std::string("\x05\x00", 2));
    const sockaddr_in target = loopback(echo.port());
    std::string connect("\x05\x01\x00\x01", 4);
    connect.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
    connect.append(reinterpret_cast<const char*>(&target.sin_port), 2);
    QVERIFY(sendAll(client, connect));
    QCOMPARE(receiveExactly(client, 10).substr(0, 2), std::string("\x05\x00", 2));
    QVERIFY(sendAll(client, "ping"));
    QCOMPARE(receiveExactly(client, 4), std::string("ping"));

    // The way a desktop closes a window at logout; the program closes its main window in answer.
    orvanel.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(orvanel.state() == QProcess::NotRunning, ProgramWaitMs);
    ::close(client);
    const QString errors = QString::fromLocal8Bit(orvanel.readAllStandardError());
    QCOMPARE(orvanel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(orvanel.exitCode(), 0);
    QVERIFY2(!errors.contains(QStringLiteral("Sanitizer")) &&
                 !errors.contains(QStringLiteral("runtime error")),
             qPrintable(errors));
}

QTEST_MAIN(TestServerControl)
#include "test_server_control.moc"
