#include "ui/PortSettingsDialog.h"

#include "platform/LocalAddresses.h"
#include "ui/Assets.h"
#include "ui/DialogParts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <utility>

namespace {

constexpr int BarHeight = 41;
constexpr int ClientWidth = 285;
constexpr int ClientHeight = 356 + BarHeight;
// The PROXY protocol choices of cboproxy, as `set` takes them.
constexpr const char* kProxyValues[] = {"off", "v1", "v2", "any"};

PortSettingsDialog::ListenChoice choiceOf(const ListenOn& listenOn) {
    switch (listenOn.kind) {
    case ListenOn::Kind::AllIPv4:
        break;
    case ListenOn::Kind::ThisMachine:
        return PortSettingsDialog::ThisMachine;
    case ListenOn::Kind::Address:
        return PortSettingsDialog::OneAddress;
    case ListenOn::Kind::AllAddresses:
        return PortSettingsDialog::AllAddresses;
    }
    return PortSettingsDialog::AllIPv4;
}

// A setting's value as `set` takes it; empty at its default.
std::string valueOf(std::string_view name, const PortSettings& settings) {
    for (const PortSettingField& field : portSettingFields()) {
        if (field.name == name)
            return field.value(settings);
    }
    return {};
}

} // namespace

PortSettingsDialog::PortSettingsDialog(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Port settings"));
    setFont(Assets::windowFont());
    setFixedSize(ClientWidth, ClientHeight);
    const int width = ClientWidth - 16;

    lbhint = new QLabel(this);
    lbhint->setWordWrap(true);
    lbhint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbhint->setGeometry(8, 6, width, 32);

    lblisten = new QLabel(QStringLiteral("Listen on:"), this);
    lblisten->setGeometry(8, 42, width, 18);
    cbolisten = new QComboBox(this);
    cbolisten->addItems({QStringLiteral("All IPv4 addresses"), QStringLiteral("This machine only"),
                         QStringLiteral("One address of this machine"),
                         QStringLiteral("All IPv4 and IPv6 addresses")});
    cbolisten->setGeometry(8, 62, width, 24);
    lblisten->setBuddy(cbolisten);

    cboaddress = new QComboBox(this);
    cboaddress->setEditable(true);
    cboaddress->setInsertPolicy(QComboBox::NoInsert);
    cboaddress->setGeometry(24, 92, width - 16, 24);

    lberr = new QLabel(this);
    lberr->setObjectName(QStringLiteral("lberr"));
    lberr->setGeometry(24, 118, width - 16, 32);
    lberr->setWordWrap(true);
    lberr->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    chkipv6 = new QCheckBox(QStringLiteral("IPv6 destinations"), this);
    chkipv6->setToolTip(QStringLiteral("Connect clients to IPv6 addresses too, resolve host names in both "
                                       "families, and let IPv6 clients match the allowed networks"));
    chkipv6->setGeometry(8, 156, width, 24);

    chkudp = new QCheckBox(QStringLiteral("UDP"), this);
    chkudp->setToolTip(QStringLiteral("Relay UDP for clients (SOCKS5 UDP ASSOCIATE): games, voice, DNS"));
    chkudp->setGeometry(8, 180, width, 24);

    // A label on the left, its control on the right, one row each.
    const int labelWidth = 112;
    const auto row = [&](QLabel*& label, const QString& text, QWidget* control, int y) {
        label = new QLabel(text, this);
        label->setGeometry(8, y + 3, labelWidth, 18);
        label->setBuddy(control);
        control->setGeometry(8 + labelWidth, y, width - labelWidth, 24);
    };
    edudpaddress = new QLineEdit(this);
    edudpaddress->setPlaceholderText(QStringLiteral("the address reached"));
    edudpaddress->setToolTip(QStringLiteral("The address UDP replies tell clients to send to, when the one "
                                            "they reached is not theirs to reach (a balancer, a NAT)"));
    row(lbudpaddress, QStringLiteral("UDP address:"), edudpaddress, 206);
    cboproxy = new QComboBox(this);
    cboproxy->addItems({QStringLiteral("Off"), QStringLiteral("Version 1"), QStringLiteral("Version 2"),
                        QStringLiteral("Version 1 or 2")});
    cboproxy->setToolTip(QStringLiteral("Behind a load balancer such as HAProxy: every connection starts "
                                        "with a PROXY header naming the client"));
    row(lbproxy, QStringLiteral("PROXY protocol:"), cboproxy, 236);
    edproxyfrom = new QLineEdit(this);
    edproxyfrom->setPlaceholderText(QStringLiteral("this machine"));
    edproxyfrom->setToolTip(QStringLiteral("Addresses or networks the balancers connect from, separated by "
                                           "commas (10.0.0.5,10.0.0.6)"));
    row(lbproxyfrom, QStringLiteral("Balancers from:"), edproxyfrom, 266);
    edhandshake = new QLineEdit(this);
    edhandshake->setPlaceholderText(QStringLiteral("20s"));
    edhandshake->setToolTip(QStringLiteral("How long a client has to greet, log in and send its request: "
                                           "a number with ms, s, m or h"));
    row(lbhandshake, QStringLiteral("Handshake limit:"), edhandshake, 296);
    edidle = new QLineEdit(this);
    edidle->setPlaceholderText(QStringLiteral("none"));
    edidle->setToolTip(
        QStringLiteral("A session that carries nothing either way this long is ended: a number "
                       "with s, m or h, or none"));
    row(lbidle, QStringLiteral("Idle timeout:"), edidle, 326);

    const SaveBar bar = addSaveBar(*this, ClientWidth, ClientHeight, BarHeight);
    pbottom = bar.bar;
    imgback = bar.background;
    btncancel = bar.cancel;
    btnsave = bar.save;

    connect(cbolisten, &QComboBox::currentIndexChanged, this, &PortSettingsDialog::controlsChange);
    connect(cboaddress, &QComboBox::currentTextChanged, this, &PortSettingsDialog::controlsChange);
    connect(chkipv6, &QCheckBox::toggled, this, &PortSettingsDialog::controlsChange);
    connect(chkudp, &QCheckBox::toggled, this, &PortSettingsDialog::controlsChange);
    connect(edudpaddress, &QLineEdit::textChanged, this, &PortSettingsDialog::controlsChange);
    connect(cboproxy, &QComboBox::currentIndexChanged, this, &PortSettingsDialog::controlsChange);
    connect(edproxyfrom, &QLineEdit::textChanged, this, &PortSettingsDialog::controlsChange);
    connect(edhandshake, &QLineEdit::textChanged, this, &PortSettingsDialog::controlsChange);
    connect(edidle, &QLineEdit::textChanged, this, &PortSettingsDialog::controlsChange);
}

