/*
 * Drives the session log window on real widgets, with lines from a live SOCKS5 session over
 * loopback and with lines appended straight to its model. In the live case an observer on the
 * listener writes to a SessionLog made by the feed, the feed fills its model, and TFrmLog shows
 * that model through a filter which shownLines() and saveTo() both follow. Those lines need the
 * event loop to arrive, so that test waits with the QTRY macros. A model or feed is created before
 * the window that shows it, so the window is destroyed first.
 */
#include "core/log/SessionLogObserver.h"
#include "engine/runtime/UntSocks5Thread.h"
#include "platform/Socket.h"
#include "ui/LogFeed.h"
#include "ui/LogWindow.h"

#include "LoopbackSupport.h"
#include "PortReservation.h"
#include "TestEngine.h"

#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>

#include <array>
#include <atomic>

namespace {

// The running number stands in the client port, so a test can tell which lines were kept:
// numbered(150, 2) gives ports 150 and 151. Checks search for the number with the blank after it,
// so 150 cannot match 1500.
QStringList numbered(int from, int count, const QString& outcome = QStringLiteral("served")) {
    QStringList lines;
    for (int i = from; i < from + count; ++i)
        lines << QStringLiteral("time=2026-03-07T09:05:04.012Z event=session port=1080 client=127.0.0.1:%1 "
                                "outcome=%2 destination=example.com:443")
                     .arg(i)
                     .arg(outcome);
    return lines;
}

} // namespace

