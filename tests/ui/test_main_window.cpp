// The main window's port list on real widgets and real database files: loading, adding, deleting, and the
// error box that database failures reach through the application object.

#include "digest/CredentialHash.h"
#include "store/PortDestinations.h"
#include "store/UntSqliteUtils.h"
#include "ui/ClientRulesDialog.h"
#include "ui/DestinationsDialog.h"
#include "ui/MessageBoxes.h"
#include "ui/OrvanelApplication.h"
#include "ui/PortSettingsDialog.h"
#include "ui/UntListenObj.h"
#include "ui/UntMain.h"
#include "ui/UntProxyAuth.h"
#include "ui/UsersDialog.h"

#include "ClickBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

// One message box as the responder received it. Tests check the number of boxes as well as their
// words, so a box shown twice is noticed.
struct Box {
    MessageBoxes::Kind kind;
    QString text;
    QString title;
};

// What the user does in the authentication dialog while it is shown.
struct AuthInput {
    // Whether to click the protection tick box. The click toggles, so true gives a ticked box only
    // if it was clear before.
    bool protect = false;
    QString userName;
    QString password;
};

// 32 hexadecimal digits each, the form of an MD5 digest in text. The tests use them only as stored
// values and never check a typed name or password against them.
const std::u16string LegacyUser = u"0123456789abcdef0123456789abcdef";
const std::u16string LegacyPassword = u"fedcba9876543210fedcba9876543210";

// One window with its dialog, a database file in a fresh directory and every message box recorded.
class Harness {
public:
    // The window already exists when this body runs, as members are built first. DatabasePath is
    // shared by the whole program and is set here, after the window's constructor, so that this
    // test's file is the one in force at the first show().
    Harness() {
        auth = new TFrmAuth(&window);
        window.setAuthDialog(auth);
        DatabasePath = dir.filePath(QStringLiteral("cvor.db")).toStdU16String();
        // The responder takes the place of real boxes, which would wait for a user. It keeps a
        // pointer to this harness, so the harness must stay where it is until the destructor
        // removes the responder.
        MessageBoxes::setResponder(
            [this](MessageBoxes::Kind kind, const QString& text, const QString& title) {
                boxes.push_back({kind, text, title});
                return answer;
            });
    }
    // Runs before the members are destroyed, so nothing can reach `boxes` through the responder
    // once they are gone.
    ~Harness() { MessageBoxes::setResponder(nullptr); }

    QString databaseFile() const { return QString::fromStdU16String(DatabasePath); }

    // Writes to the file directly, past the window, as if the row had been there before or another
    // program had added it. InitDatabase() comes first because the file may not exist yet.
    void store(const std::u16string& port, const std::u16string& user = {},
               const std::u16string& password = {}) {
        InitDatabase();
        StorePortProfile({port, user, password});
    }

    // Reads the file, while captions() reads the widget. Tests compare both, since a row could
    // vanish from one and stay in the other.
    std::vector<std::u16string> storedPorts() const {
        std::vector<std::u16string> ports;
        for (const PortProfile& profile : LoadPortProfiles())
            ports.push_back(profile.port);
        return ports;
    }

    QStringList captions() const {
        QStringList result;
        for (int row = 0; row < window.lstport->rowCount(); ++row)
            result << window.lstport->item(row, 0)->text();
        return result;
    }

    // Clicks the add button; the dialog, when it comes, gets the input and "Finalize".
    void add(int port, const AuthInput& input) {
        // The value is set before the click because the add button takes the port from the spin
        // box. The timer is started before the click too: the click does not return while the
        // dialog is open, so the input has to come from the dialog's own event loop.
        window.sport->setValue(port);
        // With the dialog as context, the call is dropped if the dialog is destroyed first. When
        // no dialog opens, the call finds it hidden and leaves dialogShown as it was.
        QTimer::singleShot(0, auth, [this, input] {
            if (!auth->isVisible())
                return;
            dialogShown = true;
            if (input.protect)
                auth->cauth->click();
            auth->edtusr->setText(input.userName);
            auth->edtpwd->setText(input.password);
            auth->SpeedButton2->click();
        });
        QTest::mouseClick(window.spadd, Qt::LeftButton);
        // Runs the timer if the click opened no dialog. Left pending, it would fire during a later
        // add and finish that dialog with the wrong input.
        QCoreApplication::processEvents();
    }

