/*
 * Drives TFrmAuth through its own controls and checks what it shows, when Finalize closes it and
 * which messages it raises. The dialog runs modally and blocks, so a test queues a zero timer
 * before runModal, and the callback acts once the modal loop turns. Messages go to a responder
 * that init installs; it records them in boxes and answers Ok, so no test waits for a user.
 * finalizeClosed wraps the usual showing, and displayState reduces the controls to one word that
 * tests can compare.
 */
#include "ui/Assets.h"
#include "ui/MessageBoxes.h"
#include "ui/UntProxyAuth.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// Compared as a whole with the text the responder receives, so the dialog's wording and this one
// must change together.
const QString Warning =
    QStringLiteral("If authentification enabled, please chose a username and password (not blank) !");

// One message as it was passed to the responder, kept for the checks made after the dialog has
// closed.
struct Box {
    MessageBoxes::Kind kind;
    QString text;
    QString title;
};

// Shows the dialog modally and presses Finalize once it is up. When Finalize leaves it open, the dialog is
// closed by other means so the test always returns; the result says whether Finalize closed it.
bool finalizeClosed(TFrmAuth& dialog) {
    bool closedByFinalize = false;
    // Must be queued before runModal, which does not return until the dialog closes. With the
    // dialog as context object, the callback is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, &dialog, [&dialog, &closedByFinalize] {
        dialog.SpeedButton2->click();
        // click() runs the connected handlers before it returns, and the responder answers a
        // message at once, so the visibility read here is already the outcome of Finalize.
        closedByFinalize = !dialog.isVisible();
        if (!closedByFinalize)
            dialog.reject();
    });
    dialog.runModal();
    return closedByFinalize;
}

// The display state, read from the controls in the rule's order.
QString displayState(const TFrmAuth& dialog) {
    // isVisibleTo tells whether a control would show if the dialog were shown, so the state can
    // also be read before the first showing and after closing.
    const bool ok = dialog.imgok->isVisibleTo(&dialog);
    const bool err = dialog.imgerr->isVisibleTo(&dialog) && dialog.lberr->isVisibleTo(&dialog);
    const bool on = dialog.l1->isEnabled() && dialog.l2->isEnabled() && dialog.edtusr->isEnabled() &&
                    dialog.edtpwd->isEnabled();
    // Both on and off ask for all four controls to agree. With only edtusr enabled, neither holds
    // and the result is "mixed".
    const bool off = !dialog.l1->isEnabled() && !dialog.l2->isEnabled() && !dialog.edtusr->isEnabled() &&
                     !dialog.edtpwd->isEnabled();
    if (ok && !dialog.imgerr->isVisibleTo(&dialog) && !dialog.lberr->isVisibleTo(&dialog) && on)
        return QStringLiteral("checked");
    if (!ok && err && off)
        return QStringLiteral("unchecked");
    // Anything between the two full states ends here, for example imgok visible while the edits
    // are disabled.
    return QStringLiteral("mixed");
}

} // namespace

// QtTest calls init and cleanup around each data row as well as each plain test, so boxes holds
// only what the current row raised.
class TestAuthDialog : public QObject {
    Q_OBJECT

    QList<Box> boxes;

private slots:
    // The dialog is tested with the look the program gives it.
    void initTestCase() {
        // Set once for the whole run, since fonts and style sheet affect the sizes and the
        // password character checked below.
        qApp->setFont(Assets::windowFont());
        qApp->setStyleSheet(Assets::styleSheet());
    }

    void init() {
        boxes.clear();
        // The lambda captures this and writes to boxes, so it must not stay installed beyond the
        // test; cleanup takes it out.
        MessageBoxes::setResponder(
            [this](MessageBoxes::Kind kind, const QString& text, const QString& title) {
                boxes.append({kind, text, title});
                return QMessageBox::Ok;
            });
    }

    // Runs after a failed check too, so a responder never carries over into the next test.
    void cleanup() { MessageBoxes::setResponder(nullptr); }

