// The window's metrics for Prometheus: off by default, turned on in its own dialog, served on loopback while
// ports are and scraped with a plain socket, a wrong address refused as it is typed.

#include "core/serving/WindowMetrics.h"
#include "store/UntSqliteUtils.h"
#include "tests/support/LoopbackSupport.h"
#include "tests/support/PortReservation.h"
#include "ui/MessageBoxes.h"
#include "ui/MetricsDialog.h"
#include "ui/UntMain.h"
#include "ui/UntProxyAuth.h"

#include "ClickBox.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Milliseconds to wait for a listener to come up. The QTRY macros poll and go on as soon as the
// condition holds, so a long limit costs time only in a run that fails.
constexpr int ListenerWaitMs = 20000;

// GET /metrics on a connection of its own, read to its end; empty when nothing answers.
std::string scrape(quint16 port) {
    std::string answer;
    platform::Socket socket = loopback::connectTo(port);
    // A failed connection, timeout setting or send all give the same empty string, which is what
    // the check after Stop compares with.
    if (!socket.valid() || !socket.setReceiveTimeout(std::chrono::seconds(10)) ||
        !socket.sendAll(loopback::bytes("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")))
        return answer;
    std::array<std::uint8_t, 4096> buffer;
    // Any count that is not positive ends the loop, and what arrived before it is still returned.
    // Callers therefore check the content of the answer, not just that there is one.
    for (std::ptrdiff_t got; (got = socket.receive(buffer)) > 0;)
        answer.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
    return answer;
}

// Opens a connection of its own on DatabasePath, so it sees what was stored and not what the
// window holds in memory. The name goes into the SQL text as it stands: pass a plain literal
// without quotes.
bool hasTable(const char* name) {
    TSQLiteDatabase db(DatabasePath);
    return db.GetTable(u"SELECT name FROM sqlite_master WHERE type='table' AND name='" +
                       QString::fromLatin1(name).toStdU16String() + u"';")
               ->Count() > 0;
}

// One window over a database in a fresh directory, every message box recorded.
class Harness {
public:
    // The directory must outlive the harness, so each test declares it first. The path is set
    // after the window is constructed but before any test shows it. A second harness over the same
    // directory finds the same database.
    explicit Harness(const QTemporaryDir& dir) {
        auth = new TFrmAuth(&window);
        window.setAuthDialog(auth);
        DatabasePath = dir.filePath(QStringLiteral("cvor.db")).toStdU16String();
        // Each box is answered with Ok at once, so none waits for a user, and its text is kept for
        // the test to check.
        MessageBoxes::setResponder([this](MessageBoxes::Kind, const QString& text, const QString&) {
            boxes << text;
            return QMessageBox::Ok;
        });
    }
    ~Harness() {
        // Shutdown runs with the responder still set, so a box shown during it is recorded too.
        // The responder must go before the members do, since it captures this and writes to boxes.
        window.shutdown();
        MessageBoxes::setResponder(nullptr);
    }

    // The dialog as the user leaves it with Save.
    void save(bool on, const QString& address) {
        MetricsDialog& dialog = *window.metricsDialog;
        // Reads the running state from the Stop button. isHidden() tells whether the button itself
        // was hidden, while isVisible() would also be false whenever the window is not shown.
        dialog.load(!window.btnstop->isHidden());
        // A click toggles the box, so it is clicked only when its state differs from the wanted
        // one.
        if (dialog.chkserve->isChecked() != on)
            clickBox(dialog.chkserve);
        dialog.edaddress->setText(address);
        // Qt ignores click() on a disabled button, so a refused address leaves the dialog unsaved
        // here.
        dialog.btnsave->click();
    }

    TFrmMain window;
    TFrmAuth* auth = nullptr;
    QStringList boxes;
};

} // namespace

// Each test makes its own directory and Harness, so no stored setting passes from one to the next.
// Qt Test runs the slot ending in _data first and then the slot of the same name once for each
// row.
class TestWindowMetrics : public QObject {
    Q_OBJECT
private slots:
    void offByDefaultAndNoTableForDefaults();
    void servesTheLaunchedPortsWhileTheyAreServed();
    void aWrongAddressIsRefusedAsTyped_data();
    void aWrongAddressIsRefusedAsTyped();
    void anAddressInUseIsToldAtSave();
};