    // Replaces the selection rather than adding to it. The Rows flag selects whole rows, although
    // each index names only column 0.
    void select(std::initializer_list<int> rows) {
        window.lstport->clearSelection();
        for (const int row : rows)
            window.lstport->selectionModel()->select(window.lstport->model()->index(row, 0),
                                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Declared before the window and so destroyed after it: the folder with the database file is
    // still there while the window is taken down.
    QTemporaryDir dir;
    TFrmMain window;
    // The harness does not delete the dialog; the window is given to it as its parent.
    TFrmAuth* auth = nullptr;
    std::vector<Box> boxes;
    // Yes by default, so deletions go through unless a test sets No before it triggers the action.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    bool dialogShown = false;
};

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot whose name ends in
// _data fills a table, and the slot of the same name without the ending then runs once for each
// row. State does not carry over through the harness, as tests that use one build their own.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void windowAsDesigned();
    void firstShowCreatesTheFileAndLaterShowsDoNotReload();
    void chosenFileIsServedAndNamed();
    void hideAndShowDoesNotDuplicateRows();
    void olderCredentialFormIsNamedInTheTooltip();
    void storedRowsLoad_data();
    void storedRowsLoad();
    void portThatIsNotANumberStopsTheLoad();
    void addingOpenThenSamePortAgain();
    void addingProtectedStoresTheNewCredentialForm();
    void addingReplacesAStoredRowTheListDidNotShow();
    void portZeroIsRefused_data();
    void portZeroIsRefused();
    void dialogClosedWithoutFinalizeCancels_data();
    void dialogClosedWithoutFinalizeCancels();
    void deletingFirstAndThirdOfThree();
    void cleanAllEmptiesListAndFile();
    void answeringNoChangesNothing_data();
    void answeringNoChangesNothing();
    void nothingToDeleteShowsNoBox_data();
    void nothingToDeleteShowsNoBox();
    void databaseFailureShowsTheErrorBox();
    void failedStoreKeepsTheRowAndTheDialogContents();
    void errorBoxAddsAFullStop_data();
    void errorBoxAddsAFullStop();
    void failureInAnyEventReachesTheErrorBox();
    void editingItemsNeedOneRowRunningOrNot();
    void allowedClientsAreSavedShownAfterRestartAndGoWithTheirRow();
    void usersMakeAPortSecureAndGoWithTheirRow();
    void destinationsAreSavedShownAfterRestartAndGoWithTheirRow();
    void portSettingsAreSavedShownAfterRestartAndGoWithTheirRow();
};

void TestMainWindow::windowAsDesigned() {
    Harness h;
    h.window.show();
    QCOMPARE(h.window.windowTitle(), QStringLiteral("Orvanel5 v1.0 - Calverin"));
    QCOMPARE(h.window.size(), QSize(249, 262));
    QCOMPARE(h.window.sphide->x(), 96);
    QCOMPARE(h.window.sport->value(), 1604);
    QCOMPARE(h.window.sport->maximum(), 65535);
    // Start and stop share one place, so exactly one of them may be shown; in the idle state it is
    // start. isHidden() asks about the button itself and does not depend on whether the window is
    // shown.
    QVERIFY(!h.window.btnstart->isHidden());
    QVERIFY(h.window.btnstop->isHidden());
    QCOMPARE(h.window.btnstart->geometry(), h.window.btnstop->geometry());
    QCOMPARE(h.window.Tray->toolTip(), QStringLiteral("Calverin Orvanel5"));
    QCOMPARE(h.window.trayIconIndex(), 4);
    // The buttons that show only a picture say what they do.
    QCOMPARE(h.window.spadd->toolTip(), QStringLiteral("Add this port to the list"));
    QCOMPARE(h.window.sphide->toolTip(), QStringLiteral("Hide the window to the tray"));
    // System menu and minimise; no maximise, and a fixed size besides.
    const Qt::WindowFlags flags = h.window.windowFlags();
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes are what makes the window's size fixed.
    QCOMPARE(h.window.minimumSize(), h.window.maximumSize());
}

void TestMainWindow::firstShowCreatesTheFileAndLaterShowsDoNotReload() {
    Harness h;
    QVERIFY(!QFile::exists(h.databaseFile()));
    h.window.show();
    QVERIFY(QFile::exists(h.databaseFile()));
    QCOMPARE(h.window.lstport->rowCount(), 0);

    // Stored past the window after its first load. The next show leaves the list empty, which
    // proves that a list once read is not read again.
    h.store(u"1604");
    h.window.hide();
    h.window.show();
    QCOMPARE(h.window.lstport->rowCount(), 0);
    QVERIFY(h.boxes.empty());
}

// A file chosen on the command line (--db) is the one the window loads, not the one it would find, and the
// window names it in its tooltip.
void TestMainWindow::chosenFileIsServedAndNamed() {
    // Uses no harness, since the window must get its file through the constructor here. The loop
    // leaves DatabasePath on the other file, so the window has to switch it to the chosen one
    // itself; ports 1604 and 8080 tell which file was read.
    QTemporaryDir dir;
    const std::u16string chosen = dir.filePath(QStringLiteral("chosen.db")).toStdU16String();
    const std::u16string other = dir.filePath(QStringLiteral("cvor.db")).toStdU16String();
    for (const auto& [file, port] : {std::pair{chosen, u"1604"}, std::pair{other, u"8080"}}) {
        DatabasePath = file;
        InitDatabase();
        StorePortProfile({port, {}, {}});
    }
    QStringList boxes;
    MessageBoxes::setResponder([&](MessageBoxes::Kind, const QString& text, const QString&) {
        boxes << text;
        return QMessageBox::Ok;
    });
    {
        // The inner block ends the window's life while the responder and the list it writes to are
        // still in place.
        TFrmMain window(nullptr, chosen);
        window.show();
        QCOMPARE(QString::fromStdU16String(DatabasePath), QString::fromStdU16String(chosen));
        QCOMPARE(window.lstport->rowCount(), 1);
        QCOMPARE(window.lstport->item(0, 0)->text(), QStringLiteral("1604"));
        QCOMPARE(window.toolTip(), QStringLiteral("Port list: ") + QString::fromStdU16String(chosen));
    }
    MessageBoxes::setResponder(nullptr);
    // On failure the texts of the unexpected boxes are printed, which tells more than their
    // number.
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(u'\n')));
}

void TestMainWindow::hideAndShowDoesNotDuplicateRows() {
    Harness h;
    h.store(u"1604");
    // An open and a protected row, so that a second load would show up as four captions instead of
    // two.
    h.store(u"8080", LegacyUser, LegacyPassword);
    h.window.show();
    h.window.hide();
    h.window.show();
    QCOMPARE(h.captions(), (QStringList{"1604", "8080"}));
}

// A port whose own credential is an MD5 digest says so, and how to store it again as Argon2id.
void TestMainWindow::olderCredentialFormIsNamedInTheTooltip() {
    Harness h;
    h.store(u"1604");
    h.store(u"8080", LegacyUser, LegacyPassword);
    h.window.show();
    // The open port holds no credential, so there is nothing to warn about and its tooltip stays
    // empty.
    QCOMPARE(h.window.lstport->item(0, 0)->toolTip(), QString());
    QCOMPARE(
        h.window.lstport->item(1, 0)->toolTip(),
        QStringLiteral("Own credential kept as an MD5 digest, a weaker form than Argon2id: store it again "
                       "with orvanel5d user 8080 credential NAME"));
}