    void createdHiddenUncheckedAndEmpty() {
        QWidget owner;
        TFrmAuth dialog(&owner);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Proxy Authentification"));
        QCOMPARE(dialog.size(), QSize(285, 141));
        QVERIFY(!dialog.isVisible());
        QVERIFY(!dialog.isAuthChecked());
        // Works on the hidden dialog because displayState asks for visibility relative to it.
        QCOMPARE(displayState(dialog), QStringLiteral("unchecked"));
        QVERIFY(dialog.userNameText().isEmpty());
        QVERIFY(dialog.passwordText().isEmpty());
        QCOMPARE(dialog.cauth->text(), QStringLiteral("Use proxy authentification process "));
        QCOMPARE(dialog.l1->text(), QStringLiteral("Username : "));
        QCOMPARE(dialog.l2->text(), QStringLiteral("Password :"));
        QCOMPARE(dialog.lberr->text(), QStringLiteral("Not using authentification can be unsecure !"));
        QCOMPARE(dialog.SpeedButton2->text(), QStringLiteral("Finalize"));
        // A caption without border icons.
        QVERIFY(dialog.windowFlags() & Qt::WindowTitleHint);
        // The mask is tested as one value: a single one of the four bits is enough to fail.
        QVERIFY(!(dialog.windowFlags() & (Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                                          Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    }

    void finalize_data() {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("closes");

        // With the box unchecked the texts do not matter: Finalize closes without looking for
        // blanks.
        QTest::newRow("unchecked, text left in the disabled edits") << false << "alice"
                                                                    << "" << true;
        QTest::newRow("unchecked, blanks only") << false << "   "
                                                << "\t" << true;
        QTest::newRow("blank username") << true << "   "
                                        << "secret" << false;
        // Tab, CR, LF and 0x1f count as blank here, while the U+00A0 rows below count as filled.
        // QString::trimmed() would decide both the other way round, as it strips U+00A0 but not
        // 0x1f.
        QTest::newRow("control characters only") << true << QString("\t\r\n\x1f") << "secret" << false;
        QTest::newRow("empty username") << true << ""
                                        << "secret" << false;
        // A valid username is not enough: an empty or blank password is refused as well.
        QTest::newRow("one letter, empty password") << true << "a"
                                                    << "" << false;
        QTest::newRow("one letter, blank password") << true << "a"
                                                    << " " << false;
        // Blanks around a name are accepted and kept; the test reads back " bob ", not "bob".
        QTest::newRow("a blank on each side") << true << " bob "
                                              << "x" << true;
        QTest::newRow("username only U+00A0") << true << QString(QChar(0x00A0)) << "x" << true;
        QTest::newRow("password only U+00A0") << true << "bob" << QString(QChar(0x00A0)) << true;
    }

    void finalize() {
        QFETCH(bool, checked);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, closes);

        QWidget owner;
        TFrmAuth dialog(&owner);
        // The user checks the box and types; for the unchecked cases he unchecks it again, leaving the text.
        dialog.cauth->click();
        dialog.edtusr->setText(user);
        dialog.edtpwd->setText(password);
        if (!checked)
            dialog.cauth->click();
        // Confirms the starting state, so that a later failure points to Finalize and not to the
        // check box.
        QCOMPARE(displayState(dialog), checked ? QStringLiteral("checked") : QStringLiteral("unchecked"));

        QCOMPARE(finalizeClosed(dialog), closes);

        if (closes) {
            QVERIFY(boxes.isEmpty());
        } else {
            // One refusal gives exactly one message, even where a second rule might also apply.
            QCOMPARE(boxes.size(), 1);
            QCOMPARE(boxes.first().kind, MessageBoxes::Kind::Warning);
            QCOMPARE(boxes.first().text, Warning);
            QCOMPARE(boxes.first().title, QStringLiteral("Authentification"));
            // A refusal leaves the box checked and the edits enabled, so the user can correct the
            // entry and try again.
            QCOMPARE(displayState(dialog), QStringLiteral("checked"));
        }
        // The caller reads the texts untrimmed, whatever happened.
        QCOMPARE(dialog.isAuthChecked(), checked);
        QCOMPARE(dialog.userNameText(), user);
        QCOMPARE(dialog.passwordText(), password);
    }

    // RFC 1929 carries at most 255 bytes of each; a longer one would store a port no client can use.
    void overlongCredentialsAreRefused_data() {
        // An empty refusal marks a row that must be accepted; otherwise the column holds the full
        // message expected.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("refusal");

        const QString tooLongName =
            QStringLiteral("The username is longer than 255 bytes: a SOCKS5 client can send no more.");
        QTest::newRow("255-byte username") << QString(255, 'n') << "x" << QString();
        QTest::newRow("256-character username") << QString(256, 'n') << "x" << tooLongName;
        // The limit counts UTF-8 bytes, not characters: 85 x 3 = 255 still fits.
        QTest::newRow("85 three-byte characters") << QString(85, QChar(0x20ac)) << "x" << QString();
        // 128 x 2 = 256 bytes is one too many, although 128 characters would pass a limit on
        // QString::size().
        QTest::newRow("128 two-byte characters") << QString(128, QChar(0x00e9)) << "x" << tooLongName;
        QTest::newRow("255-byte password") << "bob" << QString(255, 'p') << QString();
        QTest::newRow("256-byte password")
            << "bob" << QString(256, 'p')
            << QStringLiteral("The password is longer than 255 bytes: a SOCKS5 client can send no more.");
    }

    void overlongCredentialsAreRefused() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, refusal);

        QWidget owner;
        TFrmAuth dialog(&owner);
        dialog.cauth->click();
        dialog.edtusr->setText(user);
        dialog.edtpwd->setText(password);
        QCOMPARE(finalizeClosed(dialog), refusal.isEmpty());
        if (refusal.isEmpty()) {
            QVERIFY(boxes.isEmpty());
            // Accepted rows raise no message, and calling first() on the empty list below would be
            // invalid.
            return;
        }
        QCOMPARE(boxes.size(), 1);
        // Too long is an Error, unlike blank credentials, which give a Warning under the same
        // title.
        QCOMPARE(boxes.first().kind, MessageBoxes::Kind::Error);
        QCOMPARE(boxes.first().text, refusal);
        QCOMPARE(boxes.first().title, QStringLiteral("Authentification"));
        // The refused name stays in the edit untouched, neither cut to 255 bytes nor cleared.
        QCOMPARE(dialog.userNameText(), user);
    }

