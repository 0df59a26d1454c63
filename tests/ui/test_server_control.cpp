// Starting and stopping the server from the main window, and from its controller alone, with real listeners
// on loopback ports, the tray, and the whole program closing while a client relays.

#include "digest/CredentialHash.h"
#include "engine/runtime/Engine.h"
#include "engine/runtime/UntSocks5Thread.h"
#include "store/UntSqliteUtils.h"
#include "tests/support/BreakListener.h"
#include "tests/support/PortReservation.h"
#include "ui/MessageBoxes.h"
#include "ui/PortSettingsDialog.h"
#include "ui/UntListenObj.h"
#include "ui/UntMain.h"
#include "ui/UntMainInvoker.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using loopback::reservedPort;

namespace {

// Bounded waits: long enough for a sanitizer build on a busy machine.
constexpr int ListenerWaitMs = 20000;
// Bounds the waits on separate processes, curl and the program itself. It exceeds the 15 seconds
// curl is given, so curl ends by its own limit before this wait runs out.
constexpr int ProgramWaitMs = 60000;

// Takes the port in host order. Both address fields come out in network order, which lets the
// relay test copy their raw bytes straight into a SOCKS5 request.
sockaddr_in loopbackAddress(quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// After 10 seconds without data recv returns -1, so a peer that stays silent makes a test fail
// with a short read instead of hanging it.
void setReceiveTimeout(int fd) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// A socket listening on all addresses at a port the system chose: a port another program holds.
class HeldPort {
public:
    // The zeroed address carries port 0, which asks the system for any free port; getsockname then
    // overwrites the address with the one chosen. If a step fails, port_ stays 0.
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    // Closing gives the port back at once. failedRowSaysWhy depends on this when it destroys its
    // HeldPort and launches again on the same port.
    ~HeldPort() { ::close(fd_); }
    // A copy would own the same descriptor and close it a second time, perhaps after the number
    // has gone to another socket.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    quint16 port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_;
    quint16 port_ = 0;
};

// The caller owns the returned descriptor and must close it; -1 means the connection failed and
// nothing is left open.
int connectTo(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    setReceiveTimeout(fd);
    return fd;
}

// A client at another loopback address (127.0.0.0/8 is all local), connecting to `destination`; -1 when it
// could not connect.
int connectFrom(const char* source, quint16 port, const char* destination = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in address = loopbackAddress(port);
    ::inet_pton(AF_INET, destination, &address.sin_addr);
    // Binding first fixes the source address that the server sees, which is what the client rules
    // are tested against. The local port stays 0, so the system picks one.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    setReceiveTimeout(fd);
    return fd;
}

// The system completes a connection as soon as a socket listens, before the server calls accept.
// True therefore shows only that the port is open; tests that need the server's decision send a
// greeting instead.
bool accepts(quint16 port) {
    const int fd = connectTo(port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// Makes a single send and counts a partial one as failure, which suits the short messages here.
// MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole test
// program.
bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Gathers pieces until `count` bytes are there: for 10 bytes arriving as 2 and 8 it loops twice.
// On end of stream, error or timeout it returns the shorter string it has, so comparing the result
// also checks the length.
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

// A client's SOCKS5 greeting offering "no authentication" and the port's two-byte answer; "refused" when
// nothing listens at `destination`.
std::string greetFrom(const char* source, const PortProfile& profile, const char* destination = "127.0.0.1") {
    const int fd = connectFrom(source, QString::fromStdU16String(profile.port).toUShort(), destination);
    if (fd < 0)
        return "refused";
    // The length is given because the message ends in a zero byte; built from the bare literal,
    // the string would stop after two bytes.
    sendAll(fd, std::string("\x05\x01\x00", 3));
    // An empty reply means that the connection was made but ended without an answer. That differs
    // from "refused", where the connection itself failed.
    const std::string reply = receiveExactly(fd, 2);
    ::close(fd);
    return reply;
}

// A loopback server on its own thread: a tiny HTTP server answering every request with one page, or an echo.
class LoopbackServer {
public:
    enum class Kind { Http, Echo };
    static inline const std::string Page = "Hello through Orvanel5";

    explicit LoopbackServer(Kind kind) : kind_(kind), thread_([this] { run(); }) {}
    // Ends the thread by waking whatever call it is blocked in: shutting down the listening socket
    // makes accept fail, and shutting down a client ends its recv. The join has to finish before
    // the members that run() uses are destroyed.
    ~LoopbackServer() {
        ::shutdown(listening_.fd(), SHUT_RDWR);
        {
            // The lock covers only this loop and is released before the join. run() takes the same
            // mutex after each client, so joining while holding it would deadlock.
            std::lock_guard lock(mutex_);
            for (const int fd : clients_)
                ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
    }

    quint16 port() const { return listening_.port(); }

private:
    // Serves one client at a time on the single thread; a further client waits in the listening
    // queue until the current one is done.
    void run() {
        for (;;) {
            // A failing accept is the loop's only way out, and the destructor brings it about by
            // shutting the socket down.
            const int client = ::accept(listening_.fd(), nullptr, nullptr);
            if (client < 0)
                return;
            setReceiveTimeout(client);
            {
                // Registered before it is served, so that the destructor can find this client and
                // interrupt a blocked read.
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
            }
            kind_ == Kind::Http ? servePage(client) : echo(client);
            // Removal and close happen under one lock. Otherwise the destructor could shut down a
            // descriptor number that was already closed and reused for something else.
            std::lock_guard lock(mutex_);
            std::erase(clients_, client);
            ::close(client);
        }
    }

    // Reads up to the blank line that ends the request headers and ignores what was asked for. A
    // client that leaves or falls silent before then gets no page.
    static void servePage(int client) {
        std::string request;
        char buffer[1024];
        // Searches everything received so far, so an end mark split between two reads is still
        // found.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        sendAll(client, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(Page.size()) + "\r\nConnection: close\r\n\r\n" + Page);
    }

    // Returns each piece as it arrives, without waiting for a whole message, until the client
    // closes, a read times out or a send fails.
    static void echo(int client) {
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(client, std::string(buffer, static_cast<std::size_t>(n))))
                return;
        }
    }

    // The order of these members matters: they are constructed from top to bottom, and thread_
    // comes last because run() uses the socket, the kind, the mutex and the list as soon as the
    // thread starts.
    HeldPort listening_;
    Kind kind_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::thread thread_;
};

// A main window that believes a tray is there, as a desktop with a tray host gives it.
class WindowWithTray : public TFrmMain {
protected:
    // Lets the hide-to-tray path be tested on a desktop or platform plugin that has no tray.
    bool trayAvailable() const override { return true; }
};

// Username and password stay empty, so clients of this port need no credentials.
PortProfile openPort(quint16 port) {
    return {QString::number(port).toStdU16String(), u"", u""};
}

// A shown window over a database file of its own that holds the given ports.
template <typename Window = TFrmMain> struct Harness {
    // The window member already exists when this body runs, so the rows must be in the database
    // before show(), the last step. Tests read the list right after construction.
    explicit Harness(const std::vector<PortProfile>& profiles = {}, const ClientRules& rules = {}) {
        // DatabasePath is shared by the whole process. Pointing it into this harness's folder
        // keeps one test's rows out of the next, and LoadPortProfiles in a test body reads this
        // same file.
        DatabasePath = dir.filePath(QStringLiteral("cvor.db")).toStdU16String();
        InitDatabase();
        for (const PortProfile& profile : profiles)
            StorePortProfile(profile);
        for (const auto& [port, networks] : rules)
            AddClientNetworks(port, networks);
        // No box may wait for a person, so an unexpected one is logged and answered with Ok. This
        // replaces any earlier responder: a test with its own answers must install them after
        // creating the harness.
        MessageBoxes::setResponder([](MessageBoxes::Kind, const QString& text, const QString&) {
            qWarning("unexpected message box: %s", qPrintable(text));
            return QMessageBox::Ok;
        });
        window.show();
    }
    // The responder is shared too and may hold references to a test's locals, as the one for the
    // tray menu does, so it must not outlive the test.
    ~Harness() { MessageBoxes::setResponder(nullptr); }

    // Declared before the window so that it is destroyed after it: the database folder still
    // exists while the window shuts down.
    QTemporaryDir dir;
    Window window;
};

// Answers every confirmation box with Yes after running `meanwhile`, the way the tray menu can act while a
// box is open; other boxes are unexpected.
void answerYesAfter(std::function<void()> meanwhile) {
    // Captures `meanwhile` by value, because the responder is called long after this function has
    // returned.
    MessageBoxes::setResponder([meanwhile](MessageBoxes::Kind kind, const QString& text, const QString&) {
        if (kind != MessageBoxes::Kind::Question) {
            qWarning("unexpected message box: %s", qPrintable(text));
            return QMessageBox::Ok;
        }
        // Empty when the caller passed nullptr, and calling an empty std::function would throw.
        if (meanwhile)
            meanwhile();
        return QMessageBox::Yes;
    });
}

// Removes every row of the list, by one or the other menu item.
void removeAllRows(TFrmMain& window, bool cleanAll) {
    // Expects answerYesAfter to have been called first, since the harness's default responder
    // answers Ok and not Yes.
    if (cleanAll) {
        window.Cleanall1->trigger();
        return;
    }
    window.lstport->selectAll();
    window.Deleteselecteditems1->trigger();
}

// When the two cells disagree it returns a text that no test expects, so the comparison fails and
// prints the cause.
QString rowToolTip(const TFrmMain& window, int row) {
    const QString tip = window.lstport->item(row, 0)->toolTip();
    // Both cells of a row say the same.
    return tip == window.lstport->item(row, 1)->toolTip() ? tip : QStringLiteral("<cells differ>");
}

// What differs from the state the controls should show; empty when they all agree.
QString stateMismatch(const TFrmMain& window, bool running) {
    // Collects every disagreement instead of stopping at the first, so one failed comparison names
    // all the controls that are wrong.
    QStringList wrong;
    // For widgets this asks isHidden(), which tells whether the widget itself was hidden.
    // isVisible() would be false for all of them while the window is in the tray, where this check
    // is also used. Menu actions have no such dependence, so isVisible() serves there.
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
    // Index 3 is the tray icon of a running server and 4 that of a stopped one.
    if (window.trayIconIndex() != (running ? 3 : 4))
        wrong << QStringLiteral("tray icon %1").arg(window.trayIconIndex());
    return wrong.join(", ");
}

} // namespace

// Writes each event down as a word in arrival order, so a test can compare the exact sequence and
// notice a missing, extra or repeated event.
struct RecordedEvents : ServerController::Events {
    void serverRunning(bool running) override { seen << (running ? "running" : "stopped"); }
    void servingChanged(bool anyListening) override { seen << (anyListening ? "serving" : "not serving"); }
    void figuresChanged() override { seen << "figures"; }

    QStringList seen;
};

// A model over the given port texts and a controller whose outcomes come through this thread's events.
struct Server {
    // Rows are appended in the order given, so the row numbers in the tests are positions in
    // `ports`.
    explicit Server(const std::vector<std::u16string>& ports) {
        for (const std::u16string& port : ports)
            model.append(port, TListenObj(storedPort({port, u"", u""})));
    }
    // The invoker is closed first: from then on calls from listener threads are dropped, so no
    // late outcome reaches the model or the events while the controller shuts down.
    ~Server() {
        invoker.close();
        controller.shutdown();
    }

    PortListModel model;
    RecordedEvents events;
    UiThreadInvoker invoker;
    // Declared last because it is built from the three members above and must be destroyed before
    // them.
    ServerController controller{std::make_shared<Engine>(), model, invoker.invoker(), events};
};

std::u16string portText(std::uint16_t port) {
    return QString::number(port).toStdU16String();
}

// QtTest runs the slots in this order, and a slot with a matching _data slot once for each data
// row. The last four drive a controller through Server without any window; the others use the
// window, the invoker or the built program.
class TestServerControl : public QObject {
    Q_OBJECT
private slots:
    void launchWithEmptyListChangesNothing();
    void portHeldElsewhereShowsRedCrossAndStaysStopped();
    void freeAndHeldPortThenStop();
    void secondLaunchWhileStartingKeepsTheFirstListener();
    void launchLetsInOnlyTheClientsEachRowAllows();
    void portSetToThisMachineOnlyIsReachedOnLoopbackAlone();
    void curlFetchesAPageThroughALaunchedPort_data();
    void curlFetchesAPageThroughALaunchedPort();
    void hideToTrayThenStartAndRestoreFromTheTrayMenu();
    void withoutATrayHidingMinimises();
    void invokerRunsOrDropsCalls_data();
    void invokerRunsOrDropsCalls();
    void closingTheProgramWhileAClientRelaysExitsCleanly();
    void rowRemovedBeforeItsListenerReportsLeavesNoListener_data();
    void rowRemovedBeforeItsListenerReportsLeavesNoListener();
    void serverStartedFromTheTrayDuringTheBoxKeepsTheRows_data();
    void serverStartedFromTheTrayDuringTheBoxKeepsTheRows();
    void notificationAfterStopKeepsTheWindowStopped_data();
    void notificationAfterStopKeepsTheWindowStopped();
    void failedRowSaysWhy_data();
    void failedRowSaysWhy();
    void oddStoredRowsServeByTheirNumber();
    void listenerThatStopsAcceptingOnItsOwnTurnsItsRowRed();
    void quitFromTheTrayMenuEndsTheProgramAsClosingDoes();
    void portsThatCannotListenFailWithTheirReasonAndTheServerStaysStopped();
    void launchListensAndStopEndsEveryRow();
    void launchAgainKeepsTheListenerThatRuns();
    void removingARowStopsItsListener();
};

void TestServerControl::launchWithEmptyListChangesNothing() {
    Harness h;
    h.window.btnstart->click();
    // Lets anything queued by the click run first, so a wrong change that arrives late would still
    // be seen.
    QCoreApplication::processEvents();
    QCOMPARE(stateMismatch(h.window, false), QString());
}

void TestServerControl::portHeldElsewhereShowsRedCrossAndStaysStopped() {
    HeldPort held;
    Harness h({openPort(held.port())});
    h.window.btnstart->click();
    // Row icons are 0 for a row that is not listening, 1 for the red cross and 2 for a listening
    // row.
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 1, ListenerWaitMs);
    QCOMPARE(stateMismatch(h.window, false), QString());
    // A failed row lets go of its listener, so the next Launch can make a new one.
    QVERIFY(!h.window.rowEntry(0)->getSocks5());
}

void TestServerControl::freeAndHeldPortThenStop() {
    HeldPort held;
    const quint16 free = reservedPort();
    Harness h({openPort(free), openPort(held.port())});
    h.window.btnstart->click();
    QTRY_VERIFY_WITH_TIMEOUT(h.window.rowIcon(0) == 2 && h.window.rowIcon(1) == 1, ListenerWaitMs);
    // One listening row is enough for the window to count as running, even though the other row
    // failed.
    QCOMPARE(stateMismatch(h.window, true), QString());
    QVERIFY(accepts(free));

    h.window.btnstop->click();
    // Stop resets the rows before the click returns, so no wait is needed here. The socket closes
    // on another thread, which is why the port check below does wait.
    QCOMPARE(h.window.rowIcon(0), 0);
    QCOMPARE(h.window.rowIcon(1), 0);
    QCOMPARE(stateMismatch(h.window, false), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!accepts(free), ListenerWaitMs);
}

void TestServerControl::secondLaunchWhileStartingKeepsTheFirstListener() {
    Harness h({openPort(reservedPort())});
    h.window.btnstart->click();
    const auto first = h.window.rowEntry(0)->getSocks5();
    QVERIFY(first);
    // The first listener cannot have reported yet: its notification needs this thread.
    h.window.btnstart->click();
    // The same object must still be in the row; a second listener on this port would find it taken
    // by the first.
    QCOMPARE(h.window.rowEntry(0)->getSocks5(), first);
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
    h.window.btnstop->click();
}

void TestServerControl::launchLetsInOnlyTheClientsEachRowAllows() {
    const PortProfile restricted = openPort(reservedPort());
    const PortProfile everyone = openPort(reservedPort());
    // The rule is keyed by the port text and names a single address. The second row has no rule
    // and shows that the restriction stays with its own row.
    Harness h({restricted, everyone}, {{restricted.port, {u"127.0.0.2"}}});
    QCOMPARE(h.window.lstport->item(0, 0)->toolTip(), QStringLiteral("Allowed clients: 127.0.0.2"));
    QCOMPARE(h.window.lstport->item(1, 0)->toolTip(), QString());
    h.window.btnstart->click();
    QTRY_VERIFY_WITH_TIMEOUT(h.window.rowIcon(0) == 2 && h.window.rowIcon(1) == 2, ListenerWaitMs);

    const auto greet = [](const char* source, const PortProfile& profile) {
        return greetFrom(source, profile);
    };
    // An accepting answer is version 5 and method 0, two bytes; the length is needed because the
    // second one is zero.
    const std::string served("\x05\x00", 2);
    QCOMPARE(greet("127.0.0.2", restricted), served);
    QCOMPARE(greet("127.0.0.3", restricted), std::string()); // closed at accept, before a byte
    QCOMPARE(greet("127.0.0.3", everyone), served);
    h.window.btnstop->click();
}

// Set through the window's dialog, applied at Launch: the port answers on 127.0.0.1 and nothing listens for
// it on 127.0.0.2, where an unchanged port answers.
void TestServerControl::portSetToThisMachineOnlyIsReachedOnLoopbackAlone() {
    const PortProfile local = openPort(reservedPort());
    const PortProfile everyone = openPort(reservedPort());
    Harness h({local, everyone});
    // Port settings acts on the selected row, here the one to be limited to this machine.
    h.window.lstport->selectRow(0);
    PortSettingsDialog* dialog = h.window.settingsDialog;
    // Queued before the menu item is triggered, because the dialog takes over until it is closed.
    // The timer fires while the dialog is open, makes the choice and saves.
    QTimer::singleShot(0, dialog, [dialog] {
        dialog->cbolisten->setCurrentIndex(PortSettingsDialog::ThisMachine);
        dialog->btnsave->click();
    });
    h.window.Portsettings1->trigger();
    QCOMPARE(rowToolTip(h.window, 0), QStringLiteral("Listens on: this machine only"));
    h.window.btnstart->click();
    QTRY_VERIFY_WITH_TIMEOUT(h.window.rowIcon(0) == 2 && h.window.rowIcon(1) == 2, ListenerWaitMs);

    const auto greet = [](const char* destination, const PortProfile& profile) {
        return greetFrom("127.0.0.1", profile, destination);
    };
    const std::string served("\x05\x00", 2);
    QCOMPARE(greet("127.0.0.1", local), served);
    // The connection itself must fail. A listener on all addresses that only turned clients away
    // would give an empty reply instead.
    QCOMPARE(greet("127.0.0.2", local), std::string("refused"));
    QCOMPARE(greet("127.0.0.2", everyone), served);
    h.window.btnstop->click();
}

// `fetches` is the expected outcome for both the exit code and the page, so a refused login must
// fail in both respects.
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
    PortProfile profile = openPort(reservedPort());
    if (protect) {
        // The row stores hashes of both the name and the password, while curl is given the plain
        // texts.
        profile.username = QString::fromStdString(MakeCredentialHash("alice")).toStdU16String();
        profile.password = QString::fromStdString(MakeCredentialHash("s3cret")).toStdU16String();
    }
    Harness h({profile});
    h.window.btnstart->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);

    // With --socks5-hostname curl hands the name "localhost" to the proxy unresolved, so the fetch
    // also needs the server to look names up.
    QStringList arguments{"--silent", "--max-time", "15", "--socks5-hostname",
                          "127.0.0.1:" + QString::fromStdU16String(profile.port)};
    if (!proxyUser.isEmpty())
        arguments << "--proxy-user" << proxyUser;
    arguments << QStringLiteral("http://localhost:%1/").arg(web.port());
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    QVERIFY(curl.waitForStarted());
    // Polls instead of blocking in waitForFinished, so this thread keeps handling the window's
    // events while curl's traffic passes through the server.
    QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, ProgramWaitMs);
    // Compares two booleans: for a wrong password `fetches` is false, so the test passes only if
    // curl's exit code is not 0.
    QCOMPARE(curl.exitCode() == 0, fetches);
    QCOMPARE(curl.readAllStandardOutput() == QByteArray::fromStdString(LoopbackServer::Page), fetches);
    h.window.btnstop->click();
}