// The first three columns are stored as they stand; the other four are what the list and its entry
// must show after the load.
void TestMainWindow::storedRowsLoad_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("entryUser");
    QTest::addColumn<QString>("entryPassword");

    const QString user = QString::fromStdU16String(LegacyUser);
    const QString password = QString::fromStdU16String(LegacyPassword);
    QTest::newRow("open") << "1604"
                          << ""
                          << ""
                          << "1604"
                          << "OPEN"
                          << ""
                          << "";
    QTest::newRow("both digests") << "1605" << user << password << "1605"
                                  << "SECURE" << user << password;
    // One credential alone is enough to make the port SECURE. The empty one stays empty in the
    // entry and is not filled from the other.
    QTest::newRow("username only") << "1606" << user << ""
                                   << "1606"
                                   << "SECURE" << user << "";
    QTest::newRow("password only") << "1607"
                                   << "" << password << "1607"
                                   << "SECURE"
                                   << "" << password;
    // Blanks and control characters are trimmed from both ends on loading. Here nothing is left of
    // either text, so the port counts as OPEN although neither stored field was empty.
    QTest::newRow("blanks and controls only") << "1608"
                                              << " \t"
                                              << "\x01 "
                                              << "1608"
                                              << "OPEN"
                                              << ""
                                              << "";
    // Tab, blank and newline around a value go, and the digests between them come through
    // unchanged.
    QTest::newRow("padded texts") << "\t1609 "
                                  << " " + user + "\n"
                                  << password + " "
                                  << "1609"
                                  << "SECURE" << user << password;
    // The caption keeps the number as stored while the entry's port is 0. A plain cast to 16 bits
    // would give 70000 - 65536 = 4464, a valid port that nobody chose.
    QTest::newRow("above 16 bits") << "70000"
                                   << ""
                                   << ""
                                   << "70000"
                                   << "OPEN"
                                   << ""
                                   << "";
}

void TestMainWindow::storedRowsLoad() {
    QFETCH(QString, port);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, caption);
    QFETCH(QString, security);
    QFETCH(QString, entryUser);
    QFETCH(QString, entryPassword);

    Harness h;
    h.store(port.toStdU16String(), user.toStdU16String(), password.toStdU16String());
    h.window.show();
    QCOMPARE(h.captions(), QStringList{caption});
    QCOMPARE(h.window.lstport->item(0, 1)->text(), security);
    QCOMPARE(h.window.rowIcon(0), 0);
    const TListenObj* entry = h.window.rowEntry(0);
    // A number out of range is never cast into it: the row fails at Launch with its reason.
    QCOMPARE(entry->getPort(), caption.toInt() <= 65535 ? static_cast<std::uint16_t>(caption.toInt()) : 0);
    QCOMPARE(entry->getAuth(), security == "SECURE");
    QCOMPARE(QString::fromStdU16String(entry->getUserName()), entryUser);
    QCOMPARE(QString::fromStdU16String(entry->getPassword()), entryPassword);
    // Loading only fills the list: no listener object exists for a row that has not been launched.
    QVERIFY(!entry->getSocks5());
}

// The bad port stands between two good ones. The row before it stays in the list, and the load
// ends there, so 1606 does not appear even though its own text is fine.
void TestMainWindow::portThatIsNotANumberStopsTheLoad() {
    Harness h;
    h.store(u"1604");
    h.store(u"abc");
    h.store(u"1606");
    h.window.show();
    QCOMPARE(h.captions(), QStringList{"1604"});
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.boxes[0].text, QStringLiteral("'abc' is not a valid integer value."));
    QCOMPARE(h.boxes[0].title, QStringLiteral("Calverin Orvanel5"));

    // The list counts as read: no second attempt, no second box.
    h.window.hide();
    h.window.show();
    QCOMPARE(h.captions(), QStringList{"1604"});
    QCOMPARE(h.boxes.size(), std::size_t(1));
}

void TestMainWindow::addingOpenThenSamePortAgain() {
    Harness h;
    h.window.show();
    h.add(1604, {});
    QVERIFY(h.dialogShown);
    QCOMPARE(h.captions(), QStringList{"1604"});
    QCOMPARE(h.window.lstport->item(0, 1)->text(), QStringLiteral("OPEN"));
    QCOMPARE(h.window.rowIcon(0), 0);
    QVERIFY(!h.window.rowEntry(0)->getAuth());
    // An open port is stored with two empty credentials, not with hashes of empty texts.
    QCOMPARE(LoadPortProfiles(), (std::vector<PortProfile>{{u"1604", u"", u""}}));

    h.dialogShown = false;
    // A marker in the hidden dialog. A duplicate port is refused before the dialog is touched, so
    // the marker must survive and the input for bob must go unused.
    h.auth->edtusr->setText(QStringLiteral("left behind"));
    h.add(1604, {true, "bob", "pw"});
    QVERIFY(!h.dialogShown);
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.boxes[0].kind, MessageBoxes::Kind::Error);
    QCOMPARE(h.boxes[0].text, QStringLiteral("This port is already in the list, please chose another one !"));
    QCOMPARE(h.boxes[0].title, QStringLiteral("Port Already added"));
    QCOMPARE(h.captions(), QStringList{"1604"});
    QCOMPARE(LoadPortProfiles(), (std::vector<PortProfile>{{u"1604", u"", u""}}));
    QCOMPARE(h.auth->edtusr->text(), QStringLiteral("left behind"));
}

// Follows typed credentials from the dialog into the row and the file. Both the user name and the
// password are kept as hashes, so they are checked with VerifyCredential() and not by comparing
// texts.
void TestMainWindow::addingProtectedStoresTheNewCredentialForm() {
    Harness h;
    h.window.show();
    h.add(1080, {true, " alice ", "s3cret"});
    QCOMPARE(h.captions(), QStringList{"1080"});
    QCOMPARE(h.window.lstport->item(0, 1)->text(), QStringLiteral("SECURE"));
    const TListenObj* entry = h.window.rowEntry(0);
    QVERIFY(entry->getAuth());
    QCOMPARE(entry->getPort(), std::uint16_t(1080));
    const std::string user = QString::fromStdU16String(entry->getUserName()).toStdString();
    const std::string password = QString::fromStdU16String(entry->getPassword()).toStdString();
    QVERIFY(!IsLegacyDigest(user));
    // Typed texts are taken as they are, blanks included.
    QVERIFY(VerifyCredential(user, " alice "));
    QVERIFY(!VerifyCredential(user, "alice"));
    QVERIFY(VerifyCredential(password, "s3cret"));
    // The file holds the very strings the row's entry holds. Hashing once for the row and again
    // for the file would break this wherever the hash is salted, although both would still verify.
    QCOMPARE(LoadPortProfiles(),
             (std::vector<PortProfile>{{u"1080", entry->getUserName(), entry->getPassword()}}));
    // After a successful add the dialog is cleared, so the next port does not start with this
    // one's user name and password.
    QVERIFY(!h.auth->cauth->isChecked());
    QVERIFY(h.auth->edtusr->text().isEmpty());
    QVERIFY(h.auth->edtpwd->text().isEmpty());
}