    // Unchecking must withdraw the demand for credentials completely: both edits are still empty,
    // yet Finalize closes without a message.
    void checkThenUncheckClosesWithoutCheck() {
        QWidget owner;
        TFrmAuth dialog(&owner);
        dialog.cauth->click();
        QCOMPARE(displayState(dialog), QStringLiteral("checked"));
        dialog.cauth->click();
        QCOMPARE(displayState(dialog), QStringLiteral("unchecked"));
        QVERIFY(finalizeClosed(dialog));
        QVERIFY(boxes.isEmpty());
        QVERIFY(!dialog.isAuthChecked());
    }

    void resetFields_data() {
        QTest::addColumn<bool>("protectedUse");
        QTest::newRow("after a protected use") << true;
        QTest::newRow("after an unprotected use") << false;
    }

    void resetFields() {
        QFETCH(bool, protectedUse);
        QWidget owner;
        TFrmAuth dialog(&owner);
        dialog.cauth->click();
        dialog.edtusr->setText(QStringLiteral("user"));
        dialog.edtpwd->setText(QStringLiteral("pass"));
        // This second click leaves "user" and "pass" in the disabled edits, so the reset has to
        // clear them even though the box is already unchecked.
        if (!protectedUse)
            dialog.cauth->click();
        QVERIFY(finalizeClosed(dialog));

        dialog.resetFields();
        QVERIFY(!dialog.isAuthChecked());
        QCOMPARE(displayState(dialog), QStringLiteral("unchecked"));
        QVERIFY(dialog.userNameText().isEmpty());
        QVERIFY(dialog.passwordText().isEmpty());
    }

