/*
 * Places dialogs, closes windows on Esc and builds the bar with Cancel and Save for dialogs laid
 * out in fixed coordinates.
 */
#include "ui/DialogParts.h"

#include "ui/Assets.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>

void centreOnOwner(QWidget& dialog) {
    const QWidget* owner = dialog.parentWidget();
    // geometry() leaves out the window frame, so client area is centred on client area; a hidden
    // owner gives way to the free part of the screen.
    const QRect area = owner && owner->isVisible() ? owner->geometry() : dialog.screen()->availableGeometry();
    QRect client = dialog.geometry();
    client.moveCenter(area.center());
    dialog.setGeometry(client);
}

void closeOnEscape(QWidget& window) {
    auto* escape = new QShortcut(QKeySequence::Cancel, &window);
    // Works wherever the focus is inside the window.
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, &window, &QWidget::close);
}

SaveBar addSaveBar(QDialog& dialog, int clientWidth, int clientHeight, int barHeight) {
    SaveBar parts;
    parts.bar = new QWidget(&dialog);
    parts.bar->setGeometry(0, clientHeight - barHeight, clientWidth, barHeight);
    parts.background = new QLabel(parts.bar);
    parts.background->setPixmap(Assets::barBackground());
    parts.background->setScaledContents(true);
    parts.background->setGeometry(parts.bar->rect());

    parts.cancel = new QPushButton(QStringLiteral("Cancel"), parts.bar);
    // Cancel ends 89 from the right edge and Save starts at 85, a gap of 4; Save ends 12 from the
    // edge.
    parts.cancel->setGeometry(clientWidth - 162, 8, 73, 27);
    parts.cancel->setFlat(true);
    // Keeps a focused Cancel from taking Enter away from the default button.
    parts.cancel->setAutoDefault(false);
    parts.save = new QPushButton(Assets::glyphFinalize(), QStringLiteral("Save"), parts.bar);
    parts.save->setGeometry(clientWidth - 85, 8, 73, 27);
    parts.save->setFlat(true);
    parts.save->setAutoDefault(false);
    // Enter saves, as in any dialog; a disabled Save (a value it cannot take) ignores it.
    parts.save->setDefault(true);
    QObject::connect(parts.save, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(parts.cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    return parts;
}