void TestMainWindow::addingReplacesAStoredRowTheListDidNotShow() {
    Harness h;
    h.window.show();
    // Stored after the list was read, so the window does not know of it and the check for a
    // duplicate lets 1604 through. The add must then replace the stored row: one row stays, and
    // its old credentials are gone.
    h.store(u"1604", LegacyUser, LegacyPassword);
    h.add(1604, {});
    QCOMPARE(h.captions(), QStringList{"1604"});
    QCOMPARE(LoadPortProfiles(), (std::vector<PortProfile>{{u"1604", u"", u""}}));
}

// Port 0 would make the system pick a port no client can be told of, and a number past 65535 is no port: the
// runner refuses them in the same words. A digit typed past the maximum stays, rather than vanishing.
void TestMainWindow::portZeroIsRefused_data() {
    QTest::addColumn<QString>("typed"); // into the spin edit's text; "set to 0" sets the value instead
    QTest::addColumn<QString>("reason");
    const QString zero = QStringLiteral("Port 0 cannot be used: choose a port from 1 to 65535");
    QTest::newRow("set to 0") << QStringLiteral("set to 0") << zero;
    QTest::newRow("emptied text") << QString() << zero;
    QTest::newRow("typed past the highest port")
        << QStringLiteral("70000")
        << QStringLiteral("Port 70000 cannot be used: choose a port from 1 to 65535");
}

void TestMainWindow::portZeroIsRefused() {
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    Harness h;
    h.window.show();
    if (typed == QStringLiteral("set to 0")) {
        h.window.sport->setValue(0);
    } else {
        // The text is typed into the line edit inside the spin box, because setValue() would clamp
        // 70000 to the maximum. The comparison after the typing makes sure that the digits really
        // stayed; for the empty case, typing nothing leaves the field cleared.
        auto* edit = h.window.sport->findChild<QLineEdit*>();
        edit->clear();
        QTest::keyClicks(edit, typed);
        QCOMPARE(edit->text(), typed);
    }
    bool dialogShown = false;
    // Harness::add() is not used here, since it sets the spin box's value and would wipe out the
    // typed text. The locals captured by reference are still alive when the call runs, at the
    // latest in processEvents() below.
    QTimer::singleShot(0, h.auth, [&] {
        dialogShown = h.auth->isVisible();
        if (dialogShown)
            h.auth->SpeedButton2->click();
    });
    QTest::mouseClick(h.window.spadd, Qt::LeftButton);
    QCoreApplication::processEvents();
    QVERIFY(!dialogShown);
    QCOMPARE(h.window.lstport->rowCount(), 0);
    // Either form of nothing stored will do: no file at all, or a file without rows.
    QVERIFY(!QFile::exists(h.databaseFile()) || h.storedPorts().empty());
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.boxes[0].kind, MessageBoxes::Kind::Error);
    QCOMPARE(h.boxes[0].text, reason);
    QCOMPARE(h.boxes[0].title, QStringLiteral("Invalid Port"));
}

void TestMainWindow::dialogClosedWithoutFinalizeCancels_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("protect");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    // Three ways to close times four states of the dialog give 12 rows. The tick box and the texts
    // vary because a complete input must be dropped just as an empty one is.
    for (const char* how : {"close", "escape", "reject"}) {
        QTest::addRow("%s, not ticked", how) << how << false << ""
                                             << "";
        QTest::addRow("%s, ticked, both blank", how) << how << true << ""
                                                     << "";
        QTest::addRow("%s, ticked, username only", how) << how << true << "alice"
                                                        << "";
        QTest::addRow("%s, ticked, both given", how) << how << true << "alice"
                                                     << "s3cret";
    }
}

// The window manager's close button (close()), Esc or any other reject is a cancel: no row, nothing stored,
// whatever the dialog holds; the dialog keeps what was typed. Finalize still adds (the other add tests).
void TestMainWindow::dialogClosedWithoutFinalizeCancels() {
    QFETCH(QString, how);
    QFETCH(bool, protect);
    QFETCH(QString, user);
    QFETCH(QString, password);

    Harness h;
    h.window.show();
    h.window.sport->setValue(1080);
    bool shown = false;
    // The dialog has to be closed from inside its own event loop, as in Harness::add(). `shown`
    // records that it really opened; without it the test would also pass if the click did nothing.
    QTimer::singleShot(0, h.auth, [&] {
        shown = h.auth->isVisible();
        if (!shown)
            return;
        if (protect)
            h.auth->cauth->click();
        h.auth->edtusr->setText(user);
        h.auth->edtpwd->setText(password);
        if (how == QLatin1String("escape"))
            QTest::keyClick(h.auth->edtusr, Qt::Key_Escape);
        else if (how == QLatin1String("close"))
            h.auth->close();
        else
            h.auth->reject();
        // A last resort, so that a dialog that ignored the above cannot hang the test; Finalize was not
        // pressed either way.
        if (h.auth->isVisible())
            h.auth->done(QDialog::Rejected);
    });
    QTest::mouseClick(h.window.spadd, Qt::LeftButton);
    QCoreApplication::processEvents();
    QVERIFY(shown);
    QVERIFY(!h.auth->isVisible());
    QVERIFY(h.boxes.empty());
    QCOMPARE(h.window.lstport->rowCount(), 0);
    QVERIFY(h.storedPorts().empty());
    // Cancelling, unlike a successful add, leaves the tick box and both texts as they were.
    QCOMPARE(h.auth->isAuthChecked(), protect);
    QCOMPARE(h.auth->userNameText(), user);
    QCOMPARE(h.auth->passwordText(), password);

    // The next add, finished with Finalize, goes through as before.
    if (h.auth->isAuthChecked())
        h.auth->cauth->click();
    // The tick box had to be cleared first, because add() clicks it only for a protected port and
    // would otherwise have added this one as SECURE. The texts need no clearing: add() overwrites
    // them.
    h.add(1080, {});
    QCOMPARE(h.captions(), QStringList{"1080"});
    QCOMPARE(h.window.lstport->item(0, 1)->text(), QStringLiteral("OPEN"));
}