    // The rule also runs when the assignment does not change the state: a display state that went astray
    // comes back with resetFields on an unchecked box.
    void resetFieldsAppliesRuleWhenAlreadyUnchecked() {
        QWidget owner;
        TFrmAuth dialog(&owner);
        // Together with imgok shown, this makes a "mixed" state behind an unchecked box. Setting
        // an unchecked QCheckBox to unchecked emits no toggled signal, so resetFields cannot rely
        // on that signal to repair the controls.
        dialog.edtusr->setEnabled(true);
        dialog.imgok->show();
        dialog.resetFields();
        QCOMPARE(displayState(dialog), QStringLiteral("unchecked"));
    }

    void secondShowingStartsClean() {
        QWidget owner;
        TFrmAuth dialog(&owner);
        dialog.cauth->click();
        dialog.edtusr->setText(QStringLiteral("first"));
        dialog.edtpwd->setText(QStringLiteral("one"));
        QVERIFY(finalizeClosed(dialog));
        // Reusing the same dialog depends on this call between two showings; without it the texts
        // of the first would still be in the edits.
        dialog.resetFields();

        // Stays false if the callback never runs, so the final check also proves that the dialog
        // was shown.
        bool cleanOnShow = false;
        QTimer::singleShot(0, &dialog, [&] {
            cleanOnShow = dialog.isVisible() && !dialog.isAuthChecked() && dialog.userNameText().isEmpty() &&
                          dialog.passwordText().isEmpty() &&
                          displayState(dialog) == QStringLiteral("unchecked");
            // An unchecked box needs no credentials, so this click closes the dialog and lets
            // runModal return.
            dialog.SpeedButton2->click();
        });
        dialog.runModal();
        QVERIFY(cleanOnShow);
    }

    void passwordShownAsBullets() {
        TFrmAuth dialog;
        dialog.cauth->click();
        dialog.edtpwd->setText(QStringLiteral("abc"));
        QCOMPARE(dialog.edtpwd->echoMode(), QLineEdit::Password);
        // displayText() gives what is drawn, three U+2022 for "abc". QLineEdit takes this
        // character from the style, so the look in force is checked along with the echo mode.
        QCOMPARE(dialog.edtpwd->displayText(), QString(3, QChar(0x2022)));
    }

    void tabOrderIsUserPasswordCheckBox() {
        QWidget owner;
        TFrmAuth dialog(&owner);
        dialog.cauth->click();
        QList<QWidget*> visited;
        QTimer::singleShot(0, &dialog, [&] {
            dialog.activateWindow();
            // Keyboard focus needs an active window. If activation times out, visited stays empty
            // and the comparison below fails instead of the test hanging.
            if (QTest::qWaitForWindowActive(&dialog)) {
                dialog.edtusr->setFocus();
                // Four steps for three stops: the last one shows that Tab wraps from the check box
                // back to the username.
                for (int i = 0; i < 4 && QApplication::focusWidget(); ++i) {
                    visited.append(QApplication::focusWidget());
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                }
            }
            dialog.reject();
        });
        dialog.runModal();
        const QList<QWidget*> expected{dialog.edtusr, dialog.edtpwd, dialog.cauth, dialog.edtusr};
        QCOMPARE(visited, expected);
        // Explains why the button is absent from the list above: Tab passes over it.
        QCOMPARE(dialog.SpeedButton2->focusPolicy(), Qt::NoFocus);
    }

