// One window per user: a second start of the whole program shows the first one's window and ends.
#include "ui/SingleWindow.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

class TestSingleWindow : public QObject {
    Q_OBJECT
private slots:
    void secondStartShowsTheFirstWindowAndEnds();
};

void TestSingleWindow::secondStartShowsTheFirstWindowAndEnds() {
    QTemporaryDir runtime;
    QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());

    SingleWindow first;
    QVERIFY(first.claim());
    QWidget window;
    QObject::connect(&first, &SingleWindow::showRequested, &window, &QWidget::show);
    QVERIFY(window.isHidden());

    // The real program, started again by the same user.
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(ORVANEL5_PATH), {});
    QVERIFY(second.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 30000);
    // It may have ended already while the window was awaited: waitForFinished() is false then.
    QVERIFY(second.state() == QProcess::NotRunning || second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
}

QTEST_MAIN(TestSingleWindow)
#include "test_single_window.moc"
