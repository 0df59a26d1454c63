// The window and the runner on one real file: what orvanel5d stores shows in the window and, while it
// serves, reaches its listeners; the window's dialogs never write back over what the runner stored.

#include "core/list/PortSettings.h"
#include "core/list/StoredPort.h"
#include "core/serving/WindowMetrics.h"
#include "store/UntSqliteUtils.h"
#include "tests/support/LoopbackSupport.h"
#include "tests/support/PortReservation.h"
#include "tests/support/ProcessSupport.h"
#include "ui/ClientRulesDialog.h"
#include "ui/MessageBoxes.h"
#include "ui/PortSettingsDialog.h"
#include "ui/UntMain.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using loopback::reservedPort;

namespace {

// Bounded waits: long enough for a sanitizer build on a busy machine.
constexpr int ListenerWaitMs = 20000;
// The window looks at the file about once a second.
constexpr int SeenWithinMs = 2500;

bool accepts(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The metrics text served at `port` on loopback, read whole; empty when nothing answers.
std::string scrapeMetrics(quint16 port) {
    platform::Socket socket = loopback::connectTo(port);
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (!socket.valid() || !socket.sendAll(loopback::bytes(request)))
        return {};
    const loopback::Bytes answer = loopback::receiveAll(socket);
    return std::string(answer.begin(), answer.end());
}

// A client relaying through a port: open method, CONNECT to an echo server; each round trip says whether the
// session still relays.
class EchoSession {
public:
    EchoSession(quint16 proxyPort, std::uint16_t echoPort) : socket_(loopback::connectTo(proxyPort)) {
        connected_ = socket_.valid() && loopback::connectThrough(socket_, echoPort);
    }
    bool roundTrip() {
        const loopback::Bytes ping = loopback::bytes("ping");
        return connected_ && socket_.sendAll(ping) && loopback::receiveUpTo(socket_, ping.size()) == ping;
    }
    void close() { socket_ = platform::Socket(); }

private:
    platform::Socket socket_;
    bool connected_ = false;
};

// A shown window over a file of its own holding open ports; the runner's commands work on the same file.
struct Harness {
    explicit Harness(const std::vector<quint16>& ports, bool metrics = false) {
        DatabasePath = dir.filePath(QStringLiteral("cvor.db")).toStdU16String();
        InitDatabase();
        for (const quint16 port : ports)
            StorePortProfile({QString::number(port).toStdU16String(), u"", u""});
        // Read as the window shows.
        if (metrics)
            storeWindowMetricsSetting({true, "127.0.0.1:0"});
        MessageBoxes::setResponder([this](MessageBoxes::Kind, const QString& text, const QString&) {
            boxes << text;
            return QMessageBox::Ok;
        });
        window.show();
    }
    ~Harness() {
        window.shutdown();
        MessageBoxes::setResponder(nullptr);
    }

    // orvanel5d with these arguments on the window's file; its exit status.
    int runner(const QStringList& arguments) {
        QProcess process;
        // The window's file unless the arguments name another.
        const QStringList file =
            arguments.value(0) == QStringLiteral("--db")
                ? QStringList{}
                : QStringList{QStringLiteral("--db"), dir.filePath(QStringLiteral("cvor.db"))};
        process.start(QStringLiteral(ORVANEL5D_PATH), file + arguments);
        if (!process.waitForFinished(60000))
            return -1;
        if (process.exitCode() != 0)
            qWarning("orvanel5d: %s", process.readAllStandardError().constData());
        return process.exitCode();
    }
    int row(quint16 port) const { return window.ports().find(QString::number(port).toStdU16String()); }
    PortSettings stored(quint16 port) {
        TSQLiteDatabase db(DatabasePath);
        for (const StoredPort& stored : loadStoredPorts(db)) {
            if (stored.text == QString::number(port).toStdU16String())
                return stored.settings;
        }
        return {};
    }
    void launchAndAwait() {
        window.btnstart->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.ports().anyListening(), ListenerWaitMs);
        for (int i = 0; i < window.ports().rowCount(); ++i)
            QTRY_COMPARE_WITH_TIMEOUT(window.rowIcon(i), 2, ListenerWaitMs);
    }

    QTemporaryDir dir;
    TFrmMain window;
    QStringList boxes;
};

} // namespace

class TestLiveWindow : public QObject {
    Q_OBJECT
private slots:
    void aPortTheRunnerAddsShowsAndIsServedWhileServing();
    void aPortTheRunnerRemovesStopsListening();
    void settingsTheRunnerChangedSurviveTheDialogsSave();
    void aDialogSaysSoInsteadOfOverwritingAChangeMadeWhileItWasOpen();
    void aNewClientListAppliesAtOnceWhileServing();
    void aSessionUnderWayOnARemovedPortGoesOnAndCounts_data();
    void aSessionUnderWayOnARemovedPortGoesOnAndCounts();
};