void TestServerControl::hideToTrayThenStartAndRestoreFromTheTrayMenu() {
    Harness<WindowWithTray> h({openPort(reservedPort())});
    h.window.sphide->click();
    QVERIFY(h.window.isHidden());
    QCOMPARE(h.window.lastBalloonTitle(), QStringLiteral("Orvanel v1.0"));
    QCOMPARE(h.window.lastBalloonText(),
             QStringLiteral("Orvanel now running in background...\r\nRight click for more options."));
    QCOMPARE(h.window.lastBalloonIcon(), QSystemTrayIcon::Information);

    // The server must start without bringing the window back, which the isHidden() check after the
    // wait confirms.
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
    // The plain window asks the real desktop, so the case without a tray can be tested only where
    // there is none.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        QSKIP("this desktop has a tray");
    Harness h;
    h.window.sphide->click();
    QVERIFY(!h.window.isHidden());
    QVERIFY(h.window.isMinimized());
    QVERIFY(h.window.lastBalloonText().isEmpty());
    // The tray click brings the minimised window back, so hiding it never leaves it out of reach.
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
    // Declared before the invoker although it is filled later: locals are destroyed in reverse
    // order, so the invoker is gone before this thread is joined.
    std::unique_ptr<std::jthread> caller;
    auto invoker = std::make_unique<UiThreadInvoker>();
    // A separate object that is still called after the invoker has been destroyed in the "destroy"
    // case, and must then drop the call.
    const platform::UiInvoker call = invoker->invoker();
    caller = std::make_unique<std::jthread>([&] {
        // `ran` turns true only if the function ran on the UI thread; running it on the calling
        // thread leaves it false and fails the first case.
        call([&] { ran = QThread::currentThread() == uiThread; });
        returned = true;
    });
    // The call may come before or after this point. Both orders must end alike, because the UI
    // thread handles no events until the wait below.
    if (ending == "close")
        invoker->close();
    else if (ending == "destroy")
        invoker.reset();
    // This wait processes events, which is what lets a queued call run. `returned` is set after
    // the call and `ran` is read right afterwards, so an open invoker must not return before the
    // function has run.
    QTRY_VERIFY_WITH_TIMEOUT(returned, ListenerWaitMs);
    QCOMPARE(ran.load(), runs);
}

