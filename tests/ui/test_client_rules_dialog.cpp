// The "Allowed clients" dialog: entries checked as they are typed, Save refused while one is bad.
#include "ui/Assets.h"
#include "ui/ClientRulesDialog.h"

#include <QApplication>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// The first two tests work on a dialog that is never shown, since its checks follow the text
// alone. The other two need it open and act from a zero timer inside runModal.
class TestClientRulesDialog : public QObject {
    Q_OBJECT
private slots:
    void entriesAreCheckedAsTyped_data();
    void entriesAreCheckedAsTyped();
    void typingAfterAMistakeEnablesSaveAgain();
    void saveAndCancel();
    void wholeHintShowsAtTheDefaultSize();
};

// An empty problem stands for a list that may be saved; networks holds what the dialog accepts
// from the text in either case.
void TestClientRulesDialog::entriesAreCheckedAsTyped_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QStringList>("networks");

    QTest::newRow("empty: every client") << QString() << QString() << QStringList();
    QTest::newRow("canonical, once, blanks and blank lines ignored")
        << QStringLiteral(" 127.0.0.1/32 \n\n10.0.0.0/8\n127.0.0.1\n") << QString()
        << QStringList{"127.0.0.1", "10.0.0.0/8"};
    // /24 leaves the last 8 bits to the host and they hold 7 here; clearing them gives the
    // suggested 192.168.1.0. The good first line is still listed.
    QTest::newRow("host bits")
        << QStringLiteral("127.0.0.1\n192.168.1.7/24")
        << QStringLiteral("Line 2: 192.168.1.7/24 has host bits set; did you mean 192.168.1.0/24?")
        << QStringList{"127.0.0.1"};
    QTest::newRow("prefix over 32")
        << QStringLiteral("10.0.0.0/33")
        << QStringLiteral(
               "Line 1: \"10.0.0.0/33\" has a prefix over 32: expected /0 to /32 after the address")
        << QStringList();
    QTest::newRow("first bad line of two")
        << QStringLiteral("\n\nlocalhost\n300.1.1.1")
        << QStringLiteral("Line 3: \"localhost\" is not an IPv4 address: expected an IPv4 address such as "
                          "192.168.1.10 or a network such as 192.168.1.0/24")
        << QStringList();
}

void TestClientRulesDialog::entriesAreCheckedAsTyped() {
    QFETCH(QString, typed);
    QFETCH(QString, problem);
    QFETCH(QStringList, networks);

    ClientRulesDialog dialog;
    // setPlainText emits textChanged before it returns, so the results can be read at once without
    // running the event loop.
    dialog.edtnetworks->setPlainText(typed);
    QCOMPARE(dialog.problem(), problem);
    QCOMPARE(dialog.lberr->text(), problem);
    QCOMPARE(dialog.btnsave->isEnabled(), problem.isEmpty());
    QCOMPARE(dialog.networks(), networks);
}

void TestClientRulesDialog::typingAfterAMistakeEnablesSaveAgain() {
    ClientRulesDialog dialog;
    dialog.edtnetworks->setFocus();
    QTest::keyClicks(dialog.edtnetworks, QStringLiteral("192.168.1.7/24"));
    QVERIFY(!dialog.btnsave->isEnabled());
    QVERIFY(dialog.problem().endsWith(QStringLiteral("did you mean 192.168.1.0/24?")));
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(dialog.edtnetworks, Qt::Key_Backspace);
    QTest::keyClicks(dialog.edtnetworks, QStringLiteral("0/24"));
    QCOMPARE(dialog.problem(), QString());
    QVERIFY(dialog.btnsave->isEnabled());
    QCOMPARE(dialog.networks(), QStringList{"192.168.1.0/24"});
}

void TestClientRulesDialog::saveAndCancel() {
    ClientRulesDialog dialog;
    // The same dialog is used for both runs, so the second also shows that an earlier Save does
    // not disturb a later Cancel.
    for (const bool save : {true, false}) {
        QTimer::singleShot(0, &dialog, [&dialog, save] {
            // runModal fills the edit with one network per line and no newline at the end, and
            // puts its first argument into the hint as the port.
            QCOMPARE(dialog.edtnetworks->toPlainText(), QStringLiteral("127.0.0.1\n10.0.0.0/8"));
            QVERIFY(dialog.lbhint->text().contains(QStringLiteral("port 1604")));
            (save ? dialog.btnsave : dialog.btncancel)->click();
        });
        QCOMPARE(dialog.runModal(QStringLiteral("1604"), {"127.0.0.1", "10.0.0.0/8"}), save);
    }
}

// The hint wraps inside the dialog as it opens, with the program's style sheet: no line of it is cut off, and
// the list below keeps room for a few entries.
void TestClientRulesDialog::wholeHintShowsAtTheDefaultSize() {
    // Applies to the whole application, so it is taken off again at the end for tests that expect
    // the plain look.
    qApp->setStyleSheet(Assets::styleSheet());
    QWidget owner;
    owner.resize(500, 400);
    owner.show();
    ClientRulesDialog dialog(&owner);
    // Taken before the showing, so the comparison in check proves that the hint fits without the
    // dialog growing.
    const QSize defaultSize = dialog.size();
    bool checked = false;
    // The checks return early on a failure; the dialog is closed either way.
    const auto check = [&] {
        checked = true;
        QCOMPARE(dialog.size(), defaultSize);
        QLabel* hint = dialog.lbhint;
        QVERIFY(hint->wordWrap());
        QVERIFY(hint->text().endsWith(QStringLiteral("An empty list allows every client.")));
        // The width is fixed to that of the label and the height is left at 0, because
        // boundingRect extends downwards as far as the wrapped text needs.
        const QRect needed =
            hint->fontMetrics().boundingRect(QRect(0, 0, hint->width(), 0), Qt::TextWordWrap, hint->text());
        QVERIFY2(needed.height() <= hint->contentsRect().height(),
                 qPrintable(QStringLiteral("needs %1 px, has %2").arg(needed.height()).arg(hint->height())));
        // heightForWidth is the label's own figure and includes its margins, which the bare text
        // measure above leaves out.
        QVERIFY(hint->heightForWidth(hint->width()) <= hint->height());
        QVERIFY(dialog.rect().contains(hint->geometry()));
        const QRect list = dialog.edtnetworks->geometry();
        // From here the vertical order is checked: hint, then list, then error line, with no
        // overlap.
        QVERIFY(list.top() >= hint->geometry().bottom());
        QVERIFY(list.bottom() < dialog.lberr->geometry().top());
        // At least three lines of text must fit into the height of the list.
        QVERIFY(list.height() >= 3 * dialog.edtnetworks->fontMetrics().lineSpacing());
    };
    QTimer::singleShot(0, &dialog, [&] {
        check();
        dialog.btncancel->click();
    });
    // 65535 is the highest port and has five digits, so the hint is tested with a port number of
    // the greatest length.
    dialog.runModal(QStringLiteral("65535"), {});
    // Guards against a pass without any checks, which would happen if the timer callback had not
    // run.
    QVERIFY(checked);
    qApp->setStyleSheet(QString());
}

QTEST_MAIN(TestClientRulesDialog)
#include "test_client_rules_dialog.moc"
