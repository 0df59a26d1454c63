// "Users": a port's named users, checked as typed and stored at once with their passwords hashed.
#include "core/list/PortUserAccounts.h"
#include "digest/CredentialHash.h"
#include "store/PortUsers.h"
#include "store/UntSqliteUtils.h"
#include "ui/MessageBoxes.h"
#include "ui/UsersDialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// One message box the dialog wanted to show, kept in place of a window.
struct Box {
    MessageBoxes::Kind kind;
    QString text;
};

// Gives each row as its name and state joined by a space, such as "alice enabled", so a whole
// table compares against a list of strings.
QStringList shownRows(const UsersDialog& dialog) {
    QStringList rows;
    for (int row = 0; row < dialog.lstusers->rowCount(); ++row)
        rows << dialog.lstusers->item(row, 0)->text() + u' ' + dialog.lstusers->item(row, 1)->text();
    return rows;
}

// Fills the fields as a user would leave them. The dialog follows the text changes, so its problem
// text and buttons are up to date on return.
void type(UsersDialog& dialog, const QString& name, const QString& password, const QString& repeat) {
    dialog.edtname->setText(name);
    dialog.edtpwd->setText(password);
    dialog.edtrepeat->setText(repeat);
}

} // namespace

class TestUsersDialog : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QList<Box> boxes;
    // Read at the moment a box is asked for, so a test can change it between two clicks.
    QMessageBox::StandardButton answer = QMessageBox::Yes;

