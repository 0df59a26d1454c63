#include "ui/PortSettingsDialog.h"

#include "platform/LocalAddresses.h"
#include "ui/Assets.h"
#include "ui/DialogParts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

constexpr int BarHeight = 41;
constexpr int ClientWidth = 285;
constexpr int ClientHeight = 214 + BarHeight;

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

    const SaveBar bar = addSaveBar(*this, ClientWidth, ClientHeight, BarHeight);
    pbottom = bar.bar;
    imgback = bar.background;
    btncancel = bar.cancel;
    btnsave = bar.save;

    connect(cbolisten, &QComboBox::currentIndexChanged, this, &PortSettingsDialog::controlsChange);
    connect(cboaddress, &QComboBox::currentTextChanged, this, &PortSettingsDialog::controlsChange);
    connect(chkipv6, &QCheckBox::toggled, this, &PortSettingsDialog::controlsChange);
    connect(chkudp, &QCheckBox::toggled, this, &PortSettingsDialog::controlsChange);
}

bool PortSettingsDialog::runModal(const QString& portText, const PortSettings& settings) {
    load(portText, settings);
    cbolisten->setFocus();
    centreOnOwner(*this);
    return exec() == QDialog::Accepted;
}

void PortSettingsDialog::load(const QString& portText, const PortSettings& settings) {
    loaded = settings;
    lbhint->setText(QStringLiteral("Settings of port %1, applied at the next Launch.").arg(portText));
    {
        // One check once every control holds the port's values.
        const QSignalBlocker listenBlocker(cbolisten);
        const QSignalBlocker addressBlocker(cboaddress);
        const QSignalBlocker ipv6Blocker(chkipv6);
        const QSignalBlocker udpBlocker(chkudp);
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
    // The runner's words for the other choices (all, local, dual) mean nothing here: the list above holds them.
    if (choice == OneAddress && address.empty())
        error = "Type or pick an address of this machine";
    else if (choice == OneAddress && !platform::IpAddress::parse(address))
        error = "\"" + address + "\" is not an address: expected one such as 192.168.1.10";
    else if (listenTaken && changePortSetting(settings, "ipv6", chkipv6->isChecked() ? "on" : "off", error))
        changePortSetting(settings, "udp", chkudp->isChecked() ? "on" : "off", error);
    lberr->setText(QString::fromStdString(error));
    btnsave->setEnabled(error.empty());
    chosen = error.empty() ? settings : loaded;
}
