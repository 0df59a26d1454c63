// Where the window keeps its port list: the same folder as orvanel5d for the same user, and, when no place
// can be used, the reason in the error box.

#include "store/DatabaseLocation.h"
#include "store/UntSqliteUtils.h"
#include "ui/MessageBoxes.h"
#include "ui/OrvanelApplication.h"
#include "ui/UntMain.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace {

// Serves as both the user and the group id of the child process.
constexpr uid_t kNobody = 65534;

// The marker "(unset)" sets a missing variable apart from an empty one, as the two are separate
// cases in the table below.
void setVariable(const char* name, const QString& value) {
    if (value == QStringLiteral("(unset)"))
        ::unsetenv(name);
    else
        ::setenv(name, value.toLocal8Bit().constData(), 1);
}

} // namespace

// The second test gives up root in a child process, so it has to be started as root; otherwise the
// child answers "set-up failed" and the comparison fails.
class TestDatabasePlace : public QObject {
    Q_OBJECT
private slots:
    void windowAndRunnerNameOneDataFolder_data();
    void windowAndRunnerNameOneDataFolder();
    void noPlaceIsReportedByTheFirstLoad();
};

// The rows with XDG_DATA_HOME also set HOME, so a fallback from an empty value has somewhere to
// go.
void TestDatabasePlace::windowAndRunnerNameOneDataFolder_data() {
    QTest::addColumn<QString>("xdgDataHome");
    QTest::addColumn<QString>("home");
    QTest::newRow("XDG_DATA_HOME") << "/data/xdg"
                                   << "/home/u";
    QTest::newRow("XDG_DATA_HOME with a slash") << "/data/xdg/"
                                                << "/home/u";
    QTest::newRow("empty XDG_DATA_HOME") << ""
                                         << "/home/u";
    QTest::newRow("HOME only") << "(unset)"
                               << "/home/u";
    QTest::newRow("HOME with a slash") << "(unset)"
                                       << "/home/u/";
}

void TestDatabasePlace::windowAndRunnerNameOneDataFolder() {
    QFETCH(QString, xdgDataHome);
    QFETCH(QString, home);
    const QByteArray savedHome = qgetenv("HOME");
    setVariable("XDG_DATA_HOME", xdgDataHome);
    setVariable("HOME", home);
    const std::optional<std::u16string> window = OrvanelApplication::dataFolder();
    const std::optional<std::u16string> runner = UserDataFolder();
    ::unsetenv("XDG_DATA_HOME");
    // Put back before the first check, since a failing QVERIFY returns from the function at once.
    qputenv("HOME", savedHome);
    QVERIFY(window && runner);
    // cleanPath drops doubled and trailing slashes, so /data/xdg//a and /data/xdg/a count as the
    // same folder.
    QCOMPARE(QDir::cleanPath(QString::fromStdU16String(*window)),
             QDir::cleanPath(QString::fromStdU16String(*runner)));
}

// Run by nobody, the window finds its own folder not writable (it belongs to root) and the data folder
// cannot be made: the first showing says so, and nothing lands in the working directory.
void TestDatabasePlace::noPlaceIsReportedByTheFirstLoad() {
    QTemporaryDir dir;
    const QString locked = dir.filePath(QStringLiteral("locked"));
    const QString cwd = dir.filePath(QStringLiteral("cwd"));
    QVERIFY(QDir().mkdir(locked) && QDir().mkdir(cwd));
    // A temporary folder is open to its owner alone; the child, running as another user, must be
    // able to pass through it.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ReadOther | QFile::ExeOther));
    // Writable by the child on purpose: a file dropped into the working directory by mistake would
    // succeed and be found below.
    QVERIFY(QFile::setPermissions(cwd, QFile::ReadOther | QFile::WriteOther | QFile::ExeOther |
                                           QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    int channel[2];
    QCOMPARE(::pipe(channel), 0);
    // Giving up root cannot be undone, so it happens in a child, which sends its result through
    // the pipe.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // Replaced as the child gets further, so the text that arrives tells how far it came.
        QString answer = QStringLiteral("set-up failed");
        // The user id goes last: without root, changing the groups would be refused.
        if (::chdir(cwd.toLocal8Bit().constData()) == 0 && ::setgroups(0, nullptr) == 0 &&
            ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
            ::setenv("XDG_DATA_HOME", (locked + QStringLiteral("/share")).toLocal8Bit().constData(), 1);
            answer = QStringLiteral("no box");
            MessageBoxes::setResponder([&answer](MessageBoxes::Kind, const QString& text, const QString&) {
                answer = text;
                return QMessageBox::Ok;
            });
            TFrmMain window;
            window.show();
            // The path comes after the bar; the expected text ends with the bar, so the path must
            // be empty.
            answer += QStringLiteral("|") + QString::fromStdU16String(DatabasePath);
        }
        const QByteArray bytes = answer.toUtf8();
        // The _exit that follows runs no destructors, so the child's copy of dir does not try to
        // remove the folder the parent still uses.
        [[maybe_unused]] const auto written = ::write(channel[1], bytes.constData(), bytes.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    QByteArray bytes;
    char buffer[1024];
    // The loop ends once no write end of the pipe is open, which is why the parent closed its own
    // before reading.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    const QString expected =
        QStringLiteral("No place for the database file \"cvor.db\": the program's folder \"") +
        QCoreApplication::applicationDirPath() +
        QStringLiteral("\" cannot be written, and the user data folder \"") + locked +
        QStringLiteral("/share/orvanel5\" cannot be created: Permission denied.|");
    QCOMPARE(QString::fromUtf8(bytes), expected);
    QVERIFY(QDir(locked).isEmpty());
    QVERIFY(QDir(cwd).isEmpty());
}

// Written out instead of QTEST_MAIN, because the windows are to run under the program's own
// application class.
int main(int argc, char** argv) {
    OrvanelApplication app(argc, argv);
    TestDatabasePlace test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_database_place.moc"