void TestServerControl::closingTheProgramWhileAClientRelaysExitsCleanly() {
    const QString built = QCoreApplication::applicationDirPath() + QStringLiteral("/orvanel5");
    QVERIFY2(QFile::exists(built), "orvanel5 is built beside the tests");
    QTemporaryDir dir;
    // Copied so that the program finds the database prepared here and not one lying in the build
    // folder.
    const QString program = dir.filePath(QStringLiteral("orvanel5"));
    QVERIFY(QFile::copy(built, program));

    // The program reads cvor.db beside itself: one free port to serve, one that fails to start.
    HeldPort held;
    const quint16 port = reservedPort();
    // Set in the test process only to write the file; the program opens it later from its own
    // folder.
    DatabasePath = dir.filePath(QStringLiteral("cvor.db")).toStdU16String();
    InitDatabase();
    StorePortProfile(openPort(port));
    StorePortProfile(openPort(held.port()));

    LoopbackServer echo(LoopbackServer::Kind::Echo);
    QProcess orvanel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The test cannot click Launch in another process, so the port has to open by itself once the
    // program has started with this set.
    environment.insert(QStringLiteral("ORVANEL5_TEST_LAUNCH"), QStringLiteral("1"));
    // A runtime folder of its own, so that no other window of this user counts as its first start.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    orvanel.setProcessEnvironment(environment);
    orvanel.start(program, {});
    QVERIFY(orvanel.waitForStarted());
    // Also stops waiting when the program has exited, so an early crash is reported at once by the
    // next check instead of after a minute.
    QTRY_VERIFY_WITH_TIMEOUT(accepts(port) || orvanel.state() == QProcess::NotRunning, ProgramWaitMs);
    QCOMPARE(orvanel.state(), QProcess::Running);

    // A client relaying through the program: open method, CONNECT to the echo server, one round trip.
    const int client = connectTo(port);
    QVERIFY(client >= 0);
    QVERIFY(sendAll(client, std::string("\x05\x01\x00", 3)));
    QCOMPARE(receiveExactly(client, 2), std::string("\x05\x00", 2));
    const sockaddr_in target = loopbackAddress(echo.port());
    // Version 5, command 1 for CONNECT, a reserved zero and address type 1 for IPv4. Four address
    // bytes and two port bytes follow, already in network order, which makes 10 bytes in all.
    std::string connect("\x05\x01\x00\x01", 4);
    connect.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
    connect.append(reinterpret_cast<const char*>(&target.sin_port), 2);
    QVERIFY(sendAll(client, connect));
    // The answer for an IPv4 address is 10 bytes long. All are read though only version and status
    // are compared, because leftovers would otherwise be taken for the start of the echoed "ping".
    QCOMPARE(receiveExactly(client, 10).substr(0, 2), std::string("\x05\x00", 2));
    QVERIFY(sendAll(client, "ping"));
    QCOMPARE(receiveExactly(client, 4), std::string("ping"));

    // The way a desktop closes a window at logout; the program closes its main window in answer.
    orvanel.terminate();
    // The client is still connected during this wait and is closed only afterwards, so the program
    // must end without waiting for it to leave.
    QTRY_VERIFY_WITH_TIMEOUT(orvanel.state() == QProcess::NotRunning, ProgramWaitMs);
    ::close(client);
    const QString errors = QString::fromLocal8Bit(orvanel.readAllStandardError());
    // A process killed by the signal would count as a crash exit; a normal exit with code 0 shows
    // that the request to close was handled.
    QCOMPARE(orvanel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(orvanel.exitCode(), 0);
    // A sanitizer may print a finding and still let the program exit with 0, so its output is
    // searched as well.
    QVERIFY2(!errors.contains(QStringLiteral("Sanitizer")) &&
                 !errors.contains(QStringLiteral("runtime error")),
             qPrintable(errors));
}

void TestServerControl::rowRemovedBeforeItsListenerReportsLeavesNoListener_data() {
    QTest::addColumn<bool>("cleanAll");
    QTest::newRow("Delete selected item(s)") << false;
    QTest::newRow("Clean all") << true;
}

// Launch leaves the window stopped until the first listener reports, so the rows can still be removed.
void TestServerControl::rowRemovedBeforeItsListenerReportsLeavesNoListener() {
    QFETCH(bool, cleanAll);
    const quint16 port = reservedPort();
    Harness h({openPort(port)});
    answerYesAfter(nullptr);
    h.window.btnstart->click();
    // Keeps hold of the listener, so its end can still be observed after the row that owned it is
    // gone.
    const auto listener = h.window.rowEntry(0)->getSocks5();
    QVERIFY(listener);
    // Its started notification needs this thread, so it cannot have come yet.
    removeAllRows(h.window, cleanAll);
    QCOMPARE(h.window.lstport->rowCount(), 0);
    // The row must be gone from the database too, or it would come back with the next window.
    QVERIFY(LoadPortProfiles().empty());

    QTRY_VERIFY_WITH_TIMEOUT(listener->isEnded(), ListenerWaitMs);
    QVERIFY(!accepts(port));
    QCOMPARE(stateMismatch(h.window, false), QString());
}

void TestServerControl::serverStartedFromTheTrayDuringTheBoxKeepsTheRows_data() {
    QTest::addColumn<bool>("cleanAll");
    QTest::newRow("Delete selected item(s)") << false;
    QTest::newRow("Clean all") << true;
}

// "Start Server" chosen from the tray menu while "Are you sure ?" is open: "Yes" no longer deletes, as the
// running server's menu would not offer it.
void TestServerControl::serverStartedFromTheTrayDuringTheBoxKeepsTheRows() {
    QFETCH(bool, cleanAll);
    const quint16 port = reservedPort();
    Harness h({openPort(port)});
    bool started = false;
    // References to the locals are enough here, since the box is answered inside removeAllRows
    // while both still exist.
    answerYesAfter([&h, &started] {
        h.window.StartServer1->trigger();
        // Waits inside the open box, so the listener's report is handled before Yes is returned
        // and the deletion meets a server that is already running.
        started = QTest::qWaitFor([&h] { return h.window.rowIcon(0) == 2; }, ListenerWaitMs);
    });
    removeAllRows(h.window, cleanAll);
    // False would mean that the server never started during the box, and the checks after it would
    // prove nothing.
    QVERIFY(started);
    QCOMPARE(h.window.lstport->rowCount(), 1);
    QCOMPARE(LoadPortProfiles(), std::vector<PortProfile>{openPort(port)});
    QCOMPARE(stateMismatch(h.window, true), QString());
    QVERIFY(accepts(port));

    // Stop still reaches the listener.
    h.window.btnstop->click();
    QTRY_VERIFY_WITH_TIMEOUT(!accepts(port), ListenerWaitMs);
}

void TestServerControl::notificationAfterStopKeepsTheWindowStopped_data() {
    QTest::addColumn<bool>("portHeld");
    QTest::newRow("started after Stop") << false;
    QTest::newRow("failed after Stop") << true;
}

// Stop runs before the listener reports: its late notification neither turns the window running nor marks
// the row, and a listener that did bind does not serve.
void TestServerControl::notificationAfterStopKeepsTheWindowStopped() {
    QFETCH(bool, portHeld);
    std::unique_ptr<HeldPort> held = portHeld ? std::make_unique<HeldPort>() : nullptr;
    const quint16 port = held ? held->port() : reservedPort();
    Harness h({openPort(port)});
    h.window.btnstart->click();
    const auto listener = h.window.rowEntry(0)->getSocks5();
    QVERIFY(listener);
    h.window.btnstop->click();

    QTRY_VERIFY_WITH_TIMEOUT(listener->isEnded(), ListenerWaitMs);
    // The listener has ended, but its report may still be queued for this thread; handling it now
    // makes sure the checks see its effect, if it has one.
    QCoreApplication::processEvents();
    QCOMPARE(stateMismatch(h.window, false), QString());
    QCOMPARE(h.window.rowIcon(0), 0);
    QCOMPARE(rowToolTip(h.window, 0), QString());
    QVERIFY(!h.window.rowEntry(0)->getSocks5());
    // Skipped for a held port, because the HeldPort socket itself would accept the connection.
    if (!held)
        QVERIFY(!accepts(port));
}

void TestServerControl::failedRowSaysWhy_data() {
    QTest::addColumn<bool>("portZero");
    QTest::newRow("port held by another socket") << false;
    QTest::newRow("port 0") << true;
}

// The red cross comes with the reason as the row's tooltip, for as long as the cross shows.
void TestServerControl::failedRowSaysWhy() {
    QFETCH(bool, portZero);
    // Empty in the port 0 case, where no other socket is needed: the number alone is refused.
    std::unique_ptr<HeldPort> held = portZero ? nullptr : std::make_unique<HeldPort>();
    const quint16 port = held ? held->port() : 0;
    const QString reason = portZero
                               ? QStringLiteral("Port 0 cannot be used: choose a port from 1 to 65535")
                               : QStringLiteral("Port %1 is already in use by another program").arg(port);
    Harness h({openPort(port)});
    QCOMPARE(rowToolTip(h.window, 0), QString());

    h.window.btnstart->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 1, ListenerWaitMs);
    QCOMPARE(rowToolTip(h.window, 0), reason);
    QCOMPARE(stateMismatch(h.window, false), QString());
    QVERIFY(!h.window.rowEntry(0)->getSocks5());

    if (held) {
        // The port is free again: the next Launch serves it and the reason goes with the cross.
        held.reset();
        h.window.btnstart->click();
        QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
        // Checks only that the reason is gone, since a listening row may show other text such as
        // its figures.
        QVERIFY(!rowToolTip(h.window, 0).contains(reason));
    }
    h.window.btnstop->click();
    QCOMPARE(h.window.rowIcon(0), 0);
    QCOMPARE(rowToolTip(h.window, 0), QString());
}