void TestMainWindow::deletingFirstAndThirdOfThree() {
    Harness h;
    for (const auto* port : {u"1601", u"1602", u"1603"})
        h.store(port);
    h.window.show();
    // Two rows that are not neighbours. Once row 0 is removed, the third row moves from index 2 to
    // index 1, so a deletion working with stale indexes would take the wrong one; 1602 must be
    // what is left in the list and in the file.
    h.select({0, 2});
    h.window.Deleteselecteditems1->trigger();
    // One question covers the whole selection, not one for each row.
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.boxes[0].kind, MessageBoxes::Kind::Question);
    QCOMPARE(h.boxes[0].text, QStringLiteral("This action will delete selected items. Are you sure ?"));
    QCOMPARE(h.boxes[0].title, QStringLiteral("Are you sure ?"));
    QCOMPARE(h.captions(), QStringList{"1602"});
    QCOMPARE(h.storedPorts(), std::vector<std::u16string>{u"1602"});
}

void TestMainWindow::cleanAllEmptiesListAndFile() {
    Harness h;
    for (const auto* port : {u"1601", u"1602"})
        h.store(port);
    h.window.show();
    // Nothing is selected here: this action works on the whole list.
    h.window.Cleanall1->trigger();
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.boxes[0].kind, MessageBoxes::Kind::Question);
    QCOMPARE(h.boxes[0].text, QStringLiteral("This action will reset the whole list?"));
    QCOMPARE(h.boxes[0].title, QStringLiteral("Are you sure ?"));
    QCOMPARE(h.window.lstport->rowCount(), 0);
    QVERIFY(h.storedPorts().empty());
}

void TestMainWindow::answeringNoChangesNothing_data() {
    QTest::addColumn<bool>("cleanAll");
    QTest::newRow("Delete selected item(s)") << false;
    QTest::newRow("Clean all") << true;
}

void TestMainWindow::answeringNoChangesNothing() {
    QFETCH(bool, cleanAll);
    Harness h;
    for (const auto* port : {u"1601", u"1602"})
        h.store(port);
    h.window.show();
    // Both rows are selected so that the delete action, too, has something to ask about. Without a
    // selection it would show no box, and the count below would fail.
    h.select({0, 1});
    h.answer = QMessageBox::No;
    (cleanAll ? h.window.Cleanall1 : h.window.Deleteselecteditems1)->trigger();
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.captions(), (QStringList{"1601", "1602"}));
    QCOMPARE(h.storedPorts(), (std::vector<std::u16string>{u"1601", u"1602"}));
}

void TestMainWindow::nothingToDeleteShowsNoBox_data() {
    QTest::addColumn<bool>("storeRow");
    QTest::addColumn<bool>("cleanAll");
    // Each action meets its own kind of nothing: a list with a row but no selection, and a list
    // without rows.
    QTest::newRow("Delete selected item(s), nothing selected") << true << false;
    QTest::newRow("Clean all, empty list") << false << true;
}

void TestMainWindow::nothingToDeleteShowsNoBox() {
    QFETCH(bool, storeRow);
    QFETCH(bool, cleanAll);
    Harness h;
    if (storeRow)
        h.store(u"1601");
    h.window.show();
    (cleanAll ? h.window.Cleanall1 : h.window.Deleteselecteditems1)->trigger();
    // The check comes before the question, so the user is not asked to confirm an action that
    // would do nothing.
    QVERIFY(h.boxes.empty());
    QCOMPARE(h.window.lstport->rowCount(), storeRow ? 1 : 0);
}

void TestMainWindow::databaseFailureShowsTheErrorBox() {
    Harness h;
    // Kept so that the path can be put back for the second half of the test.
    const std::u16string reachable = DatabasePath;
    h.store(u"1604");
    // SQLite can create a missing file but not a missing folder, so opening this path fails.
    DatabasePath = h.dir.filePath(QStringLiteral("missing/cvor.db")).toStdU16String();
    h.window.show();
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.boxes[0].kind, MessageBoxes::Kind::Error);
    QCOMPARE(h.boxes[0].title, QStringLiteral("Calverin Orvanel5"));
    QVERIFY(!h.boxes[0].text.isEmpty());
    // The exact words are SQLite's and are not compared; the test only asks for some text that
    // ends with a full stop.
    QVERIFY(h.boxes[0].text.endsWith(u'.'));
    QCOMPARE(h.window.lstport->rowCount(), 0);

    // A failed load is tried again at the next show.
    DatabasePath = reachable;
    h.window.hide();
    h.window.show();
    QCOMPARE(h.captions(), QStringList{"1604"});
    // Still the one box from the first attempt: the second load succeeded without another message.
    // This differs from a port that is not a number, after which the list counts as read.
    QCOMPARE(h.boxes.size(), std::size_t(1));
}

void TestMainWindow::failedStoreKeepsTheRowAndTheDialogContents() {
    Harness h;
    h.window.show();
    // Changed after the first show, so the load went well and only the store that follows the add
    // can fail.
    DatabasePath = h.dir.filePath(QStringLiteral("missing/cvor.db")).toStdU16String();
    h.add(1604, {true, "carol", "pw"});
    QCOMPARE(h.boxes.size(), std::size_t(1));
    QCOMPARE(h.boxes[0].kind, MessageBoxes::Kind::Error);
    QCOMPARE(h.boxes[0].title, QStringLiteral("Calverin Orvanel5"));
    // The row joins the list before the store is tried, and the failure does not take it out
    // again. The dialog is cleared only after a store that worked, so the typed input is still
    // there.
    QCOMPARE(h.captions(), QStringList{"1604"});
    QVERIFY(h.auth->cauth->isChecked());
    QCOMPARE(h.auth->edtusr->text(), QStringLiteral("carol"));
}

