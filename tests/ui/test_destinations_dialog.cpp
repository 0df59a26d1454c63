// The "Destinations" dialog: a rule checked as it is typed, the list kept in order, the private networks
// added in one click.
#include "ui/DestinationsDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// Most tests drive the dialog's widgets without showing it; the last two go through runModal,
// where their steps have to run inside its event loop.
class TestDestinationsDialog : public QObject {
    Q_OBJECT
private slots:
    void aRuleIsCheckedAsTyped_data();
    void aRuleIsCheckedAsTyped();
    void rulesAreAddedRemovedAndMovedInOrder();
    void privateNetworksAreAddedOnce();
    void saveAndCancel();
    void enterAddsASoundTypedRuleAndSavesOnceTheFieldIsEmpty();
};

// In each row exactly one of problem and added is filled: a rule is either refused with a reason
// or stored in its canonical form.
void TestDestinationsDialog::aRuleIsCheckedAsTyped_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("added");

    // The spaces around the network are trimmed.
    QTest::newRow("network, canonical") << "deny"
                                        << " 10.0.0.0/8 " << QString() << "deny 10.0.0.0/8";
    // The host name is stored in lower case.
    QTest::newRow("name with port") << "allow"
                                    << "Example.org:443" << QString() << "allow example.org:443";
    // A /24 keeps the first 24 bits, so the final 7 lies in the host part and the network is
    // 192.168.1.0.
    QTest::newRow("host bits") << "deny"
                               << "192.168.1.7/24"
                               << "192.168.1.7/24 has host bits set; did you mean 192.168.1.0/24?"
                               << QString();
    QTest::newRow("bad port") << "deny"
                              << "10.0.0.1:70000"
                              << "\"70000\" is not a port: expected a port 1 to 65535 or a range such as "
                                 "8000-8999"
                              << QString();
}

void TestDestinationsDialog::aRuleIsCheckedAsTyped() {
    QFETCH(QString, action);
    QFETCH(QString, target);
    QFETCH(QString, problem);
    QFETCH(QString, added);

    DestinationsDialog dialog;
    dialog.cbaction->setCurrentText(action);
    dialog.edttarget->setText(target);
    // Setting the text is enough to have it judged; no button has been pressed yet.
    QCOMPARE(dialog.problem(), problem);
    QCOMPARE(dialog.btnadd->isEnabled(), problem.isEmpty());
    // Clicking a disabled button does nothing in Qt, so the same steps serve sound and wrong
    // rules.
    dialog.btnadd->click();
    // A refused rule leaves the list empty, and its text stays in the field to be corrected.
    QCOMPARE(dialog.rules(), added.isEmpty() ? QStringList() : QStringList{added});
    // Emptied once added, and an empty field adds nothing.
    QCOMPARE(dialog.edttarget->text().isEmpty(), !added.isEmpty());
    if (!added.isEmpty())
        QVERIFY(!dialog.btnadd->isEnabled());
}

void TestDestinationsDialog::rulesAreAddedRemovedAndMovedInOrder() {
    DestinationsDialog dialog;
    for (const char* target : {"10.0.0.0/8", "*", ".example.org"}) {
        // Selecting the last row makes the next rule go to the end. On the empty list this is row
        // -1, meaning no selection.
        dialog.lstrules->setCurrentRow(dialog.lstrules->count() - 1);
        dialog.edttarget->setText(QString::fromLatin1(target));
        dialog.btnadd->click();
    }
    // The action was not touched, so "deny" is what the dialog starts with.
    QCOMPARE(dialog.rules(), (QStringList{"deny 10.0.0.0/8", "deny *", "deny .example.org"}));
    // A new rule goes below the selected one.
    dialog.lstrules->setCurrentRow(0);
    dialog.cbaction->setCurrentText(QStringLiteral("allow"));
    dialog.edttarget->setText(QStringLiteral("10.1.0.0/16"));
    dialog.btnadd->click();
    QCOMPARE(dialog.rules(),
             (QStringList{"deny 10.0.0.0/8", "allow 10.1.0.0/16", "deny *", "deny .example.org"}));
    QVERIFY(dialog.btnup->isEnabled());
    // Nothing is selected here first: the rule just added is the current one, and moving it up
    // takes it from row 1 to row 0.
    dialog.btnup->click();
    QCOMPARE(dialog.rules(),
             (QStringList{"allow 10.1.0.0/16", "deny 10.0.0.0/8", "deny *", "deny .example.org"}));
    // The selection moved along with the rule, which is now at the top.
    QVERIFY(!dialog.btnup->isEnabled());
    // Row 2 is "deny *"; moving it down puts it last, so no further step down is offered.
    dialog.lstrules->setCurrentRow(2);
    dialog.btndown->click();
    QCOMPARE(dialog.rules(),
             (QStringList{"allow 10.1.0.0/16", "deny 10.0.0.0/8", "deny .example.org", "deny *"}));
    QVERIFY(!dialog.btndown->isEnabled());
    // Removes "deny *", still selected after its move.
    dialog.btnremove->click();
    QCOMPARE(dialog.rules(), (QStringList{"allow 10.1.0.0/16", "deny 10.0.0.0/8", "deny .example.org"}));
}

