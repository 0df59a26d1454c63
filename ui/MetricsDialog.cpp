/*
 * Edits the metrics setting held by the caller's WindowMetrics. load copies the setting into the
 * controls, controlsChange checks each edit and enables or disables Save, and accept hands the
 * result back, stores it and applies it. The error label is also where the verdict is kept:
 * problem() simply returns its text.
 */
#include "ui/MetricsDialog.h"

#include "core/serving/WindowMetrics.h"
#include "ui/Assets.h"
#include "ui/DialogParts.h"
#include "ui/MessageBoxes.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

constexpr int BarHeight = 41;
constexpr int ClientWidth = 300;
constexpr int ClientHeight = 164 + BarHeight;

// Both the check and the save read the controls through here, so what is saved is what was
// checked, without the spaces around it.
WindowMetricsSetting settingOf(const QCheckBox& box, const QLineEdit& address) {
    return {box.isChecked(), address.text().trimmed().toStdString()};
}

} // namespace

MetricsDialog::MetricsDialog(WindowMetrics& metrics, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      metrics(metrics) {
    setWindowTitle(QStringLiteral("Metrics"));
    setFont(Assets::windowFont());
    setFixedSize(ClientWidth, ClientHeight);
    // Leaves 8 pixels free on each side: 300 - 16 = 284. The fields beside the label start at 72
    // and are 284 - 64 = 220 wide, so they end at 292, level with the check box.
    const int width = ClientWidth - 16;

    chkserve = new QCheckBox(QStringLiteral("Serve metrics for Prometheus"), this);
    chkserve->setToolTip(QStringLiteral("While ports are served, answer GET /metrics with their figures in "
                                        "Prometheus' text format"));
    chkserve->setGeometry(8, 8, width, 24);

    lbaddress = new QLabel(QStringLiteral("Address:"), this);
    lbaddress->setGeometry(8, 43, 64, 18);
    edaddress = new QLineEdit(this);
    edaddress->setPlaceholderText(QString::fromLatin1(WindowMetricsSetting::DefaultAddress));
    edaddress->setToolTip(QStringLiteral("PORT on this machine only, or ADDRESS:PORT ([::1]:9464 for IPv6); "
                                         "an address other than loopback lets other machines read them"));
    edaddress->setGeometry(72, 40, width - 64, 24);
    lbaddress->setBuddy(edaddress);

    lberr = new QLabel(this);
    lberr->setObjectName(QStringLiteral("lberr"));
    lberr->setGeometry(72, 66, width - 64, 32);
    lberr->setWordWrap(true);
    lberr->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    lbstate = new QLabel(this);
    lbstate->setGeometry(8, 104, width, 52);
    lbstate->setWordWrap(true);
    lbstate->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbstate->setTextInteractionFlags(Qt::TextSelectableByMouse);

    const SaveBar bar = addSaveBar(*this, ClientWidth, ClientHeight, BarHeight);
    btncancel = bar.cancel;
    btnsave = bar.save;

    connect(chkserve, &QCheckBox::toggled, this, &MetricsDialog::controlsChange);
    connect(edaddress, &QLineEdit::textChanged, this, &MetricsDialog::controlsChange);
}

// Tells whether the user saved, not whether serving worked: accept closes the dialog as accepted
// even after a failure to listen.
bool MetricsDialog::runModal(bool servingNow) {
    load(servingNow);
    chkserve->setFocus();
    centreOnOwner(*this);
    return exec() == QDialog::Accepted;
}

void MetricsDialog::load(bool servingNow) {
    serving = servingNow;
    {
        // With the signals held back, controlsChange does not run on a half-loaded pair of
        // controls. It is called once below instead, which also covers values that did not change
        // and would have sent no signal.
        const QSignalBlocker boxBlocker(chkserve);
        const QSignalBlocker addressBlocker(edaddress);
        chkserve->setChecked(metrics.setting().on);
        edaddress->setText(QString::fromStdString(metrics.setting().address));
    }
    controlsChange();
    showState();
}

QString MetricsDialog::problem() const {
    return lberr->text();
}

void MetricsDialog::controlsChange() {
    std::string error;
    // The address is checked even while the box is unticked, so a wrong one cannot be saved for
    // later. Only the error text decides: empty means the address will do.
    const std::string address = settingOf(*chkserve, *edaddress).address;
    // Read as `serve --metrics` reads it.
    if (address.empty())
        error = "Type a port, or an address and a port";
    else
        parseMetricsAddress(address, error);
    QString shown = QString::fromStdString(error);
    // An empty text has no first character to change.
    if (!shown.isEmpty())
        shown[0] = shown[0].toUpper();
    lberr->setText(shown);
    btnsave->setEnabled(error.empty());
}

// An address in use wins over the setting. A setting that is on promises the next Launch only
// while no ports are served; otherwise, with no address, the state reads as not serving.
void MetricsDialog::showState() {
    if (const auto address = metrics.address())
        lbstate->setText(
            QStringLiteral("Serving at http://%1/metrics").arg(QString::fromStdString(address->text())));
    else if (metrics.setting().on && !serving)
        lbstate->setText(QStringLiteral("Served at the next Launch."));
    else
        lbstate->setText(QStringLiteral("Not serving."));
}

// Save: stored even when it cannot listen now, so the next Launch tries again.
void MetricsDialog::accept() {
    // This slot can be called without the button, so the button's state is asked again here.
    if (!btnsave->isEnabled())
        return;
    std::string error;
    // A refused setting leaves the dialog open and nothing stored.
    if (!metrics.setSetting(settingOf(*chkserve, *edaddress), error))
        return;
    // Stores what `metrics` now holds rather than reading the controls again.
    storeWindowMetricsSetting(metrics.setting());
    if (!metrics.serve(serving, error))
        MessageBoxes::show(MessageBoxes::Kind::Error, QString::fromStdString(error),
                           QStringLiteral("Metrics"));
    showState();
    QDialog::accept();
}