// The rows fit a comparison by character code: a full stop is added when the last character's code
// is above that of the full stop, 46. Letters lie above it, while the exclamation mark (33) and
// the blank (32) lie below and add nothing. An empty message has no last character and stays
// empty.
void TestMainWindow::errorBoxAddsAFullStop_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "unable to open database file"
                            << "unable to open database file.";
    QTest::newRow("full stop") << "disk I/O error."
                               << "disk I/O error.";
    QTest::newRow("exclamation mark") << "failed!"
                                      << "failed!";
    QTest::newRow("blank") << "failed "
                           << "failed ";
    // The slash has code 47, one above the full stop, so it marks the border of the rule.
    QTest::newRow("slash, the code after the full stop") << "a/"
                                                         << "a/.";
    QTest::newRow("empty") << ""
                           << "";
}

void TestMainWindow::errorBoxAddsAFullStop() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    std::vector<Box> boxes;
    MessageBoxes::setResponder([&boxes](MessageBoxes::Kind kind, const QString& text, const QString& title) {
        boxes.push_back({kind, text, title});
        return QMessageBox::Ok;
    });
    // Called without a window or a harness, so the responder is set and removed by hand. It must
    // go before `boxes` does, since it writes there.
    OrvanelApplication::showError(message);
    MessageBoxes::setResponder(nullptr);
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0].text, shown);
}

namespace {

// A receiver whose event handler fails the way a database operation does.
class FailingReceiver : public QObject {
public:
    // Throws for whatever event arrives, so the test does not depend on the type it sends.
    bool event(QEvent*) override { throw ESQLiteException(u"disk I/O error"); }
};

} // namespace

void TestMainWindow::failureInAnyEventReachesTheErrorBox() {
    std::vector<Box> boxes;
    MessageBoxes::setResponder([&boxes](MessageBoxes::Kind kind, const QString& text, const QString& title) {
        boxes.push_back({kind, text, title});
        return QMessageBox::Ok;
    });
    FailingReceiver receiver;
    QEvent event(QEvent::User);
    // sendEvent() hands the event over through the application object's notify(), which is where
    // the exception has to be caught. Nothing here catches it: if it came through, the test would
    // fail instead of finding one box.
    QCoreApplication::sendEvent(&receiver, &event);
    MessageBoxes::setResponder(nullptr);
    QCOMPARE(boxes.size(), std::size_t(1));
    QCOMPARE(boxes[0].kind, MessageBoxes::Kind::Error);
    QCOMPARE(boxes[0].text, QStringLiteral("disk I/O error."));
    QCOMPARE(boxes[0].title, QStringLiteral("Calverin Orvanel5"));
}

// Runs `check` on a second window over the same file, as after a restart of the program; `window` owns
// the message boxes again afterwards.
void afterRestart(TFrmMain& window, const std::function<void(TFrmMain&)>& check) {
    {
        // The path is saved and set again because building a window without a chosen file may
        // point DatabasePath elsewhere. It must be back before show(), which does the loading.
        const std::u16string path = DatabasePath;
        TFrmMain restarted;
        DatabasePath = path;
        restarted.show();
        check(restarted);
    }
    // The second window is already destroyed here, as the block above has ended. Boxes must have
    // an owner that still exists, so the first window takes them back.
    MessageBoxes::setOwner(&window);
}

// The application object is the one the program uses, so failures reach its error box.
void TestMainWindow::editingItemsNeedOneRowRunningOrNot() {
    Harness h;
    for (const auto* port : {u"1601", u"1602"})
        h.store(port);
    h.window.show();
    const QList<QAction*> items = h.window.pop->actions();
    // The entries are checked by position, so adding or moving a menu item means renumbering the
    // lines below.
    QCOMPARE(items.size(), 10);
    QCOMPARE(items[0]->text(), QStringLiteral("Delete selected item(s)"));
    QVERIFY(items[1]->isSeparator());
    QCOMPARE(items[2]->text(), QStringLiteral("Clean all"));
    QVERIFY(items[3]->isSeparator());
    QCOMPARE(items[4], h.window.Allowedclients1);
    QCOMPARE(items[4]->text(), QStringLiteral("Allowed clients..."));
    QCOMPARE(items[5], h.window.Portsettings1);
    QCOMPARE(items[5]->text(), QStringLiteral("Port settings..."));
    QCOMPARE(items[6], h.window.Users1);
    QCOMPARE(items[6]->text(), QStringLiteral("Users..."));
    QCOMPARE(items[7], h.window.Destinations1);
    QCOMPARE(items[7]->text(), QStringLiteral("Destinations..."));
    // "Connections..." belongs to the running state.
    QCOMPARE(items[8], h.window.Connections1);
    // The action is in the menu from the start and is only hidden while nothing is served, so the
    // count of ten includes it.
    QVERIFY(!items[8]->isVisible());
    QCOMPARE(items[9], h.window.Log2);
    QCOMPARE(items[9]->text(), QStringLiteral("Log..."));

    // The four items edit one port, and what they store applies at once, serving or not.
    const auto enabled = [&h](bool expected) {
        return h.window.Allowedclients1->isEnabled() == expected &&
               h.window.Portsettings1->isEnabled() == expected && h.window.Users1->isEnabled() == expected &&
               h.window.Destinations1->isEnabled() == expected;
    };
    QVERIFY(enabled(false));
    h.select({1});
    QVERIFY(enabled(true));
    // With two rows it would be unclear which port to edit, so the items are disabled as they are
    // with none.
    h.select({0, 1});
    QVERIFY(enabled(false));
    h.select({0});
    // Launching and stopping must leave the items enabled, as the selection stays at one row.
    h.window.launch(true);
    QVERIFY(enabled(true));
    h.window.launch(false);
    QVERIFY(enabled(true));
}

