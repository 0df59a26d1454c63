#include "ui/UntAbout.h"

#include "store/UntSqliteUtils.h"
#include "ui/AboutLinks.h"
#include "ui/Assets.h"
#include "ui/Random.h"
#include "ui/untWaterEffect.h"

#include <QDesktopServices>
#include <QFont>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <utility>

namespace {

constexpr int ClientWidth = 335;
constexpr int ClientHeight = 343;
constexpr int Panel1Height = 73;
constexpr int PbottomHeight = 41;
constexpr int FrameIntervalMs = 70;
constexpr int BlendIntervalMs = 10;
constexpr int BlendStep = 5;
constexpr int BlendVanishAt = 50;
constexpr int Opaque = 255;
constexpr int MemoLinePitch = 13;

// The description, line by line; several lines keep their closing blank.
const QStringList AboutText = {
    QStringLiteral("Orvanel5 is a tiny but efficient network tool that allows "),
    QStringLiteral("you to create a socks5 server proxy in your own machine."),
    QStringLiteral("You will then be able to surf to your home IP address from "),
    QStringLiteral("anywhere, using compatible software (browsers for "),
    QStringLiteral("example)."),
    QString(),
    QStringLiteral("This software is multiport/multithread and secured (you can "),
    QStringLiteral("use Socks Authentification). Also, your port profiles are "),
    QStringLiteral("stored in a local database and your username and "),
    QStringLiteral("password are hashed."),
    QString(),
    QStringLiteral("Notice: You must forward your port(s) to connect throught "),
    QStringLiteral("your socks 5 server from the outside."),
};

// The banner: paints the latest frame straight from its image, so a frame needs no pixmap conversion, and
// reports every mouse move (tracking is on, so no button needs to be held).
class BannerView : public QWidget {
public:
    BannerView(QWidget* parent, const QImage& frame, std::function<void(const QPoint&)> onMouseMove)
        : QWidget(parent), frame(frame), onMouseMove(std::move(onMouseMove)) {
        setMouseTracking(true);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).drawImage(0, 0, frame); }
    void mouseMoveEvent(QMouseEvent* event) override { onMouseMove(event->position().toPoint()); }

private:
    const QImage& frame;
    std::function<void(const QPoint&)> onMouseMove;
};

// A label that acts on a left click, with the hand cursor.
class LinkLabel : public QLabel {
public:
    LinkLabel(QWidget* parent, std::function<void()> onClick) : QLabel(parent), onClick(std::move(onClick)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            onClick();
        }
    }

private:
    std::function<void()> onClick;
};

void openLink(const char* address) {
    // No program for the address is no concern of the dialog's.
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(address)));
}

LinkLabel* linkPicture(QWidget* parent, int left, const QPixmap& picture, const char* siteName,
                       std::function<void()> onClick) {
    auto* label = new LinkLabel(parent, std::move(onClick));
    label->setPixmap(picture);
    label->setToolTip(QString::fromUtf8(siteName));
    label->setGeometry(left, 9, 24, 24);
    return label;
}

} // namespace

TFrmAbout::TFrmAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("About Orvanel5"));
    setFont(Assets::windowFont());
    // Sizeable, but never below the design: every control keeps its place.
    setMinimumSize(ClientWidth, ClientHeight);
    resize(ClientWidth, ClientHeight);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setStyleSheet(
        QStringLiteral("QFrame#Panel1 { background-color: rgb(34, 41, 54); border: none; }"));

    img = new BannerView(Panel1, Frame, [this](const QPoint& position) { imgMouseMove(position); });
    img->setObjectName(QStringLiteral("img"));

    memoabout = new QTextEdit(this);
    memoabout->setObjectName(QStringLiteral("memoabout"));
    memoabout->setGeometry(8, 79, 314, 186);
    memoabout->setReadOnly(true);
    memoabout->setAcceptRichText(false);
    // A scroll bar only when the text does not fit.
    memoabout->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    memoabout->setLineWrapMode(QTextEdit::WidgetWidth);
    memoabout->setPlainText(AboutText.join(u'\n'));
    // The 13 lines fit the memo at Tahoma's own line pitch; other faces' wider leading would push the last
    // ones out of sight.
    QTextBlockFormat pitch;
    pitch.setLineHeight(MemoLinePitch, QTextBlockFormat::FixedHeight);
    QTextCursor all(memoabout->document());
    all.select(QTextCursor::Document);
    all.mergeBlockFormat(pitch);

    lsite = new LinkLabel(this, [this] { lsiteClick(); });
    lsite->setObjectName(QStringLiteral("lsite"));
    lsite->setStyleSheet(QStringLiteral("color: rgb(0, 0, 255);"));
    lsite->setText(QString::fromUtf8(aboutLinks.siteCaption));
    lsite->adjustSize();
    lsite->move(8, 271);

    llist = new QLabel(this);
    llist->setObjectName(QStringLiteral("llist"));
    llist->setTextFormat(Qt::PlainText);
    llist->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Small print, right under the site link and above the bottom bar, where a line of the dialog's own
    // size would not fit.
    QFont smaller = llist->font();
    if (smaller.pixelSize() > 0)
        smaller.setPixelSize(smaller.pixelSize() - 1);
    else
        smaller.setPointSizeF(smaller.pointSizeF() - 1);
    llist->setFont(smaller);
    llist->setGeometry(8, lsite->geometry().bottom() + 1, 314, llist->fontMetrics().height());

    pbottom = new QWidget(this);
    pbottom->setObjectName(QStringLiteral("pbottom"));
    imgback = new QLabel(pbottom);
    imgback->setScaledContents(true);
    imgback->setPixmap(Assets::barBackground());
    imgyoutube =
        linkPicture(pbottom, 8, Assets::linkVideo(), aboutLinks.videoName, [this] { imgyoutubeClick(); });
    Image1 = linkPicture(pbottom, 38, Assets::linkMicroblog(), aboutLinks.microblogName,
                         [this] { Image1Click(); });
    Image2 = linkPicture(pbottom, 68, Assets::linkSocial(), aboutLinks.socialName, [this] { Image2Click(); });
    Image3 = linkPicture(pbottom, 98, Assets::linkSearch(), aboutLinks.searchName, [this] { Image3Click(); });
    Image4 = linkPicture(pbottom, 128, Assets::linkMail(), aboutLinks.contactName, [this] { Image4Click(); });

    SpeedButton2 = new QPushButton(Assets::glyphOk(), QStringLiteral("OK"), pbottom);
    SpeedButton2->setFlat(true);
    SpeedButton2->setGeometry(249, 8, 73, 27);
    // Only a click fades: no key may press OK, neither Enter as the default button nor Space with the focus.
    SpeedButton2->setAutoDefault(false);
    SpeedButton2->setDefault(false);
    SpeedButton2->setFocusPolicy(Qt::NoFocus);
    connect(SpeedButton2, &QPushButton::clicked, this, &TFrmAbout::SpeedButton2Click);

    Timer = new QTimer(this);
    Timer->setInterval(FrameIntervalMs);
    connect(Timer, &QTimer::timeout, this, &TFrmAbout::TimerTimer);
    blend = new QTimer(this);
    blend->setInterval(BlendIntervalMs);
    connect(blend, &QTimer::timeout, this, &TFrmAbout::blendTimer);

    placeAlignedPanels();
    FormCreate();
}