// Rows a hand edit or another program may have stored: a number with a leading zero or blanks serves as its
// port and its row turns green with figures; a number out of range fails as port 0 does, never cast into
// the range, and keeps its caption.
void TestServerControl::oddStoredRowsServeByTheirNumber() {
    const quint16 zeroLed = reservedPort();
    const quint16 blankLed = reservedPort();
    // The bad numbers stand between the good ones, so the last row turns green only if the
    // failures before it do not stop the launch.
    Harness h({{u"0" + QString::number(zeroLed).toStdU16String(), u"", u""},
               {u"120925", u"", u""},
               {u"0", u"", u""},
               {u" " + QString::number(blankLed).toStdU16String(), u"", u""}});
    // Cast to 16 bits, 120925 would become 55389 (120925 - 65536), a valid port that nobody asked
    // for.
    QCOMPARE(h.window.lstport->item(1, 0)->text(), QStringLiteral("120925"));

    h.window.btnstart->click();
    // Only the last row is waited for. The next checks read rows 0 to 2 directly, so their
    // outcomes must have arrived no later than this one.
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(3), 2, ListenerWaitMs);
    QCOMPARE(h.window.rowIcon(0), 2);
    QCOMPARE(h.window.rowIcon(1), 1);
    QCOMPARE(rowToolTip(h.window, 1),
             QStringLiteral("Port 120925 cannot be used: choose a port from 1 to 65535"));
    QCOMPARE(h.window.rowIcon(2), 1);
    QCOMPARE(rowToolTip(h.window, 2), QStringLiteral("Port 0 cannot be used: choose a port from 1 to 65535"));
    QVERIFY(accepts(zeroLed));
    QVERIFY(accepts(blankLed));
    // Figures may come after the row has turned green, so this tooltip needs a wait of its own.
    QTRY_VERIFY_WITH_TIMEOUT(rowToolTip(h.window, 0).contains(QStringLiteral("Clients now:")),
                             ListenerWaitMs);
    h.window.btnstop->click();
}