void TestWindowMetrics::offByDefaultAndNoTableForDefaults() {
    QTemporaryDir dir;
    Harness h(dir);
    // Tests that launch ports keep this order: database, stored profile, show, then Start.
    InitDatabase();
    StorePortProfile({QString::number(loopback::reservedPort()).toStdU16String(), u"", u""});
    h.window.show();
    h.window.btnstart->click();
    // Icon 2 is the green tick for listening in Assets.h. Launching is not finished when click()
    // returns, hence the polling.
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
    QVERIFY(!h.window.metrics().setting().on);
    QVERIFY(!h.window.metrics().address().has_value());
    h.window.metricsDialog->load(true);
    QVERIFY(!h.window.metricsDialog->chkserve->isChecked());
    // The field offers the default address even while the metrics are off. Saving exactly these
    // values must not create the settings table.
    QCOMPARE(h.window.metricsDialog->edaddress->text(), QStringLiteral("127.0.0.1:9464"));
    QCOMPARE(h.window.metricsDialog->lbstate->text(), QStringLiteral("Not serving."));
    // Saved as it stands, the file stays as an older version wrote it.
    h.save(false, QStringLiteral("127.0.0.1:9464"));
    QVERIFY(!hasTable("cv_window_settings"));
    QVERIFY(!h.window.metrics().address().has_value());
    QVERIFY(h.boxes.isEmpty());
}

void TestWindowMetrics::servesTheLaunchedPortsWhileTheyAreServed() {
    QTemporaryDir dir;
    const quint16 port = loopback::reservedPort();
    quint16 metricsPort = 0;
    {
        // The block ends the first window, and with it its listeners, before a second one opens
        // the same database and launches the same port.
        Harness h(dir);
        InitDatabase();
        StorePortProfile({QString::number(port).toStdU16String(), u"", u""});
        h.window.show();
        // Turned on while stopped: nothing listens until Launch.
        h.save(true, QStringLiteral("127.0.0.1:0"));
        QVERIFY(!h.window.metrics().address().has_value());
        QCOMPARE(h.window.metricsDialog->lbstate->text(), QStringLiteral("Served at the next Launch."));

        h.window.btnstart->click();
        QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
        QVERIFY(h.window.metrics().address().has_value());
        // Port 0 in the setting lets the system pick a free port, so the real number has to be
        // read back from the live address.
        metricsPort = h.window.metrics().address()->port();
        QVERIFY(metricsPort != 0);
        h.window.metricsDialog->load(true);
        QCOMPARE(h.window.metricsDialog->lbstate->text(),
                 QStringLiteral("Serving at http://127.0.0.1:%1/metrics").arg(metricsPort));

        const std::string answer = scrape(metricsPort);
        QVERIFY2(answer.starts_with("HTTP/1.1 200 OK\r\n"), answer.c_str());
        // For port 40123 this looks for orvanel5_port_listening{port="40123"} 1 and a line end.
        // The line end pins the value to exactly 1, so 10 would not pass.
        const std::string series = "orvanel5_port_listening{port=\"" + std::to_string(port) + "\"} 1\n";
        QVERIFY2(answer.find(series) != std::string::npos, answer.c_str());
        // The text stops right after the port number, so further labels and any value are
        // accepted.
        QVERIFY(answer.find("orvanel5_sessions_total{port=\"" + std::to_string(port)) != std::string::npos);

        // Stop ends the metrics with the ports.
        h.window.btnstop->click();
        QVERIFY(!h.window.metrics().address().has_value());
        QCOMPARE(scrape(metricsPort), std::string());
        QVERIFY(h.boxes.isEmpty());
    }
    // The next run of the window finds the setting where it left it.
    Harness again(dir);
    again.window.show();
    // Nothing is stored for this second window: both the setting and the port come from the
    // database the first one left.
    QVERIFY(again.window.metrics().setting().on);
    // The setting keeps the typed port 0, not the number picked in the first run, so the port is
    // asked for again below.
    QCOMPARE(again.window.metrics().setting().address, std::string("127.0.0.1:0"));
    again.window.btnstart->click();
    // This waits for the metrics address itself, as the row icon is not checked in this run.
    QTRY_VERIFY_WITH_TIMEOUT(again.window.metrics().address().has_value(), ListenerWaitMs);
    const std::string answer = scrape(again.window.metrics().address()->port());
    QVERIFY2(answer.find("{port=\"" + std::to_string(port) + "\"}") != std::string::npos, answer.c_str());
}