void TestDestinationsDialog::privateNetworksAreAddedOnce() {
    DestinationsDialog dialog;
    // One of the private networks is there beforehand: the first click must add the four others
    // below it, and the second nothing.
    dialog.edttarget->setText(QStringLiteral("192.168.0.0/16"));
    dialog.btnadd->click();
    dialog.btnprivate->click();
    dialog.btnprivate->click();
    QCOMPARE(dialog.rules(), (QStringList{"deny 192.168.0.0/16", "deny 10.0.0.0/8", "deny 172.16.0.0/12",
                                          "deny 100.64.0.0/10", "deny fc00::/7"}));
}

void TestDestinationsDialog::saveAndCancel() {
    DestinationsDialog dialog;
    // The same dialog is opened twice. The first run adds and saves a rule, and the second must
    // still start from the rules passed to it.
    for (const bool save : {true, false}) {
        // runModal returns only when the dialog closes, so the steps are queued and run inside its
        // event loop.
        QTimer::singleShot(0, &dialog, [&dialog, save] {
            QCOMPARE(dialog.rules(), (QStringList{"allow 127.0.0.1", "deny *"}));
            QVERIFY(dialog.lbhint->text().contains(QStringLiteral("port 1604")));
            dialog.edttarget->setText(QStringLiteral("10.0.0.0/8"));
            dialog.btnadd->click();
            (save ? dialog.btnsave : dialog.btncancel)->click();
        });
        // The result is true for Save and false for Cancel.
        QCOMPARE(dialog.runModal(QStringLiteral("1604"), {"allow 127.0.0.1", "deny *"}), save);
    }
}

void TestDestinationsDialog::enterAddsASoundTypedRuleAndSavesOnceTheFieldIsEmpty() {
    DestinationsDialog dialog;
    QStringList afterWrong;
    QStringList afterSound;
    bool openAfterEmpty = false;
    // Checked after the dialog closed: a failed check inside would leave it open.
    QTimer::singleShot(0, &dialog, [&] {
        dialog.edttarget->setFocus();
        QTest::keyClicks(dialog.edttarget, QStringLiteral("10.0.0.1/8"));
        QTest::keyClick(dialog.edttarget, Qt::Key_Return);
        afterWrong = dialog.rules();
        dialog.edttarget->setText(QStringLiteral("10.0.0.0/8"));
        QTest::keyClick(dialog.edttarget, Qt::Key_Return);
        afterSound = dialog.rules();
        // The field is empty again: Enter now saves, as Save is the default button.
        QTest::keyClick(dialog.edttarget, Qt::Key_Return);
        openAfterEmpty = dialog.isVisible();
        // Closes a dialog that Enter left open, so runModal returns and the checks below can
        // report the failure.
        if (openAfterEmpty)
            dialog.btncancel->click();
    });
    QVERIFY(dialog.runModal(QStringLiteral("1604"), {}));
    QCOMPARE(afterWrong, QStringList());
    QCOMPARE(afterSound, QStringList{"deny 10.0.0.0/8"});
    QVERIFY(!openAfterEmpty);
    // The rules can still be read from the dialog after it closed.
    QCOMPARE(dialog.rules(), QStringList{"deny 10.0.0.0/8"});
}

QTEST_MAIN(TestDestinationsDialog)
#include "test_destinations_dialog.moc"