// A listener whose accept fails on its own, not by Stop: its row shows the red cross with the reason, and
// with no port left listening the tray turns yellow.
void TestServerControl::listenerThatStopsAcceptingOnItsOwnTurnsItsRowRed() {
    const quint16 port = reservedPort();
    Harness h({openPort(port)});
    h.window.btnstart->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
    QCOMPARE(h.window.trayIconIndex(), 3);

    // Acts on this process's own listening socket, as the server runs inside the test. The
    // listener sees its accept fail without Stop having been called.
    QVERIFY(breakListeningSocket(::getpid(), port));
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 1, ListenerWaitMs);
    // "Invalid argument" is the system's text for EINVAL, which accept returns on Linux once a
    // socket no longer listens.
    QCOMPARE(rowToolTip(h.window, 0),
             QStringLiteral("Port %1 stopped accepting clients: Invalid argument").arg(port));
    QCOMPARE(h.window.trayIconIndex(), 4);
    QVERIFY(!h.window.rowEntry(0)->getSocks5());

    // Stop and a new Launch serve the port again.
    h.window.btnstop->click();
    // A click on Launch is enough here: the port was released, so the new listener can bind it
    // again.
    h.window.btnstart->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
    QVERIFY(accepts(port));
    h.window.btnstop->click();
}