void TestWindowMetrics::aWrongAddressIsRefusedAsTyped_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("problem"); // the start of it; empty: taken

    QTest::newRow("port only") << QStringLiteral("9464") << QString();
    QTest::newRow("IPv6 loopback") << QStringLiteral("[::1]:9464") << QString();
    // Addresses outside loopback are taken when typed in full; only the default is loopback.
    QTest::newRow("another address, typed") << QStringLiteral("0.0.0.0:9464") << QString();
    QTest::newRow("nothing") << QString() << QStringLiteral("Type a port");
    QTest::newRow("a name") << QStringLiteral("localhost:9464")
                            << QStringLiteral("\"localhost:9464\" is neither");
    QTest::newRow("IPv6 without brackets")
        << QStringLiteral("::1:9464") << QStringLiteral("An IPv6 address goes in brackets");
    // One past 65535, the highest port number.
    QTest::newRow("port out of range")
        << QStringLiteral("127.0.0.1:65536") << QStringLiteral("\"127.0.0.1:65536\"");
}

void TestWindowMetrics::aWrongAddressIsRefusedAsTyped() {
    QFETCH(QString, address);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    Harness h(dir);
    h.window.show();
    // No port is launched here, so a taken address is only stored and need not be free.
    h.save(true, address);
    MetricsDialog& dialog = *h.window.metricsDialog;
    if (problem.isEmpty()) {
        QCOMPARE(dialog.problem(), QString());
        QVERIFY(h.window.metrics().setting().on);
        QCOMPARE(loadWindowMetricsSetting().address, address.toStdString());
        return;
    }
    QVERIFY2(dialog.problem().startsWith(problem), qPrintable(dialog.problem()));
    // The disabled button already stopped the click in save(), so accept() is called directly next
    // to try the other way in.
    QVERIFY(!dialog.btnsave->isEnabled());
    // Enter reaches accept() whatever the button shows: still nothing taken or stored.
    dialog.accept();
    QVERIFY(!h.window.metrics().setting().on);
    QVERIFY(!hasTable("cv_window_settings"));
}

void TestWindowMetrics::anAddressInUseIsToldAtSave() {
    QTemporaryDir dir;
    Harness h(dir);
    InitDatabase();
    StorePortProfile({QString::number(loopback::reservedPort()).toStdU16String(), u"", u""});
    std::uint16_t heldPort = 0;
    // The socket has to stay open until save() returns, because it is what makes the metrics fail
    // to listen on this port.
    platform::Socket held = loopback::listenOnLoopback(heldPort);
    h.window.show();
    // The ports must be running first: saved while stopped, the address would wait for the next
    // Launch and no conflict would show.
    h.window.btnstart->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.window.rowIcon(0), 2, ListenerWaitMs);
    h.save(true, QStringLiteral("127.0.0.1:%1").arg(heldPort));
    held.close();
    QCOMPARE(h.boxes.size(), 1);
    // Only the start is compared, since the port number changes from run to run.
    QVERIFY2(h.boxes.front().startsWith(QStringLiteral("The metrics cannot listen on 127.0.0.1:")),
             qPrintable(h.boxes.front()));
    QVERIFY(!h.window.metrics().address().has_value());
    // Kept, for the next Launch.
    QVERIFY(loadWindowMetricsSetting().on);
}

QTEST_MAIN(TestWindowMetrics)
#include "test_window_metrics.moc"