bool PortSettingsDialog::runModal(const QString& portText, const PortSettings& settings) {
    load(portText, settings);
    cbolisten->setFocus();
    centreOnOwner(*this);
    return exec() == QDialog::Accepted;
}

void PortSettingsDialog::load(const QString& portText, const PortSettings& settings) {
    loaded = settings;
    lbhint->setText(QStringLiteral("Settings of port %1, applied at once when saved.").arg(portText));
    {
        // One check once every control holds the port's values.
        const QSignalBlocker listenBlocker(cbolisten);
        const QSignalBlocker addressBlocker(cboaddress);
        const QSignalBlocker ipv6Blocker(chkipv6);
        const QSignalBlocker udpBlocker(chkudp);
        const QSignalBlocker udpAddressBlocker(edudpaddress);
        const QSignalBlocker proxyBlocker(cboproxy);
        const QSignalBlocker proxyFromBlocker(edproxyfrom);
        const QSignalBlocker handshakeBlocker(edhandshake);
        const QSignalBlocker idleBlocker(edidle);
        // The machine's addresses now: they change as networks come and go.
        cboaddress->clear();
        for (const platform::IpAddress& address : platform::localAddresses())
            cboaddress->addItem(QString::fromStdString(address.text()));
        cbolisten->setCurrentIndex(choiceOf(settings.listenOn));
        cboaddress->setEditText(settings.listenOn.kind == ListenOn::Kind::Address
                                    ? QString::fromStdString(settings.listenOn.address.text())
                                    : QString());
        chkipv6->setChecked(settings.ipv6Destinations);
        chkudp->setChecked(settings.udpAssociate);
        edudpaddress->setText(settings.udpAddress ? QString::fromStdString(settings.udpAddress->text())
                                                  : QString());
        cboproxy->setCurrentIndex(static_cast<int>(settings.proxyProtocol));
        edproxyfrom->setText(QString::fromStdString(settings.proxyFrom));
        // Empty while at the default, which the placeholder shows.
        edhandshake->setText(QString::fromStdString(valueOf("handshake-timeout", settings)));
        edidle->setText(QString::fromStdString(valueOf("idle-timeout", settings)));
    }
    controlsChange();
}

QString PortSettingsDialog::problem() const {
    return lberr->text();
}

// The controls are read through the same checks as the runner's `set`, so the two programs take the same
// values.
void PortSettingsDialog::controlsChange() {
    const int choice = cbolisten->currentIndex();
    cboaddress->setEnabled(choice == OneAddress);
    PortSettings settings = loaded;
    std::string error;
    const std::string address = cboaddress->currentText().trimmed().toStdString();
    static constexpr const char* kListenValues[] = {"all", "local", nullptr, "dual"};
    const std::string listen = choice == OneAddress ? address : kListenValues[choice < 0 ? 0 : choice];
    const bool listenTaken = changePortSetting(settings, "listen", listen, error);
    // The runner's words for the other choices (all, local, dual) mean nothing here: the list above holds
    // them.
    if (choice == OneAddress && address.empty())
        error = "Type or pick an address of this machine";
    else if (choice == OneAddress && !platform::IpAddress::parse(address))
        error = "\"" + address + "\" is not an address: expected one such as 192.168.1.10";
    else if (listenTaken) {
        const int proxy = cboproxy->currentIndex();
        const std::pair<const char*, std::string> rest[] = {
            {"ipv6", chkipv6->isChecked() ? "on" : "off"},
            {"udp", chkudp->isChecked() ? "on" : "off"},
            {"udp-address", edudpaddress->text().trimmed().toStdString()},
            {"proxy-protocol", kProxyValues[proxy < 0 ? 0 : proxy]},
            {"proxy-from", edproxyfrom->text().remove(QLatin1Char(' ')).toStdString()},
            {"handshake-timeout", edhandshake->text().trimmed().toStdString()},
            {"idle-timeout", edidle->text().trimmed().toStdString()},
        };
        for (const auto& [name, value] : rest) {
            if (!changePortSetting(settings, name, value, error)) {
                error = std::string(name) + ": " + error;
                break;
            }
        }
    }
    lberr->setText(QString::fromStdString(error));
    btnsave->setEnabled(error.empty());
    chosen = error.empty() ? settings : loaded;
}
