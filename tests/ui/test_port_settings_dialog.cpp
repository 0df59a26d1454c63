// The "Port settings" dialog: the choices read through the same checks as the runner's `set`, an address
// checked against this machine's as it is typed, Save refused while it is wrong.
#include "ui/PortSettingsDialog.h"

#include "ClickBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

// Every setting at its default, on port `port`.
PortSettings settingsOfPort(std::uint16_t port) {
    PortSettings settings;
    settings.port = port;
    return settings;
}

} // namespace

// Each test loads settings into a dialog, works its widgets directly, and reads the outcome back
// through problem(), settings() and the state of Save. Tests that click, type or compare positions
// show the dialog first and wait until it is exposed.
class TestPortSettingsDialog : public QObject {
    Q_OBJECT
private slots:
    void choicesAreCheckedAsMade_data();
    void choicesAreCheckedAsMade();
    void opensWithThePortsSettingsAndOffersThisMachinesAddresses();
    void theUdpBoxIsThePortsUdpSetting();
    void balancerSettingsAreTypedAndCheckedLikeTheRest();
    void timeoutsOpenAsStoredAndAreTypedLikeTheRunnersValues();
};

void TestPortSettingsDialog::choicesAreCheckedAsMade_data() {
    // The enumerator doubles as the index in the listen combo box, so the two orders must stay in
    // step.
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QString>("problem");
    // Only settings that differ from the defaults are listed, so an empty list means a port with
    // nothing changed.
    QTest::addColumn<QStringList>("values");

    QTest::newRow("defaults") << int(PortSettingsDialog::AllIPv4) << QString() << false << QString()
                              << QStringList();
    QTest::newRow("this machine, IPv6 on") << int(PortSettingsDialog::ThisMachine) << QString() << true
                                           << QString() << QStringList{"listen=local", "ipv6=on"};
    // The typed address is valid but must be ignored, as this choice does not use the address
    // field.
    QTest::newRow("every address") << int(PortSettingsDialog::AllAddresses) << QStringLiteral("127.0.0.2")
                                   << false << QString() << QStringList{"listen=dual"};
    // The blanks around the address must be gone from the resulting value.
    QTest::newRow("a loopback address, blanks around")
        << int(PortSettingsDialog::OneAddress) << QStringLiteral(" 127.0.0.2 ") << false << QString()
        << QStringList{"listen=127.0.0.2"};
    QTest::newRow("IPv6 loopback") << int(PortSettingsDialog::OneAddress) << QStringLiteral("::1") << true
                                   << QString() << QStringList{"listen=::1", "ipv6=on"};
    QTest::newRow("no address typed")
        << int(PortSettingsDialog::OneAddress) << QString() << false
        << QStringLiteral("Type or pick an address of this machine") << QStringList();
    QTest::newRow("an address of no interface here")
        << int(PortSettingsDialog::OneAddress) << QStringLiteral("192.0.2.1") << true
        << QStringLiteral("192.0.2.1 is not an address of this machine") << QStringList();
    // Names are refused, not looked up, even one that would lead to a loopback address.
    QTest::newRow("a name") << int(PortSettingsDialog::OneAddress) << QStringLiteral("localhost") << false
                            << QStringLiteral(
                                   "\"localhost\" is not an address: expected one such as 192.168.1.10")
                            << QStringList();
    // The listen setting itself uses this word, as in listen=dual above. Passed on unchecked, it
    // would turn the choice of one address into every address.
    QTest::newRow("a word the runner takes for another choice")
        << int(PortSettingsDialog::OneAddress) << QStringLiteral("dual") << false
        << QStringLiteral("\"dual\" is not an address: expected one such as 192.168.1.10") << QStringList();
    QTest::newRow("a word the runner takes")
        << int(PortSettingsDialog::OneAddress) << QStringLiteral("local") << false
        << QStringLiteral("\"local\" is not an address: expected one such as 192.168.1.10") << QStringList();
}

void TestPortSettingsDialog::choicesAreCheckedAsMade() {
    QFETCH(int, choice);
    QFETCH(QString, address);
    QFETCH(bool, ipv6);
    QFETCH(QString, problem);
    QFETCH(QStringList, values);

    PortSettingsDialog dialog;
    dialog.load(QStringLiteral("1604"), settingsOfPort(1604));
    dialog.cbolisten->setCurrentIndex(choice);
    // The address can be edited only under the one choice that uses it; setting its text from code
    // works either way.
    QCOMPARE(dialog.cboaddress->isEnabled(), choice == PortSettingsDialog::OneAddress);
    dialog.cboaddress->setEditText(address);
    dialog.chkipv6->setChecked(ipv6);
    QCOMPARE(dialog.problem(), problem);
    QCOMPARE(dialog.lberr->text(), problem);
    // Whole, never cut off at the label's edge.
    const QRect room = dialog.lberr->contentsRect();
    // Measures the message wrapped to the label's width and requires that height to fit. For
    // example, a message needing two lines fails if the label has room for one.
    QVERIFY(dialog.lberr->fontMetrics().boundingRect(room, Qt::TextWordWrap, problem).height() <=
            room.height());
    QCOMPARE(dialog.btnsave->isEnabled(), problem.isEmpty());
    // With an address problem, settings() returns what load() was given, here all defaults, so the
    // rows with a problem expect an empty list.
    QStringList shown;
    for (const std::string& value : changedSettingValues(dialog.settings()))
        shown << QString::fromStdString(value);
    QCOMPARE(shown, values);
    // The port has to survive both outcomes, the accepted edit and the fallback to the loaded
    // settings.
    QCOMPARE(dialog.settings().port, std::uint16_t(1604));
}