// Hidden to the tray, "Quit" ends the program: the listeners stop and the event loop ends, as on closing.
void TestServerControl::quitFromTheTrayMenuEndsTheProgramAsClosingDoes() {
    const quint16 port = reservedPort();
    Harness<WindowWithTray> h({openPort(port)});

    // The menu's own items stay as they are; Quit comes last, after a separator.
    QStringList items;
    for (const QAction* action : h.window.poptray->actions())
        items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    // Compares the whole menu, so an item that is added, renamed or moved fails the test even if
    // Quit itself still works.
    QCOMPARE(items, (QStringList{"Restore form", "-", "Stop Server", "Start Server", "-", "Log...",
                                 "Metrics...", "About Orvanel5", "-", "Quit"}));
    // Ties the last caption to the action that is triggered below, so another item with the same
    // text would not pass.
    QCOMPARE(h.window.poptray->actions().constLast(), h.window.Quit1);
    QVERIFY(h.window.Quit1->isVisible() && h.window.Quit1->isEnabled());

    h.window.btnstart->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
    h.window.sphide->click();
    QVERIFY(h.window.isHidden());

    // Queued because the event loop has not started yet; the timer fires as soon as exec() runs,
    // where quitting has a loop to end.
    QTimer::singleShot(0, h.window.Quit1, &QAction::trigger);
    // Should Quit not end the loop, this ends it with another code.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(ListenerWaitMs);
    // Returns 0 when Quit ended the loop and 1 when the guard had to, so the code tells the two
    // apart.
    QCOMPARE(QCoreApplication::exec(), 0);
    // The harness's window still exists here, so the listeners must have been stopped by Quit and
    // not by the window's destruction.
    QTRY_VERIFY_WITH_TIMEOUT(!accepts(port), ListenerWaitMs);
    QVERIFY(!h.window.rowEntry(0)->getSocks5());
}