// Within about two seconds of `orvanel5d add`, the row is there; the window serves, so the port listens.
void TestLiveWindow::aPortTheRunnerAddsShowsAndIsServedWhileServing() {
    const quint16 first = reservedPort();
    const quint16 added = reservedPort();
    Harness h({first});
    h.launchAndAwait();
    QCOMPARE(h.runner({QStringLiteral("add"), QString::number(added)}), 0);
    QElapsedTimer seen;
    seen.start();
    QTRY_VERIFY_WITH_TIMEOUT(h.row(added) >= 0, SeenWithinMs);
    QVERIFY2(seen.elapsed() < SeenWithinMs, "the row came late");
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(h.row(added)), 2, ListenerWaitMs);
    QVERIFY(accepts(added));
    QVERIFY(accepts(first));
}

void TestLiveWindow::aPortTheRunnerRemovesStopsListening() {
    const quint16 kept = reservedPort();
    const quint16 removed = reservedPort();
    Harness h({kept, removed});
    h.launchAndAwait();
    QVERIFY(accepts(removed));
    QCOMPARE(h.runner({QStringLiteral("remove"), QString::number(removed)}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(h.row(removed) < 0, SeenWithinMs);
    QTRY_VERIFY_WITH_TIMEOUT(!accepts(removed), ListenerWaitMs);
    QVERIFY(accepts(kept));
    // The window still serves: the tray stays green.
    QCOMPARE(h.window.trayIconIndex(), 3);
}

// The window read udp=on at its start; the runner turns it off; the dialog, saved with another change,
// writes that change alone.
void TestLiveWindow::settingsTheRunnerChangedSurviveTheDialogsSave() {
    const quint16 port = reservedPort();
    Harness h({port});
    PortSettings on = h.stored(port);
    on.udpAssociate = true;
    storePortSettings(QString::number(port).toStdU16String(), on);
    h.window.readListAgain();
    QVERIFY(h.window.ports().entry(0).getPortSettings().udpAssociate);

    QCOMPARE(h.runner({QStringLiteral("set"), QString::number(port), QStringLiteral("udp=off")}), 0);
    h.window.lstport->selectRow(0);
    PortSettingsDialog* dialog = h.window.settingsDialog;
    bool shownOff = false;
    QTimer::singleShot(0, dialog, [&] {
        shownOff = !dialog->chkudp->isChecked();
        dialog->chkipv6->setChecked(true);
        dialog->btnsave->click();
    });
    h.window.Portsettings1->trigger();
    QVERIFY(shownOff);
    const PortSettings stored = h.stored(port);
    QVERIFY(!stored.udpAssociate);
    QVERIFY(stored.ipv6Destinations);
    QVERIFY(h.boxes.isEmpty());
    const QString tip = h.window.lstport->item(0, 0)->toolTip();
    QVERIFY2(!tip.contains(QStringLiteral("UDP: on")), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("IPv6 destinations: on")), qPrintable(tip));
}

// The runner changes where the port listens while the dialog is open; the user picks another choice: the
// window says so and stores nothing, the runner's value stays. A change to the same value is no conflict.
void TestLiveWindow::aDialogSaysSoInsteadOfOverwritingAChangeMadeWhileItWasOpen() {
    const quint16 port = reservedPort();
    Harness h({port});
    h.window.lstport->selectRow(0);
    PortSettingsDialog* dialog = h.window.settingsDialog;
    QTimer::singleShot(0, dialog, [&] {
        QCOMPARE(h.runner({QStringLiteral("set"), QString::number(port), QStringLiteral("listen=local")}), 0);
        dialog->cbolisten->setCurrentIndex(PortSettingsDialog::AllAddresses);
        dialog->btnsave->click();
    });
    h.window.Portsettings1->trigger();
    QCOMPARE(h.boxes.size(), 1);
    QVERIFY2(h.boxes.front().contains(QStringLiteral("changed while the dialog was open")),
             qPrintable(h.boxes.front()));
    QCOMPARE(h.stored(port).listenOn.kind, ListenOn::Kind::ThisMachine);

    h.boxes.clear();
    QTimer::singleShot(0, dialog, [&] {
        QCOMPARE(h.runner({QStringLiteral("set"), QString::number(port), QStringLiteral("udp=on")}), 0);
        dialog->chkudp->setChecked(true);
        dialog->btnsave->click();
    });
    h.window.Portsettings1->trigger();
    QVERIFY(h.boxes.isEmpty());
    QVERIFY(h.stored(port).udpAssociate);
}

// "Allowed clients..." while serving: the next client from outside the list is turned away at once. An IPv6
// entry on a port with IPv6 off is taken with a note that it matches nothing yet.
void TestLiveWindow::aNewClientListAppliesAtOnceWhileServing() {
    const quint16 port = reservedPort();
    Harness h({port});
    h.launchAndAwait();
    h.window.lstport->selectRow(0);
    ClientRulesDialog* dialog = h.window.rulesDialog;
    QString note;
    QTimer::singleShot(0, dialog, [&] {
        dialog->edtnetworks->setPlainText(QStringLiteral("127.0.0.2\n::1\n"));
        note = dialog->lbnote->text();
        QVERIFY(dialog->btnsave->isEnabled());
        dialog->btnsave->click();
    });
    h.window.Allowedclients1->trigger();
    QVERIFY2(
        note.contains(QStringLiteral("::1 will not match any client until the port's IPv6 setting is on")),
        qPrintable(note));
    QCOMPARE(h.stored(port).allowedClients, (std::vector<std::u16string>{u"127.0.0.2", u"::1"}));
    // Turned away right after accept: the connection closes without a byte.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
    char reply[2];
    QVERIFY(::recv(fd, reply, sizeof reply, 0) <= 0);
    ::close(fd);
    QCOMPARE(h.window.rowIcon(0), 2);
}

void TestLiveWindow::aSessionUnderWayOnARemovedPortGoesOnAndCounts_data() {
    QTest::addColumn<bool>("window"); // else the runner serves
    QTest::newRow("window") << true;
    QTest::newRow("runner") << false;
}

// Both programs serve through one live list: a port removed while a client relays through it stops
// listening, while that session goes on and still counts in the port's metrics until it ends.
void TestLiveWindow::aSessionUnderWayOnARemovedPortGoesOnAndCounts() {
    QFETCH(bool, window);
    const quint16 kept = reservedPort();
    const quint16 removed = reservedPort();
    loopback::TcpServer echo(loopback::echoSession);
    // The window serves the file; or it shows an empty one beside, while the runner serves this one.
    Harness h(window ? std::vector<quint16>{kept, removed} : std::vector<quint16>{}, window);
    const QString file = h.dir.filePath(window ? QStringLiteral("cvor.db") : QStringLiteral("runner.db"));
    const auto runner = [&](const QStringList& arguments) {
        return h.runner(QStringList{QStringLiteral("--db"), file} + arguments);
    };
    std::optional<apptest::ChildProcess> serve;
    quint16 metricsPort = 0;
    if (window) {
        h.launchAndAwait();
        QVERIFY(h.window.metrics().address());
        metricsPort = h.window.metrics().address()->port();
    } else {
        for (const quint16 port : {kept, removed})
            QCOMPARE(runner({QStringLiteral("add"), QString::number(port)}), 0);
        serve.emplace(std::vector<std::string>{ORVANEL5D_PATH, "--db", file.toStdString(), "serve",
                                               "--metrics", "127.0.0.1:0"});
        QVERIFY2(serve->awaitLines("Metrics: http://", 1), serve->err().c_str());
        std::smatch found;
        const std::string printed = serve->out();
        QVERIFY(std::regex_search(printed, found, std::regex("Metrics: http://127\\.0\\.0\\.1:(\\d+)/")));
        metricsPort = static_cast<quint16>(std::stoi(found[1].str()));
    }
    const std::string clients = "orvanel5_clients{port=\"" + std::to_string(removed) + "\"} ";
    EchoSession session(removed, echo.port());
    QVERIFY(session.roundTrip());

    QCOMPARE(runner({QStringLiteral("remove"), QString::number(removed)}), 0);
    if (serve)
        serve->signal(SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(!accepts(removed), ListenerWaitMs);
    QVERIFY(accepts(kept));
    QVERIFY(session.roundTrip());
    QVERIFY(session.roundTrip());
    if (window) {
        QCOMPARE(h.row(removed), -1);
        // The probe of the kept port counts until its worker has seen it close.
        QTRY_COMPARE_WITH_TIMEOUT(h.window.serverControl().sessionsNow(), std::size_t(1), ListenerWaitMs);
    }
    const std::string scraped = scrapeMetrics(metricsPort);
    QVERIFY2(scraped.find(clients + "1\n") != std::string::npos, scraped.c_str());

    session.close();
    if (window)
        QTRY_COMPARE_WITH_TIMEOUT(h.window.serverControl().sessionsNow(), std::size_t(0), ListenerWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(scrapeMetrics(metricsPort).find(clients + "1\n") == std::string::npos,
                             ListenerWaitMs);
    if (serve) {
        serve->signal(SIGTERM);
        QCOMPARE(serve->finish().value_or(-1), 0);
    }
}

QTEST_MAIN(TestLiveWindow)
#include "test_live_window.moc"