class TestLogWindow : public QObject {
    Q_OBJECT

private slots:
    void showsTheLineOfALiveSessionAndSavesIt() {
        LogFeed feed;
        TFrmLog window(feed.model());
        window.show();
        const std::shared_ptr<SessionLog> log = feed.makeLog();

        const std::uint16_t port = loopback::reservedPort();
        // Atomic, so that the callback may set it from a thread other than the one waiting here.
        std::atomic<bool> started{false};
        const auto listener = TSocks5::Create(loopback::testEngine());
        listener->setPort(port);
        // The observer goes in before resume(); installed later, it could miss the listening line
        // that is expected first.
        listener->gate()->activity().setObserver(std::make_shared<SessionLogObserver>(log, port));
        listener->setOnStarted([&](TSocks5&) { started = true; });
        QVERIFY(listener->resume());
        QTRY_VERIFY(started.load());

        std::uint16_t destinationPort = 0;
        platform::Socket destination = loopback::listenOnLoopback(destinationPort);
        platform::Socket client = loopback::connectTo(port);
        QVERIFY(client.valid());
        QVERIFY(loopback::connectThrough(client, destinationPort));
        platform::Socket far = destination.accept();
        QVERIFY(far.valid());
        client.close();
        far.close();

        // The blank at the end closes the port number: a search for port 4000 must not be met by
        // 40001.
        const QString expected =
            QStringLiteral("outcome=served destination=127.0.0.1:%1 ").arg(destinationPort);
        // The listener's own line comes first.
        QTRY_COMPARE(window.shownLines().size(), 2);
        QVERIFY(window.shownLines()[0].contains(QStringLiteral(" event=listening port=%1").arg(port)));
        QVERIFY(window.shownLines()[1].contains(expected));
        QVERIFY(window.shownLines()[1].startsWith(QStringLiteral("time=")));
        // Stopping comes after the count of two was checked. The saved file is searched with
        // contains(), so a further line would not disturb it.
        listener->stopListen();

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("session.log"));
        QVERIFY(window.saveTo(path));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(saved.readAll()).contains(expected));
    }

    void linesAfterTheFeedIsGoneAreDropped() {
        auto feed = std::make_unique<LogFeed>();
        const std::shared_ptr<SessionLog> log = feed->makeLog();
        log->listener({1080, {ListenerState::Listening, "", 0}});
        log->flush();
        // No events are processed between the first flush and this reset, so a batch handed over
        // through the event loop would still be pending when the feed goes. The processEvents() at
        // the end gives such a leftover its chance to run; the test passes by getting there.
        feed.reset();
        // The log outlives the window's feed: its batches now go nowhere, and nothing breaks.
        log->listener({1080, {ListenerState::Stopped, "", 0}});
        log->flush();
        QCoreApplication::processEvents();
    }

    // Five batches of 50 give numbers 0 to 249; with a bound of 100, the first 150 fall off and
    // 150 to 249 stay. Of the 300 lines from 1000, only 1200 to 1299 stay, and nothing of the
    // earlier content.
    void keepsOnlyTheLatestLinesOldestFirst() {
        LogLinesModel model(100);
        for (int batch = 0; batch < 5; ++batch)
            model.append(numbered(batch * 50, 50));
        QCOMPARE(model.rowCount(), 100);
        QVERIFY(model.index(0).data().toString().contains(QStringLiteral("client=127.0.0.1:150 ")));
        QVERIFY(model.index(99).data().toString().contains(QStringLiteral("client=127.0.0.1:249 ")));

        // A batch larger than the whole bound keeps its own end.
        model.append(numbered(1000, 300));
        QCOMPARE(model.rowCount(), 100);
        QVERIFY(model.index(0).data().toString().contains(QStringLiteral("client=127.0.0.1:1200 ")));
        QVERIFY(model.index(99).data().toString().contains(QStringLiteral("client=127.0.0.1:1299 ")));
    }

    // Also from the filter box, where the focus usually is.
    void escapeClosesTheWindow() {
        LogLinesModel model;
        TFrmLog window(&model);
        window.show();
        QApplication::setActiveWindow(&window);
        // Keyboard focus takes effect only in an active window, so setFocus() has to wait for
        // this.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        window.edtfilter->setFocus();
        QTest::keyClicks(window.edtfilter, QStringLiteral("served"));
        QTest::keyClick(window.edtfilter, Qt::Key_Escape);
        QVERIFY(!window.isVisible());
    }

    void filterShowsMatchingLinesAndSaveWritesThem() {
        LogLinesModel model;
        TFrmLog window(&model);
        window.show();
        model.append(numbered(0, 3));
        model.append(numbered(3, 2, QStringLiteral("refused_password")));
        model.append(numbered(5, 1));
        QCOMPARE(window.shownLines().size(), 6);

        // Written in another case than the lines, so the filter must ignore case to find the two
        // refusals among the six lines.
        window.edtfilter->setText(QStringLiteral("REFUSED_password"));
        QCOMPARE(window.shownLines(), numbered(3, 2, QStringLiteral("refused_password")));
        // Lines that come while a filter is set are filtered too.
        model.append(numbered(6, 1, QStringLiteral("refused_password")));
        model.append(numbered(7, 1));
        QCOMPARE(window.shownLines().size(), 3);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("saved.log"));
        QVERIFY(window.saveTo(path));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The file holds the filtered lines only, and the last one also ends with a newline.
        QCOMPARE(QString::fromUtf8(saved.readAll()), window.shownLines().join(u'\n') + u'\n');

        QString error;
        // The folder does not exist, so the file cannot be created: saveTo() returns false and
        // fills the error text.
        QVERIFY(!window.saveTo(dir.filePath(QStringLiteral("no/such/folder/saved.log")), &error));
        QVERIFY(!error.isEmpty());
    }

    void followsTheEndUnlessTheUserScrolledUp() {
        LogLinesModel model;
        TFrmLog window(&model);
        window.resize(600, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QScrollBar* bar = window.lstlog->verticalScrollBar();

        model.append(numbered(0, 200));
        QTRY_VERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        // Stands for the user scrolling up: lines that come now must leave the view where it is.
        // Going back to the maximum below turns following on again.
        bar->setValue(0);
        model.append(numbered(200, 50));
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 0);

        bar->setValue(bar->maximum());
        model.append(numbered(250, 50));
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), bar->maximum());
        // 200, 50 and 50 lines make 300, so the last row is 299. The bar at its maximum is not
        // enough; the row itself must lie in the viewport.
        QVERIFY(window.lstlog->visualRect(window.lstlog->model()->index(299, 0))
                    .intersects(window.lstlog->viewport()->rect()));
    }

    // A refusal's reason and rule stand at the end of its line: a narrow window wraps the line rather than
    // cutting it at the right edge.
    void wrapsALongLineInsteadOfCuttingIt() {
        LogLinesModel model;
        TFrmLog window(&model);
        window.resize(420, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        model.append(
            {QStringLiteral("time=2026-03-07T09:05:04.012Z event=session port=1080 client=192.0.2.7:50123 "
                            "outcome=refused_destination destination=10.1.2.3:22 reason=not_allowed "
                            "rule=default")});
        QCoreApplication::processEvents();
        const QRect shown = window.lstlog->visualRect(window.lstlog->model()->index(0, 0));
        QTRY_VERIFY(shown.height() > 2 * window.lstlog->fontMetrics().height());
        QVERIFY(window.lstlog->visualRect(window.lstlog->model()->index(0, 0)).right() <=
                window.lstlog->viewport()->rect().right());
        // A maximum of 0 means there is nothing to scroll to sideways.
        QCOMPARE(window.lstlog->horizontalScrollBar()->maximum(), 0);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestLogWindow)
#include "test_log_window.moc"