    // Enter is "Finalize" with its checks, from either edit: blank credentials get the warning and the dialog
    // stays; filled ones close it as a click does.
    void enterIsFinalizeWithItsChecks_data() {
        // The one text fills both edits, so the blank row has neither a username nor a password.
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("fromPassword");
        QTest::addColumn<bool>("closes");
        QTest::newRow("blank, in the username") << QString() << false << false;
        QTest::newRow("filled, in the username") << QStringLiteral("bob") << false << true;
        QTest::newRow("filled, in the password") << QStringLiteral("bob") << true << true;
    }

    void enterIsFinalizeWithItsChecks() {
        QFETCH(QString, user);
        QFETCH(bool, fromPassword);
        QFETCH(bool, closes);
        QWidget owner;
        TFrmAuth dialog(&owner);
        dialog.cauth->click();
        dialog.edtusr->setText(user);
        dialog.edtpwd->setText(user);
        bool closedByEnter = false;
        QTimer::singleShot(0, &dialog, [&] {
            dialog.activateWindow();
            if (QTest::qWaitForWindowActive(&dialog)) {
                QLineEdit* edit = fromPassword ? dialog.edtpwd : dialog.edtusr;
                edit->setFocus();
                QTest::keyClick(edit, Qt::Key_Return);
                // keyClick delivers the key before it returns, so the dialog is already hidden
                // here if Enter was accepted.
                closedByEnter = !dialog.isVisible();
            }
            if (!closedByEnter)
                dialog.reject();
        });
        // runModal returns true when Finalize closes the dialog and false after the reject()
        // above.
        QCOMPARE(dialog.runModal(), closes);
        QCOMPARE(closedByEnter, closes);
        QCOMPARE(boxes.size(), closes ? 0 : 1);
        // Enter has to reach Finalize without the button being the default of the dialog.
        QVERIFY(!dialog.SpeedButton2->isDefault());
    }

    // The owner sets a smaller client size before showing; the bar follows and every control stays inside.
    void ownerSizeFitsEveryControl() {
        QWidget owner;
        owner.resize(600, 400);
        owner.show();
        TFrmAuth dialog(&owner);
        dialog.resize(280, 134);
        QRect shown;
        QPoint offset;
        QTimer::singleShot(0, &dialog, [&] {
            // Read while the dialog is up, since its place over the owner is what the showing
            // decides.
            shown = dialog.geometry();
            // Both are top-level windows, so the two centres are in screen coordinates and a zero
            // offset means the dialog is centred on its owner.
            offset = dialog.geometry().center() - owner.geometry().center();
            dialog.SpeedButton2->click();
        });
        dialog.runModal();
        QCOMPARE(shown.size(), QSize(280, 134));
        QCOMPARE(offset, QPoint(0, 0));
        // The bar keeps to the bottom edge over the full width: 93 + 41 = 134, the height set
        // above.
        QCOMPARE(dialog.pbottom->geometry(), QRect(0, 93, 280, 41));
        for (QWidget* control : dialog.findChildren<QWidget*>()) {
            // geometry() is relative to the direct parent, so the corner of a nested control is
            // mapped to the dialog before the comparison.
            const QRect inDialog(control->mapTo(&dialog, QPoint(0, 0)), control->size());
            // The background image and the bar are left out; the bar has had its exact rectangle
            // checked already.
            if (control != dialog.imgback && control != dialog.pbottom)
                QVERIFY2(dialog.rect().contains(inDialog), qPrintable(control->metaObject()->className()));
        }
        QCOMPARE(dialog.SpeedButton2->geometry(), QRect(200, 8, 73, 27));
        QCOMPARE(dialog.lberr->geometry(), QRect(46, 7, 126, 25));
        // The two images can share one place because the checked state shows only imgok and the
        // unchecked state only imgerr.
        QCOMPARE(dialog.imgok->geometry(), dialog.imgerr->geometry());
    }
};

QTEST_MAIN(TestAuthDialog)
#include "test_auth_dialog.moc"
