// The window and the runner on one real file: what orvanel5d stores shows in the window and, while it
// serves, reaches its listeners; the window's dialogs never write back over what the runner stored.

#include "core/PortSettings.h"
#include "core/StoredPort.h"
#include "store/UntSqliteUtils.h"
#include "tests/support/PortReservation.h"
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

#include <optional>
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

// A shown window over a file of its own holding open ports; the runner's commands work on the same file.
struct Harness {
    explicit Harness(const std::vector<quint16>& ports) {
        DatabasePath = dir.filePath(QStringLiteral("cvor.db")).toStdU16String();
        InitDatabase();
        for (const quint16 port : ports)
            StorePortProfile({QString::number(port).toStdU16String(), u"", u""});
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
        process.start(QStringLiteral(ORVANEL5D_PATH),
                      QStringList{QStringLiteral("--db"), dir.filePath(QStringLiteral("cvor.db"))} + arguments);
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
    QVERIFY2(note.contains(QStringLiteral("::1 will not match any client until the port's IPv6 setting is on")),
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

QTEST_MAIN(TestLiveWindow)
#include "test_live_window.moc"