TFrmAbout::~TFrmAbout() = default;

void TFrmAbout::FormCreate() {
    Bmp = Assets::aboutBanner().toImage().convertToFormat(QImage::Format_BGR888);
    Bmp.setDevicePixelRatio(1);
    // At rest the surface shows the banner unchanged, so the first frame may as well be the banner.
    Frame = Bmp.copy();
    img->setGeometry(-4, 0, Bmp.width(), Bmp.height());
    Water = std::make_unique<TWaterEffect>();
    Water->SetSize(Bmp.width(), Bmp.height());
    Timer->start();
}

void TFrmAbout::showListFile() {
    const QString path = QString::fromStdU16String(DatabasePath);
    const QString text = QStringLiteral("Port list: ") + (path.isEmpty() ? QStringLiteral("none") : path);
    llist->setText(llist->fontMetrics().elidedText(text, Qt::ElideMiddle, llist->width()));
    llist->setToolTip(text);
}

void TFrmAbout::showAbout() {
    // The file may be chosen after the dialog was made, as the window finds it at its first showing.
    showListFile();
    if (!isVisible()) {
        const QRect area =
            parentWidget() ? parentWidget()->window()->frameGeometry() : screen()->availableGeometry();
        QRect placed = frameGeometry();
        placed.moveCenter(area.center());
        move(placed.topLeft());
        show();
    }
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void TFrmAbout::TimerTimer() {
    if (RandomInt(6) == 1) {
        Water->Blob(-1, -1, 1, 50 + RandomInt(500));
    }
    Water->Render(Bmp, Frame);
    img->repaint();
}

void TFrmAbout::imgMouseMove(const QPoint& position) {
    Water->Blob(position.x(), position.y(), 1, 500);
}

void TFrmAbout::SpeedButton2Click() {
    // A second "OK" while fading leaves the running fade alone.
    if (!blend->isActive()) {
        blend->start();
    }
}

void TFrmAbout::blendTimer() {
    FAlpha -= BlendStep;
    setWindowOpacity(FAlpha / double(Opaque));
    if (FAlpha <= BlendVanishAt) {
        blend->stop();
        hide();
        FAlpha = Opaque;
        setWindowOpacity(1.0);
    }
}

void TFrmAbout::lsiteClick() {
    openLink(aboutLinks.site);
}

void TFrmAbout::imgyoutubeClick() {
    openLink(aboutLinks.video);
}

void TFrmAbout::Image1Click() {
    openLink(aboutLinks.microblog);
}

void TFrmAbout::Image2Click() {
    openLink(aboutLinks.social);
}

void TFrmAbout::Image3Click() {
    openLink(aboutLinks.search);
}

void TFrmAbout::Image4Click() {
    openLink(aboutLinks.contact);
}

void TFrmAbout::FormResize() {
    lsite->move(width() / 2 - lsite->width() / 2, lsite->y());
}

void TFrmAbout::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    placeAlignedPanels();
    FormResize();
}

// Enter is "OK" and fades, as a click does; Esc closes at once, as the caption's close button does. OK
// itself takes no focus, so no other key (Space) presses it.
void TFrmAbout::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            SpeedButton2Click();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void TFrmAbout::placeAlignedPanels() {
    Panel1->setGeometry(0, 0, width(), Panel1Height);
    pbottom->setGeometry(0, height() - PbottomHeight, width(), PbottomHeight);
    imgback->setGeometry(pbottom->rect());
}