void TestMainWindow::allowedClientsAreSavedShownAfterRestartAndGoWithTheirRow() {
    Harness h;
    for (const auto* port : {u"1601", u"1602"})
        h.store(port);
    h.window.show();
    h.select({0});
    // trigger() does not return while the dialog is open, so what the user does there is queued
    // first. The same pattern serves the other dialog tests below.
    QTimer::singleShot(0, h.window.rulesDialog, [&h] {
        QVERIFY(h.window.rulesDialog->isVisible());
        QCOMPARE(h.window.rulesDialog->edtnetworks->toPlainText(), QString());
        h.window.rulesDialog->edtnetworks->setPlainText(QStringLiteral("192.168.1.0/24\n127.0.0.1/32\n"));
        h.window.rulesDialog->btnsave->click();
    });
    h.window.Allowedclients1->trigger();

    const QString line = QStringLiteral("Allowed clients: 192.168.1.0/24, 127.0.0.1");
    QVERIFY(LoadClientRules() == (ClientRules{{u"1601", {u"192.168.1.0/24", u"127.0.0.1"}}}));
    // Both columns of the row carry the tooltip, and the neighbouring row gets none, so the rule
    // went to the selected port alone.
    QCOMPARE(h.window.lstport->item(0, 0)->toolTip(), line);
    QCOMPARE(h.window.lstport->item(0, 1)->toolTip(), line);
    QCOMPARE(h.window.lstport->item(1, 0)->toolTip(), QString());
    QCOMPARE(h.window.rowEntry(0)->getAllowedClients(),
             (std::vector<std::u16string>{u"192.168.1.0/24", u"127.0.0.1"}));

    // The second window knows only what is in the file, so this proves that the rules were stored
    // and not merely kept in the first window's row.
    afterRestart(h.window, [&](TFrmMain& restarted) {
        QCOMPARE(restarted.lstport->item(0, 0)->toolTip(), line);
        QCOMPARE(restarted.rowEntry(0)->getAllowedClients(), h.window.rowEntry(0)->getAllowedClients());
    });

    // The dialog opens with the row's list; Cancel keeps it.
    QTimer::singleShot(0, h.window.rulesDialog, [&h] {
        QCOMPARE(h.window.rulesDialog->edtnetworks->toPlainText(),
                 QStringLiteral("192.168.1.0/24\n127.0.0.1"));
        // Emptied and then cancelled: had the change been taken over, the tooltip checked below
        // would have lost its line.
        h.window.rulesDialog->edtnetworks->setPlainText(QString());
        h.window.rulesDialog->btncancel->click();
    });
    h.window.Allowedclients1->trigger();
    QCOMPARE(h.window.lstport->item(0, 0)->toolTip(), line);

    // Row 0 is still selected from the start of the test, and the harness answers Yes. The rules
    // must go with the port; left behind, they would apply again to a port added later under the
    // same number.
    h.window.Deleteselecteditems1->trigger();
    QCOMPARE(h.captions(), QStringList{"1602"});
    QVERIFY(LoadClientRules().empty());
}

// Destination rules made in the dialog are stored in order, summarised in the row's tooltip, read again
// after a restart and go with their row.
void TestMainWindow::destinationsAreSavedShownAfterRestartAndGoWithTheirRow() {
    Harness h;
    for (const auto* port : {u"1601", u"1602"})
        h.store(port);
    h.window.show();
    h.select({0});
    // Fetched once, since the window keeps the same dialog object for both openings in this test.
    DestinationsDialog* dialog = h.window.destinationsDialog;
    QTimer::singleShot(0, dialog, [dialog] {
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->lstrules->count(), 0);
        dialog->cbaction->setCurrentText(QStringLiteral("allow"));
        dialog->edttarget->setText(QStringLiteral("127.0.0.1"));
        dialog->btnadd->click();
        // One click adds five deny rules for private address ranges, after the rule already there;
        // with the allow rule that makes the six checked below.
        dialog->btnprivate->click();
        dialog->btnsave->click();
    });
    h.window.Destinations1->trigger();

    const std::vector<std::u16string> stored = {u"allow 127.0.0.1",    u"deny 10.0.0.0/8",
                                                u"deny 172.16.0.0/12", u"deny 192.168.0.0/16",
                                                u"deny 100.64.0.0/10", u"deny fc00::/7"};
    QVERIFY(h.window.rowEntry(0)->getPortSettings().destinations == stored);
    // The tooltip names the first four rules and counts the rest: 6 - 4 = 2 more.
    const QString line = QStringLiteral("Destinations: allow 127.0.0.1, deny 10.0.0.0/8, deny 172.16.0.0/12, "
                                        "deny 192.168.0.0/16 and 2 more");
    QCOMPARE(h.window.lstport->item(0, 0)->toolTip(), line);
    QCOMPARE(h.window.lstport->item(1, 0)->toolTip(), QString());
    afterRestart(h.window, [&](TFrmMain& restarted) {
        QCOMPARE(restarted.lstport->item(0, 0)->toolTip(), line);
        QVERIFY(restarted.rowEntry(0)->getPortSettings().destinations == stored);
    });

    // The dialog opens with the row's rules; Cancel keeps them.
    QTimer::singleShot(0, dialog, [dialog] {
        QCOMPARE(dialog->lstrules->count(), 6);
        // Only the dialog's own list is emptied. The row keeps its six rules because Cancel does
        // not write them back.
        dialog->lstrules->clear();
        dialog->btncancel->click();
    });
    h.window.Destinations1->trigger();
    QCOMPARE(h.window.lstport->item(0, 0)->toolTip(), line);

    h.window.Deleteselecteditems1->trigger();
    QCOMPARE(h.captions(), QStringList{"1602"});
    std::size_t left = 0;
    // LoadDestinationRules() needs an open database, which the transaction supplies, so the number
    // is carried out through the captured variable.
    InWriteTransaction([&](TSQLiteDatabase& db) { left = LoadDestinationRules(db).size(); });
    QCOMPARE(left, std::size_t{0});
}