void TestServerControl::portsThatCannotListenFailWithTheirReasonAndTheServerStaysStopped() {
    HeldPort held;
    Server server({portText(held.port()), u"0"});
    server.controller.launch();
    QTRY_VERIFY_WITH_TIMEOUT(server.model.state(0) == RowState::Failed &&
                                 server.model.state(1) == RowState::Failed,
                             ListenerWaitMs);
    QCOMPARE(server.model.failure(0),
             "Port " + std::to_string(held.port()) + " is already in use by another program");
    QCOMPARE(server.model.failure(1), std::string("Port 0 cannot be used: choose a port from 1 to 65535"));
    QVERIFY(!server.model.entry(0).getSocks5());
    QVERIFY(!server.model.anyListening());
    // With no row listening the server never counted as running, so not even a "stopped" or a
    // "figures" event may appear.
    QCOMPARE(server.events.seen, QStringList());
}

void TestServerControl::launchListensAndStopEndsEveryRow() {
    HeldPort held;
    const std::uint16_t free = reservedPort();
    Server server({portText(free), portText(held.port())});
    server.controller.launch();
    QTRY_VERIFY_WITH_TIMEOUT(server.model.state(0) == RowState::Listening &&
                                 server.model.state(1) == RowState::Failed,
                             ListenerWaitMs);
    // The order is part of the check: running, then serving, then figures. The failed row adds no
    // event, whether its outcome comes first or last.
    QCOMPARE(server.events.seen, (QStringList{"running", "serving", "figures"}));
    QVERIFY(server.model.liveFigures(0));
    QVERIFY(!server.model.liveFigures(1));
    QVERIFY(accepts(free));

    // Forgets the events of the launch, so the next comparison holds only what stop() causes.
    server.events.seen.clear();
    server.controller.stop();
    for (int row = 0; row < 2; ++row) {
        // stop() clears states, reasons and listeners before it returns, for the failed row as
        // well as the listening one; only the closing of the socket has to be waited for.
        QCOMPARE(server.model.state(row), RowState::NotListening);
        QCOMPARE(server.model.failure(row), std::string());
        QVERIFY(!server.model.entry(row).getSocks5());
    }
    QCOMPARE(server.events.seen, (QStringList{"stopped", "not serving", "figures"}));
    QTRY_VERIFY_WITH_TIMEOUT(!accepts(free), ListenerWaitMs);
}