void TestPortSettingsDialog::opensWithThePortsSettingsAndOffersThisMachinesAddresses() {
    PortSettings settings = settingsOfPort(1604);
    // The parse result is dereferenced unchecked, which relies on the literal being a valid
    // address.
    settings.listenOn = ListenOn::on(*platform::IpAddress::parse("127.0.0.3"));
    settings.ipv6Destinations = true;
    PortSettingsDialog dialog;
    dialog.load(QStringLiteral("1604"), settings);
    QVERIFY(dialog.lbhint->text().contains(QStringLiteral("port 1604")));
    QCOMPARE(dialog.cbolisten->currentIndex(), int(PortSettingsDialog::OneAddress));
    QCOMPARE(dialog.cboaddress->currentText(), QStringLiteral("127.0.0.3"));
    QVERIFY(dialog.chkipv6->isChecked());
    QCOMPARE(dialog.problem(), QString());
    // Loading and reading back without an edit must lose nothing.
    QCOMPARE(dialog.settings(), settings);
    // findText() gives -1 when there is no such entry, so this proves that the list offers
    // 127.0.0.1.
    QVERIFY(dialog.cboaddress->findText(QStringLiteral("127.0.0.1")) >= 0);

    // A wrong choice keeps the settings the dialog was opened with.
    dialog.cboaddress->setEditText(QStringLiteral("192.0.2.1"));
    QCOMPARE(dialog.settings(), settings);
    QCOMPARE(dialog.cbolisten->itemText(PortSettingsDialog::AllAddresses),
             QStringLiteral("All IPv4 and IPv6 addresses"));
}

// The box opens as stored and, ticked or cleared by a click, is the port's `udp` value beside the others;
// an address still being mended keeps what the dialog was opened with.
void TestPortSettingsDialog::theUdpBoxIsThePortsUdpSetting() {
    PortSettings settings = settingsOfPort(1604);
    settings.udpAssociate = true;
    PortSettingsDialog dialog;
    dialog.load(QStringLiteral("1604"), settings);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.chkudp->text(), QStringLiteral("UDP"));
    QVERIFY(dialog.chkudp->isVisible());
    // Both rectangles must be in the same parent's coordinates for this to mean that the box ends
    // above the bottom panel.
    QVERIFY(dialog.chkudp->geometry().bottom() < dialog.pbottom->geometry().top());
    QVERIFY(dialog.chkudp->isChecked());
    // The same change in its two forms: the value as the runner takes it, then the wording for
    // people.
    QCOMPARE(changedSettingValues(dialog.settings()), std::vector<std::string>{"udp=on"});
    QCOMPARE(changedSettingWords(dialog.settings()), std::vector<std::string>{"UDP: on"});

    clickBox(dialog.chkudp);
    QVERIFY(!dialog.chkudp->isChecked());
    // Changes are counted from the defaults, not from what was loaded: the port opened with UDP
    // on, and clearing it leaves nothing to list.
    QVERIFY(changedSettingValues(dialog.settings()).empty());
    QVERIFY(dialog.btnsave->isEnabled());

    dialog.cbolisten->setCurrentIndex(PortSettingsDialog::ThisMachine);
    clickBox(dialog.chkipv6);
    clickBox(dialog.chkudp);
    QCOMPARE(changedSettingValues(dialog.settings()),
             (std::vector<std::string>{"listen=local", "ipv6=on", "udp=on"}));

    dialog.cbolisten->setCurrentIndex(PortSettingsDialog::OneAddress);
    dialog.cboaddress->setEditText(QStringLiteral("192.0.2.1"));
    // This click clears UDP again, but the wrong address makes settings() return the loaded state,
    // in which UDP is on.
    clickBox(dialog.chkudp);
    QVERIFY(!dialog.btnsave->isEnabled());
    QCOMPARE(dialog.settings(), settings);
}