// Users added to an open port make it SECURE; the row says how many; they go with their row.
void TestMainWindow::usersMakeAPortSecureAndGoWithTheirRow() {
    Harness h;
    for (const auto* port : {u"1601", u"1602"})
        h.store(port);
    h.window.show();
    QCOMPARE(h.window.lstport->item(1, 1)->text(), QStringLiteral("OPEN"));
    // The second row is used, so a change written to row 0 by mistake would show in the check that
    // 1601 is still OPEN.
    h.select({1});
    UsersDialog* dialog = h.window.usersDialog;
    QTimer::singleShot(0, dialog, [dialog] {
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->lstusers->rowCount(), 0);
        for (const QString& name : {QStringLiteral("alice"), QStringLiteral("bob")}) {
            dialog->edtname->setText(name);
            dialog->edtpwd->setText(name + QStringLiteral(" pass"));
            // The password is entered twice, and both fields must be filled before the user is
            // added.
            dialog->edtrepeat->setText(name + QStringLiteral(" pass"));
            dialog->btnadd->click();
        }
        dialog->lstusers->selectRow(1);
        // A new user starts enabled, so this click disables the selected one. The tooltip then
        // counts both users and names the one that is disabled.
        dialog->btnenable->click();
        // There is no separate save step: the users added and the one disabled count although the
        // dialog is simply closed.
        dialog->btnclose->click();
    });
    h.window.Users1->trigger();

    QCOMPARE(h.window.lstport->item(1, 1)->text(), QStringLiteral("SECURE"));
    QCOMPARE(h.window.lstport->item(1, 0)->toolTip(), QStringLiteral("2 users (1 disabled)"));
    QCOMPARE(h.window.lstport->item(0, 1)->text(), QStringLiteral("OPEN"));
    // SECURE must be worked out again from the stored users, as the port itself was stored without
    // a credential.
    afterRestart(h.window, [](TFrmMain& restarted) {
        QCOMPARE(restarted.lstport->item(1, 1)->text(), QStringLiteral("SECURE"));
        QCOMPARE(restarted.lstport->item(1, 0)->toolTip(), QStringLiteral("2 users (1 disabled)"));
    });

    h.window.Deleteselecteditems1->trigger();
    QCOMPARE(h.captions(), QStringList{"1601"});
    QVERIFY(LoadPortUsers().empty());
}

void TestMainWindow::portSettingsAreSavedShownAfterRestartAndGoWithTheirRow() {
    Harness h;
    for (const auto* port : {u"1601", u"1602"})
        h.store(port);
    h.window.show();
    h.select({1});
    PortSettingsDialog* dialog = h.window.settingsDialog;
    QTimer::singleShot(0, dialog, [dialog] {
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->cbolisten->currentIndex(), int(PortSettingsDialog::AllIPv4));
        QVERIFY(!dialog->chkipv6->isChecked());
        // An address of no interface here is refused beside the field.
        dialog->cbolisten->setCurrentIndex(PortSettingsDialog::OneAddress);
        dialog->cboaddress->setEditText(QStringLiteral("192.0.2.1"));
        QCOMPARE(dialog->problem(), QStringLiteral("192.0.2.1 is not an address of this machine"));
        QVERIFY(!dialog->btnsave->isEnabled());
        // Leaving the single address removes the problem with it. The refused text may stay in its
        // field, but it no longer counts, so Save is enabled again below.
        dialog->cbolisten->setCurrentIndex(PortSettingsDialog::ThisMachine);
        dialog->chkipv6->setChecked(true);
        QVERIFY(!dialog->chkudp->isChecked());
        clickBox(dialog->chkudp);
        QVERIFY(dialog->btnsave->isEnabled());
        dialog->btnsave->click();
    });
    h.window.Portsettings1->trigger();

    const QString tip = QStringLiteral("Listens on: this machine only\nIPv6 destinations: on\nUDP: on");
    // The stored settings hold an entry for 1602 only, as pairs of name and value. Port 1601, left
    // at its defaults, has none, and so its tooltip is empty.
    QVERIFY(LoadPortSettings() ==
            (StoredPortSettings{{u"1602", {{u"listen", u"local"}, {u"ipv6", u"on"}, {u"udp", u"on"}}}}));
    QCOMPARE(h.window.lstport->item(1, 0)->toolTip(), tip);
    QCOMPARE(h.window.lstport->item(1, 1)->toolTip(), tip);
    QCOMPARE(h.window.lstport->item(0, 0)->toolTip(), QString());
    QCOMPARE(h.window.rowEntry(1)->getPortSettings().listenOn.kind, ListenOn::Kind::ThisMachine);

    afterRestart(h.window, [&](TFrmMain& restarted) {
        // The tooltip shows that the text was rebuilt from the file; comparing the settings also
        // covers values the tooltip might leave out.
        QCOMPARE(restarted.lstport->item(1, 0)->toolTip(), tip);
        QCOMPARE(restarted.rowEntry(1)->getPortSettings(), h.window.rowEntry(1)->getPortSettings());
    });

    // The dialog opens with the row's settings; Cancel keeps them.
    QTimer::singleShot(0, dialog, [dialog] {
        QCOMPARE(dialog->cbolisten->currentIndex(), int(PortSettingsDialog::ThisMachine));
        QVERIFY(dialog->chkipv6->isChecked());
        QVERIFY(dialog->chkudp->isChecked());
        // Both settings are changed from what was saved, so a Cancel that stored either of them
        // would alter the tooltip.
        dialog->chkudp->setChecked(false);
        dialog->cbolisten->setCurrentIndex(PortSettingsDialog::AllAddresses);
        dialog->btncancel->click();
    });
    h.window.Portsettings1->trigger();
    QCOMPARE(h.window.lstport->item(1, 0)->toolTip(), tip);

    // Row 1 is still selected from the start of the test; its settings leave the file together
    // with the port.
    h.window.Deleteselecteditems1->trigger();
    QCOMPARE(h.captions(), QStringList{"1601"});
    QVERIFY(LoadPortSettings().empty());
}

// Written out instead of using QTEST_MAIN, because the application must be an OrvanelApplication
// for failures in event handlers to reach the error box. It is built before the tests run, since
// no widget may exist without it. The result of qExec() becomes the exit code, which is 0 only if
// no test failed.
int main(int argc, char** argv) {
    OrvanelApplication app(argc, argv);
    TestMainWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window.moc"
