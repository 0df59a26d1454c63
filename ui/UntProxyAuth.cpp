#include "ui/UntProxyAuth.h"

#include "core/list/PortUserAccounts.h"
#include "ui/Assets.h"
#include "ui/DialogParts.h"
#include "ui/MessageBoxes.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

constexpr int BarHeight = 41;

// What remains after trimming every leading and trailing character up to U+0020 is empty.
bool isBlank(const QString& text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0x20; });
}

// The warning's fixed box holds two lines of Tahoma; a wider face steps down in size until it fits in two.
void fitIntoTwoLines(QLabel* label) {
    constexpr int SmallestPixelSize = 9;
    QFont font = label->font();
    const auto fits = [label](const QFont& face) {
        const QFontMetrics metrics(face);
        const QRect needed =
            metrics.boundingRect(QRect(0, 0, label->width(), 0), Qt::TextWordWrap, label->text());
        return needed.height() <= metrics.lineSpacing() + metrics.height();
    };
    while (font.pixelSize() > SmallestPixelSize && !fits(font))
        font.setPixelSize(font.pixelSize() - 1);
    label->setFont(font);
}

} // namespace

TFrmAuth::TFrmAuth(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle(QStringLiteral("Proxy Authentification"));
    setFont(Assets::windowFont());
    resize(285, 141);

    cauth = new QCheckBox(QStringLiteral("Use proxy authentification process "), this);
    cauth->setGeometry(2, 4, 245, 25);

    l1 = new QLabel(QStringLiteral("Username : "), this);
    l1->move(8, 35);
    l1->adjustSize();
    edtusr = new QLineEdit(this);
    edtusr->setGeometry(72, 31, 201, 21);
    edtusr->setMaxLength(std::numeric_limits<int>::max());

    l2 = new QLabel(QStringLiteral("Password :"), this);
    l2->move(8, 64);
    l2->adjustSize();
    edtpwd = new QLineEdit(this);
    edtpwd->setGeometry(72, 61, 201, 21);
    edtpwd->setMaxLength(std::numeric_limits<int>::max());
    edtpwd->setEchoMode(QLineEdit::Password);
    // U+2022 BULLET; the program's style sheet says the same, as a widget's own sheet yields to its rules.
    edtpwd->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));

    pbottom = new QWidget(this);
    imgback = new QLabel(pbottom);
    imgback->setPixmap(Assets::barBackground());
    imgback->setScaledContents(true);
    placeBar();

    imgok = new QLabel(pbottom);
    imgok->setPixmap(Assets::shieldOk());
    imgok->setGeometry(8, 6, 32, 32);
    imgerr = new QLabel(pbottom);
    imgerr->setPixmap(Assets::shieldError());
    imgerr->setGeometry(8, 6, 32, 32);

    lberr = new QLabel(QStringLiteral("Not using authentification can be unsecure !"), pbottom);
    lberr->setObjectName(QStringLiteral("lberr"));
    lberr->setGeometry(46, 7, 126, 25);
    lberr->setWordWrap(true);
    lberr->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    fitIntoTwoLines(lberr);

    SpeedButton2 = new QPushButton(Assets::glyphFinalize(), QStringLiteral("Finalize"), pbottom);
    SpeedButton2->setGeometry(200, 8, 73, 27);
    SpeedButton2->setFlat(true);
    SpeedButton2->setFocusPolicy(Qt::NoFocus);
    // Enter must not close the dialog past the Finalize check.
    SpeedButton2->setAutoDefault(false);

    setTabOrder(edtusr, edtpwd);
    setTabOrder(edtpwd, cauth);

    // A user's click always changes the state, so toggled covers it; setAuthChecked covers the program's own.
    connect(cauth, &QCheckBox::toggled, this, &TFrmAuth::cauthClick);
    connect(SpeedButton2, &QPushButton::clicked, this, &TFrmAuth::SpeedButton2Click);
    cauthClick();
}

bool TFrmAuth::runModal() {
    centreOnOwner(*this);
    return exec() == QDialog::Accepted;
}

bool TFrmAuth::isAuthChecked() const {
    return cauth->isChecked();
}

QString TFrmAuth::userNameText() const {
    return edtusr->text();
}

QString TFrmAuth::passwordText() const {
    return edtpwd->text();
}

bool TFrmAuth::credentialsMissing() const {
    return cauth->isChecked() && (isBlank(edtusr->text()) || isBlank(edtpwd->text()));
}

void TFrmAuth::resetFields() {
    setAuthChecked(false);
    edtpwd->clear();
    edtusr->clear();
}

// The toggle rule runs after every assignment, also one that leaves the state as it was.
void TFrmAuth::setAuthChecked(bool checked) {
    if (cauth->isChecked() == checked)
        cauthClick();
    else
        cauth->setChecked(checked);
}

void TFrmAuth::cauthClick() {
    const bool checked = cauth->isChecked();
    imgok->setVisible(checked);
    imgerr->setVisible(!checked);
    lberr->setVisible(!checked);
    l1->setEnabled(checked);
    l2->setEnabled(checked);
    edtusr->setEnabled(checked);
    edtpwd->setEnabled(checked);
}

void TFrmAuth::SpeedButton2Click() {
    if (credentialsMissing()) {
        MessageBoxes::show(
            MessageBoxes::Kind::Warning,
            QStringLiteral("If authentification enabled, please chose a username and password (not blank) !"),
            QStringLiteral("Authentification"));
        return;
    }
    if (const QString tooLong = credentialTooLong(); !tooLong.isEmpty()) {
        MessageBoxes::show(MessageBoxes::Kind::Error, tooLong, QStringLiteral("Authentification"));
        return;
    }
    accept();
}

QString TFrmAuth::credentialTooLong() const {
    if (!cauth->isChecked())
        return {};
    for (const auto& [text, what] :
         {std::pair{edtusr->text(), "username"}, std::pair{edtpwd->text(), "password"}}) {
        const std::string problem = credentialLengthProblem(text.toStdString(), what);
        if (!problem.empty())
            return QString::fromStdString(problem) + QStringLiteral(": a SOCKS5 client can send no more.");
    }
    return {};
}

// Enter is "Finalize", with its checks; "Finalize" itself stays out of the focus chain and no button is the
// default, so Enter is the only key that reaches it.
void TFrmAuth::keyPressEvent(QKeyEvent* event) {
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        SpeedButton2Click();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The bar keeps to the bottom edge at full width, whatever client size the owner sets.
void TFrmAuth::placeBar() {
    pbottom->setGeometry(0, height() - BarHeight, width(), BarHeight);
    imgback->setGeometry(pbottom->rect());
}

void TFrmAuth::resizeEvent(QResizeEvent* event) {
    placeBar();
    QDialog::resizeEvent(event);
}

// Fixed while shown, so the user cannot resize it; free while hidden, so the owner can set its size first.
void TFrmAuth::showEvent(QShowEvent* event) {
    setFixedSize(size());
    QDialog::showEvent(event);
}

void TFrmAuth::hideEvent(QHideEvent* event) {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    QDialog::hideEvent(event);
}
