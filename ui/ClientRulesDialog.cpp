/*
 * Edits the networks whose clients a port accepts, one per line, and checks them at every change.
 * runModal() fills the dialog through load() and waits for the user; each edit then runs
 * edtnetworksChange(), which sets the error, the note and whether Save is enabled. After Save the
 * caller reads networks(), which parses the text again and returns it in normal form. The error
 * label is also where the current problem is kept, so problem() reads it from there.
 */
#include "ui/ClientRulesDialog.h"

#include "platform/IpPrefix.h"
#include "ui/Assets.h"
#include "ui/DialogParts.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

constexpr int BarHeight = 41;
constexpr int ClientWidth = 285;
// The upper 180 pixels hold the hint, the list and the message line; the bar with the buttons lies
// below them.
constexpr int ClientHeight = 180 + BarHeight;

// Non-blank lines, trimmed; blank lines are only spacing.
QStringList entries(const QString& text) {
    QStringList result;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            result << line.trimmed();
    }
    return result;
}

} // namespace

ClientRulesDialog::ClientRulesDialog(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Allowed clients"));
    setFont(Assets::windowFont());
    setFixedSize(ClientWidth, ClientHeight);

    lbhint = new QLabel(this);
    lbhint->setWordWrap(true);
    lbhint->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    edtnetworks = new QPlainTextEdit(this);
    edtnetworks->setTabChangesFocus(true);
    edtnetworks->setLineWrapMode(QPlainTextEdit::NoWrap);

    lberr = new QLabel(this);
    lberr->setObjectName(QStringLiteral("lberr"));
    lberr->setGeometry(8, 146, ClientWidth - 16, 32);
    lberr->setWordWrap(true);
    lberr->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbnote = new QLabel(this);
    lbnote->setObjectName(QStringLiteral("lbnote"));
    // The error and the note share one place. This works because the note is set only when there
    // is no error.
    lbnote->setGeometry(lberr->geometry());
    lbnote->setWordWrap(true);
    lbnote->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const SaveBar bar = addSaveBar(*this, ClientWidth, ClientHeight, BarHeight);
    pbottom = bar.bar;
    imgback = bar.background;
    btncancel = bar.cancel;
    btnsave = bar.save;

    placeHint();

    connect(edtnetworks, &QPlainTextEdit::textChanged, this, &ClientRulesDialog::edtnetworksChange);
}

bool ClientRulesDialog::runModal(const QString& portText, const QStringList& networks, bool ipv6) {
    load(portText, networks, ipv6);
    edtnetworks->setFocus();
    centreOnOwner(*this);
    return exec() == QDialog::Accepted;
}

void ClientRulesDialog::load(const QString& portText, const QStringList& networks, bool ipv6) {
    // Set before the text, because setPlainText() can trigger the check, which reads it.
    ipv6_ = ipv6;
    lbhint->setText(QStringLiteral("Clients allowed on port %1, one IPv4 address or network per line "
                                   "(such as 192.168.1.0/24). An empty list allows every client.")
                        .arg(portText));
    placeHint();
    edtnetworks->setPlainText(networks.join(QLatin1Char('\n')));
    // Called outright so that the messages and Save fit the new IPv6 setting without relying on a
    // change signal.
    edtnetworksChange();
}

QStringList ClientRulesDialog::networks() const {
    QStringList result;
    for (const QString& entry : entries(edtnetworks->toPlainText())) {
        // Lines that do not parse are dropped without a word, so the result is complete only while
        // problem() is empty. Repeats are found by normal form, and the first one keeps its place.
        if (const auto network = platform::IpPrefix::parse(entry.toStdString())) {
            const QString text = QString::fromStdString(network->text());
            if (!result.contains(text))
                result << text;
        }
    }
    return result;
}

QString ClientRulesDialog::problem() const {
    return lberr->text();
}

void ClientRulesDialog::edtnetworksChange() {
    QString problem;
    QString firstIPv6;
    const QStringList lines = edtnetworks->toPlainText().split(QLatin1Char('\n'));
    for (qsizetype line = 0; line < lines.size() && problem.isEmpty(); ++line) {
        const QString entry = lines[line].trimmed();
        std::string error;
        const auto network =
            entry.isEmpty() ? std::nullopt : platform::IpPrefix::parse(entry.toStdString(), &error);
        if (!entry.isEmpty() && !network)
            problem = QStringLiteral("Line %1: %2").arg(line + 1).arg(QString::fromStdString(error));
        else if (network && network->address().isIPv6() && firstIPv6.isEmpty())
            firstIPv6 = entry;
    }
    lberr->setText(problem);
    // Taken all the same: the entry is ready for the day the setting is turned on.
    lbnote->setText(problem.isEmpty() && !ipv6_ && !firstIPv6.isEmpty()
                        ? QStringLiteral("%1 will not match any client until the port's IPv6 setting is on "
                                         "(Port settings...).")
                              .arg(firstIPv6)
                        : QString());
    // An empty list has no problem and can be saved; it allows every client.
    btnsave->setEnabled(problem.isEmpty());
}

// The hint takes as many lines as its text needs at the dialog's fixed width, whatever the font turns out to
// be; the list below gives up the height.
void ClientRulesDialog::placeHint() {
    constexpr int Top = 6;
    constexpr int Gap = 4;
    constexpr int ListBottom = 144;
    const int width = ClientWidth - 16;
    // Applies the style's font before measuring, as the height would otherwise be worked out for a
    // different one.
    lbhint->ensurePolished();
    const int hintHeight = lbhint->heightForWidth(width);
    lbhint->setGeometry(8, Top, width, hintHeight);
    const int listTop = Top + hintHeight + Gap;
    // The list's lower edge stays at 144, just above the messages at 146. A hint 39 pixels high
    // puts the top at 6 + 39 + 4 = 49 and leaves the list 95.
    edtnetworks->setGeometry(8, listTop, width, ListBottom - listTop);
}