// The PROXY protocol, the balancers' addresses and the UDP address open as stored, are typed like the
// runner's values, and a wrong one names its setting and keeps Save disabled.
void TestPortSettingsDialog::balancerSettingsAreTypedAndCheckedLikeTheRest() {
    PortSettings settings = settingsOfPort(1604);
    settings.proxyProtocol = ProxyProtocolMode::V2;
    settings.proxyFrom = "10.0.0.5";
    PortSettingsDialog dialog;
    dialog.load(QStringLiteral("1604"), settings);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.cboproxy->currentText(), QStringLiteral("Version 2"));
    QCOMPARE(dialog.edproxyfrom->text(), QStringLiteral("10.0.0.5"));
    QCOMPARE(dialog.edudpaddress->text(), QString());
    QVERIFY(dialog.edproxyfrom->geometry().bottom() < dialog.pbottom->geometry().top());
    QCOMPARE(dialog.settings(), settings);

    dialog.cboproxy->setCurrentIndex(3);
    QTest::keyClicks(dialog.edproxyfrom, QStringLiteral(", 10.0.1.0/24"));
    QTest::keyClicks(dialog.edudpaddress, QStringLiteral("203.0.113.7"));
    // The list has its own fixed order: udp-address comes first although it was typed last.
    QCOMPARE(changedSettingValues(dialog.settings()),
             (std::vector<std::string>{"udp-address=203.0.113.7", "proxy-protocol=any",
                                       "proxy-from=10.0.0.5,10.0.1.0/24"}));
    QVERIFY(dialog.btnsave->isEnabled());

    QTest::keyClicks(dialog.edproxyfrom, QStringLiteral(",haproxy"));
    // Only the bad entry is quoted, not the two good ones before it in the list.
    QVERIFY(dialog.problem().startsWith(QStringLiteral("proxy-from: \"haproxy\" is not")));
    QVERIFY(!dialog.btnsave->isEnabled());
    QCOMPARE(dialog.settings(), settings);

    // The bad list is removed first, so that the next problem can only come from the UDP address.
    dialog.edproxyfrom->clear();
    dialog.cboproxy->setCurrentIndex(0);
    dialog.edudpaddress->setText(QStringLiteral("not an address"));
    QVERIFY(dialog.problem().startsWith(QStringLiteral("udp-address: ")));
    dialog.edudpaddress->clear();
    QVERIFY(changedSettingValues(dialog.settings()).empty());

    // Save is the default button: Enter in a field does nothing while a value is wrong, and saves once right.
    dialog.edudpaddress->setText(QStringLiteral("not an address"));
    // A disabled default button ignores Enter, so the dialog has to stay open here.
    QTest::keyClick(dialog.edudpaddress, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    dialog.edudpaddress->setText(QStringLiteral("203.0.113.7"));
    QTest::keyClick(dialog.edudpaddress, Qt::Key_Return);
    QVERIFY(!dialog.isVisible());
    // Closing alone is not enough, since a cancelled dialog is hidden too; the result tells the
    // two apart.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

// The two timeouts show empty at their defaults (the placeholder says which), take the runner's forms, and a
// wrong one names its setting.
void TestPortSettingsDialog::timeoutsOpenAsStoredAndAreTypedLikeTheRunnersValues() {
    PortSettings settings = settingsOfPort(1605);
    PortSettingsDialog dialog;
    dialog.load(QStringLiteral("1605"), settings);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.edhandshake->text(), QString());
    QCOMPARE(dialog.edidle->text(), QString());
    QVERIFY(dialog.edidle->geometry().bottom() < dialog.pbottom->geometry().top());

    QTest::keyClicks(dialog.edhandshake, QStringLiteral("5s"));
    QTest::keyClicks(dialog.edidle, QStringLiteral("10m"));
    // The units come back as typed: 10m is not turned into 600s.
    QCOMPARE(changedSettingValues(dialog.settings()),
             (std::vector<std::string>{"handshake-timeout=5s", "idle-timeout=10m"}));

    dialog.edidle->setText(QStringLiteral("soon"));
    QVERIFY(dialog.problem().startsWith(QStringLiteral("idle-timeout: \"soon\" is not a timeout")));
    QVERIFY(!dialog.btnsave->isEnabled());
    // "none" is a word the idle timeout accepts, so replacing "soon" with it must enable Save
    // again.
    dialog.edidle->setText(QStringLiteral("none"));
    QVERIFY(dialog.btnsave->isEnabled());

    settings.handshakeTimeout = std::chrono::seconds(90);
    settings.idleTimeout = std::chrono::hours(2);
    // A second load() on the same dialog must replace the typed "5s" and "none". 90 seconds shows
    // as 90s, not rounded to minutes, and two hours as 2h, not 7200s.
    dialog.load(QStringLiteral("1605"), settings);
    QCOMPARE(dialog.edhandshake->text(), QStringLiteral("90s"));
    QCOMPARE(dialog.edidle->text(), QStringLiteral("2h"));
    QCOMPARE(dialog.settings(), settings);
}

// The generated moc source is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(TestPortSettingsDialog)
#include "test_port_settings_dialog.moc"