void TestServerControl::launchAgainKeepsTheListenerThatRuns() {
    Server server({portText(reservedPort())});
    server.controller.launch();
    QTRY_COMPARE_WITH_TIMEOUT(server.model.state(0), RowState::Listening, ListenerWaitMs);
    const auto first = server.model.entry(0).getSocks5();
    server.controller.launch();
    // Gives a report from an unwanted second listener the chance to arrive before the row is
    // checked.
    QCoreApplication::processEvents();
    QCOMPARE(server.model.entry(0).getSocks5(), first);
    QCOMPARE(server.model.state(0), RowState::Listening);
    // The second launch must not announce the running state again.
    QCOMPARE(server.events.seen.count("running"), 1);
}

// Only the row refers to its listener: a row that goes takes its listener with it.
void TestServerControl::removingARowStopsItsListener() {
    const std::uint16_t free = reservedPort();
    Server server({portText(free)});
    server.controller.launch();
    QTRY_COMPARE_WITH_TIMEOUT(server.model.state(0), RowState::Listening, ListenerWaitMs);
    // This reference keeps the object readable after the row is gone. As it is still held during
    // the wait, removing the row must itself stop the listener.
    const auto listener = server.model.entry(0).getSocks5();
    server.model.remove(0);
    QCOMPARE(server.model.rowCount(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(listener->isEnded(), ListenerWaitMs);
    QVERIFY(!accepts(free));
}

// Supplies main() with an application object, which the windows need, and runs the slots. The
// generated moc file has to be included below because the Q_OBJECT class is defined in a source
// file.
QTEST_MAIN(TestServerControl)
#include "test_server_control.moc"