private slots:
    // Qt Test calls this before each data row as well as before each plain test, so the boxes and
    // the answer never carry over.
    void init() {
        // Named after the test function, so functions do not see each other's users. The data rows
        // of one function share a file.
        DatabasePath =
            dir.filePath(QStringLiteral("cvor-%1.db").arg(QTest::currentTestFunction())).toStdU16String();
        // The port has to be in the list before it can take users: aRefusedChangeIsToldInABox
        // deletes it and the add is refused.
        StorePortProfile({u"1604", u"", u""});
        boxes.clear();
        answer = QMessageBox::Yes;
        // Answers in place of real message boxes, which would wait for a person and hang the run.
        MessageBoxes::setResponder([this](MessageBoxes::Kind kind, const QString& text, const QString&) {
            boxes.append({kind, text});
            return answer;
        });
    }
    // The responder captures this object, so it must not stay installed after the test.
    void cleanup() { MessageBoxes::setResponder(nullptr); }

    // Each row gives the three fields and the exact problem text expected. An empty problem means
    // that the entry may be added.
    void entriesAreCheckedAsTyped_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<QString>("problem");

        QTest::newRow("ready") << "alice"
                               << "pw"
                               << "pw"
                               << "";
        // The longest name allowed; the next row is one byte over.
        QTest::newRow("name of 255 bytes") << QString(255, 'n') << "pw"
                                           << "pw"
                                           << "";
        QTest::newRow("name of 256 characters") << QString(256, 'n') << "pw"
                                                << "pw"
                                                << "The username is longer than 255 bytes";
        // The limit counts UTF-8 bytes, not characters: U+00E9 takes two, so 128 of them make 256,
        // one more than 255.
        QTest::newRow("name of 128 two-byte characters") << QString(128, QChar(0xe9)) << "pw"
                                                         << "pw"
                                                         << "The username is longer than 255 bytes";
        QTest::newRow("blank name") << "  "
                                    << "pw"
                                    << "pw"
                                    << "The username must not be blank";
        QTest::newRow("tab in the name") << "a\tb"
                                         << "pw"
                                         << "pw"
                                         << "The username must not hold control characters";
        // U+009B is the one-character form of the escape that starts a terminal command, and with
        // "2J" it would clear the screen. It lies above ASCII, so a check for codes below 32 alone
        // would miss it.
        QTest::newRow("C1 control in the name") << QStringLiteral("a\u009b2Jb") << "pw"
                                                << "pw"
                                                << "The username must not hold control characters";
        // U+202E shows the text after it right to left, so a name could look like another one.
        QTest::newRow("bidi override in the name")
            << QStringLiteral("admin\u202e") << "pw"
            << "pw"
            << "The username must not hold bidirectional controls (they change the order text is shown in)";
        // "bob" is stored by the test itself before the dialog loads.
        QTest::newRow("name taken") << "bob"
                                    << "pw"
                                    << "pw"
                                    << "Port 1604 already has a user \"bob\"";
        // The two differ only in the case of one letter, so the comparison has to be exact.
        QTest::newRow("passwords differ") << "alice"
                                          << "pw"
                                          << "pW"
                                          << "The two passwords differ";
        QTest::newRow("blank password") << "alice"
                                        << " "
                                        << " "
                                        << "The password must not be blank";
        QTest::newRow("password of 256 bytes")
            << "alice" << QString(256, 'p') << QString(256, 'p') << "The password is longer than 255 bytes";
    }

    void entriesAreCheckedAsTyped() {
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(QString, repeat);
        QFETCH(QString, problem);
        // This function takes a finished hash and the enabled flag, unlike addPortUser() further
        // down, which differs only in its first letter and is given the password as typed.
        AddPortUser(u"1604",
                    {u"bob", QString::fromStdString(MakeCredentialHash("b")).toStdU16String(), true});

        UsersDialog dialog;
        dialog.load(QStringLiteral("1604"));
        type(dialog, name, password, repeat);
        QCOMPARE(dialog.problem(), problem);
        QCOMPARE(dialog.lberr->text(), problem);
        QCOMPARE(dialog.btnadd->isEnabled(), problem.isEmpty());
        // click() does nothing on a disabled button, so for a faulty entry this shows that the add
        // cannot get through.
        dialog.btnadd->click();
        // Bob alone makes 1, bob and the new user 2. The counts hold only if port 1604 has no
        // users when a data row begins.
        QCOMPARE(LoadPortUsers()[u"1604"].size(), problem.isEmpty() ? 2u : 1u);
        // Faults in typing are told in the label beside the fields, never in a box.
        QVERIFY(boxes.isEmpty());
    }

    void addChangeDisableEnableAndRemove() {
        UsersDialog dialog;
        dialog.load(QStringLiteral("1604"));
        // With no row selected there is no user to act on, so the three buttons that need one are
        // off.
        QVERIFY(!dialog.btnpasswd->isEnabled() && !dialog.btnenable->isEnabled() &&
                !dialog.btnremove->isEnabled());
        type(dialog, QStringLiteral("alice"), QStringLiteral("alice pass"), QStringLiteral("alice pass"));
        dialog.btnadd->click();
        // A name with a space and a letter outside ASCII, to show that both survive the way to the
        // store and back.
        type(dialog, QStringLiteral("b\u00f6b smith"), QStringLiteral("bob pass"),
             QStringLiteral("bob pass"));
        dialog.btnadd->click();
        QCOMPARE(shownRows(dialog), (QStringList{"alice enabled", "b\u00f6b smith enabled"}));
        // The fields are emptied after each add; the one added is selected.
        QCOMPARE(dialog.edtname->text(), QString());
        QCOMPARE(dialog.lstusers->currentRow(), 1);

        dialog.lstusers->selectRow(0);
        // The button names what a click will do, not the present state: "Disable" for an enabled
        // user, "Enable" once the user is disabled.
        QCOMPARE(dialog.btnenable->text(), QStringLiteral("Disable"));
        dialog.btnenable->click();
        QCOMPARE(dialog.btnenable->text(), QStringLiteral("Enable"));
        // The name stays empty: a password change goes to the selected row, so only the two
        // password fields must be sound.
        type(dialog, QString(), QStringLiteral("new pass"), QStringLiteral("new pass"));
        QVERIFY(dialog.btnpasswd->isEnabled());
        dialog.btnpasswd->click();

        StoredPortUsers stored = LoadPortUsers();
        QCOMPARE(stored[u"1604"].size(), 2u);
        // A reference into stored, which therefore has to stay alive and unchanged while alice is
        // used.
        const StoredUser& alice = stored[u"1604"][0];
        // The new password leaves the user disabled: changing one must not quietly let the user in
        // again.
        QVERIFY(!alice.enabled);
        const std::string hash = QString::fromStdU16String(alice.password).toStdString();
        // The standard argon2id text form, where v=19 is the algorithm's version and m= begins the
        // cost settings. The password itself is never stored.
        QVERIFY(hash.starts_with("$argon2id$v=19$m="));
        QVERIFY(VerifyCredential(hash, "new pass"));
        // The old password must stop working, which a change that merely added a second one would
        // not achieve.
        QVERIFY(!VerifyCredential(hash, "alice pass"));
        QCOMPARE(stored[u"1604"][1].name, std::u16string(u"b\u00f6b smith"));

        // Remove asks first; No keeps the user.
        dialog.lstusers->selectRow(1);
        answer = QMessageBox::No;
        dialog.btnremove->click();
        QCOMPARE(dialog.lstusers->rowCount(), 2);
        answer = QMessageBox::Yes;
        dialog.btnremove->click();
        // One box for each click, the refused removal included. The second is the one whose text
        // is checked.
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes.at(1).text, QStringLiteral("Remove the user \"b\u00f6b smith\" from port 1604?"));
        // Alice remains, so this was not the port's last user and the ordinary question was
        // enough.
        QCOMPARE(shownRows(dialog), QStringList{"alice disabled"});
        QCOMPARE(dialog.users().size(), 1u);
        QCOMPARE(LoadPortUsers()[u"1604"].size(), 1u);
    }

    // Enter in the fields adds the user typed there once the entries are sound, and does nothing before.
    void enterAddsTheTypedUser() {
        UsersDialog dialog;
        dialog.load(QStringLiteral("1604"));
        dialog.show();
        // The repeat lacks its last letter, so the first Return meets an entry that is not sound.
        type(dialog, QStringLiteral("carol"), QStringLiteral("carol pass"), QStringLiteral("carol pas"));
        QTest::keyClick(dialog.edtrepeat, Qt::Key_Return);
        QCOMPARE(shownRows(dialog), QStringList());
        // Return must not close the dialog either, neither here nor after the add below.
        QVERIFY(dialog.isVisible());

        dialog.edtrepeat->setText(QStringLiteral("carol pass"));
        QTest::keyClick(dialog.edtrepeat, Qt::Key_Return);
        QCOMPARE(shownRows(dialog), QStringList{"carol enabled"});
        QCOMPARE(LoadPortUsers()[u"1604"].size(), 1u);
        QVERIFY(dialog.isVisible());
    }

    // The last user of a port without a credential of its own: removing it opens the port, so the dialog asks
    // apart, with No as the default; No keeps the user, Yes opens the port. Disabling it keeps the port
    // locked.
    void removingTheLastUserOpensThePortOnlyWhenConfirmed() {
        UsersDialog dialog;
        dialog.load(QStringLiteral("1604"));
        type(dialog, QStringLiteral("alice"), QStringLiteral("alice pass"), QStringLiteral("alice pass"));
        dialog.btnadd->click();
        dialog.lstusers->selectRow(0);
        dialog.btnenable->click();
        // The user is already disabled when the removal is tried, and the caution still comes: a
        // disabled user counts as the one that keeps the port locked.
        QVERIFY(!LoadPortUsers()[u"1604"].front().enabled);
        // Disabling even the last user asks nothing, since it lets nobody in.
        QVERIFY(boxes.isEmpty());

        dialog.lstusers->selectRow(0);
        answer = QMessageBox::No;
        dialog.btnremove->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().kind, MessageBoxes::Kind::Caution);
        QCOMPARE(
            boxes.first().text,
            QStringLiteral("Removing \"alice\" would open port 1604 to everyone: it is the port's last user "
                           "and the port has no credential of its own.\n\nRemove the user and make port "
                           "1604 OPEN, for anyone to use without a password? Disabling the user keeps "
                           "everyone out instead."));
        // After No the store is read again rather than the table, as a row still shown would not
        // prove the user was kept.
        QCOMPARE(LoadPortUsers()[u"1604"].size(), 1u);

        answer = QMessageBox::Yes;
        dialog.btnremove->click();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes.at(1).kind, MessageBoxes::Kind::Caution);
        QVERIFY(LoadPortUsers()[u"1604"].empty());
        QCOMPARE(dialog.lstusers->rowCount(), 0);
    }

    // Users added or removed by another program while the dialog is open show there within about a second;
    // the selected user stays selected.
    void followsChangesMadeElsewhere() {
        // An empty result means success; otherwise it would hold the reason for the refusal.
        QVERIFY(addPortUser(u"1604", "alice", "alice pass").empty());
        QVERIFY(addPortUser(u"1604", "dave", "dave pass").empty());
        UsersDialog dialog;
        dialog.load(QStringLiteral("1604"));
        dialog.lstusers->selectRow(0);
        QCOMPARE(shownRows(dialog), (QStringList{"alice enabled", "dave enabled"}));

        // One user goes and another comes, so the number stays 2. A dialog that compared only
        // counts would miss the change.
        QVERIFY(removePortUser(u"1604", "dave").empty());
        QVERIFY(addPortUser(u"1604", "erin", "erin pass").empty());
        // Polls for up to five seconds, Qt's default, while the event loop runs and the dialog can
        // notice the change.
        QTRY_COMPARE(shownRows(dialog), (QStringList{"alice enabled", "erin enabled"}));
        QCOMPARE(dialog.lstusers->currentRow(), 0);
        QVERIFY(dialog.btnremove->isEnabled());
        QVERIFY(boxes.isEmpty());
    }

    // The store's own check stands behind the dialog's: a port deleted meanwhile refuses the add in a box.
    void aRefusedChangeIsToldInABox() {
        UsersDialog dialog;
        dialog.load(QStringLiteral("1604"));
        // Deleted after load(), so the dialog still takes the port for a listed one and the typed
        // entries pass its own checks.
        DeletePortProfile(u"1604");
        type(dialog, QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("pw"));
        dialog.btnadd->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().kind, MessageBoxes::Kind::Error);
        QCOMPARE(boxes.first().text, QStringLiteral("Port 1604 is not in the list."));
        // The refused add must leave nothing behind, not even a user under a port that no longer
        // exists.
        QVERIFY(LoadPortUsers().empty());
    }
};

QTEST_MAIN(TestUsersDialog)
#include "test_users_dialog.moc"
