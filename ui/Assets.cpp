#include "ui/Assets.h"

#include <QPainter>
#include <QSvgRenderer>

namespace Assets {
namespace {

// Rendered by QSvgRenderer directly, so the pictures do not depend on Qt's image format plugins.
QPixmap render(const QString& path, QSize size, const QColor& background = Qt::transparent) {
    QPixmap pixmap(size);
    pixmap.fill(background);
    QSvgRenderer renderer(path);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

QPixmap render(const QString& path) {
    QSvgRenderer renderer(path);
    return render(path, renderer.defaultSize());
}

// The sizes cover list rows, menus, buttons and trays at normal and doubled scale.
QIcon icon(const QString& path) {
    QIcon result;
    for (const int side : {16, 20, 22, 24, 32, 48, 64})
        result.addPixmap(render(path, QSize(side, side)));
    return result;
}

} // namespace

QIcon img16(int index) {
    if (index < 0 || index >= Img16Count)
        return {};
    return icon(QStringLiteral(":/img16/%1.svg").arg(index, 2, 10, QLatin1Char('0')));
}

QPixmap mainBanner() {
    return render(QStringLiteral(":/banner/main.svg"));
}

// The ripple effect reads this picture pixel by pixel, so it is opaque and exactly 332 x 71.
QPixmap aboutBanner() {
    return render(QStringLiteral(":/banner/about.svg"), QSize(332, 71), QColor(34, 41, 54));
}

QPixmap barBackground() {
    return render(QStringLiteral(":/bar/background.svg"));
}
QPixmap shieldOk() {
    return render(QStringLiteral(":/shield/ok.svg"));
}
QPixmap shieldError() {
    return render(QStringLiteral(":/shield/error.svg"));
}
QPixmap hideTriangle() {
    return render(QStringLiteral(":/bar/hide.svg"));
}

QIcon glyphAdd() {
    return icon(QStringLiteral(":/glyphs/add.svg"));
}
QIcon glyphAbout() {
    return img16(10);
}
QIcon glyphLaunch() {
    return img16(11);
}
QIcon glyphStop() {
    return img16(9);
}
QIcon glyphFinalize() {
    return icon(QStringLiteral(":/glyphs/finalize.svg"));
}
QIcon glyphOk() {
    return icon(QStringLiteral(":/glyphs/ok.svg"));
}

QPixmap linkVideo() {
    return render(QStringLiteral(":/link/video.svg"));
}
QPixmap linkMicroblog() {
    return render(QStringLiteral(":/link/microblog.svg"));
}
QPixmap linkSocial() {
    return render(QStringLiteral(":/link/social.svg"));
}
QPixmap linkSearch() {
    return render(QStringLiteral(":/link/search.svg"));
}
QPixmap linkMail() {
    return render(QStringLiteral(":/link/mail.svg"));
}

QIcon appIcon() {
    QIcon result = icon(QStringLiteral(":/app/orvanel5.svg"));
    for (const int side : {128, 256})
        result.addPixmap(render(QStringLiteral(":/app/orvanel5.svg"), QSize(side, side)));
    return result;
}

QFont windowFont() {
    QFont font;
    // Tahoma where it exists, else the closest narrow sans-serif faces; the windows are laid out in pixels.
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Segoe UI"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica"),
                      QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

} // namespace Assets
