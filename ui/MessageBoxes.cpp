#include "ui/MessageBoxes.h"

#include <QPointer>

#include <utility>

namespace MessageBoxes {
namespace {

// QPointer: the owner may be gone at shutdown while a late box is still asked for.
QPointer<QWidget>& owner() {
    static QPointer<QWidget> widget;
    return widget;
}

Responder& responder() {
    static Responder answer;
    return answer;
}

QMessageBox::Icon iconOf(Kind kind) {
    switch (kind) {
    case Kind::Error:
        return QMessageBox::Critical;
    case Kind::Warning:
    case Kind::Caution:
        return QMessageBox::Warning;
    case Kind::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons buttonsOf(Kind kind) {
    return kind == Kind::Question || kind == Kind::Caution ? QMessageBox::Yes | QMessageBox::No
                                                           : QMessageBox::Ok;
}

} // namespace

void setOwner(QWidget* widget) {
    owner() = widget;
}

void setResponder(Responder answer) {
    responder() = std::move(answer);
}

QMessageBox::StandardButton show(Kind kind, const QString& text, const QString& title) {
    if (responder())
        return responder()(kind, text, title);

    QMessageBox box(iconOf(kind), title, text, buttonsOf(kind), owner());
    box.setWindowModality(Qt::ApplicationModal);
    box.setDefaultButton(kind == Kind::Question  ? QMessageBox::Yes
                         : kind == Kind::Caution ? QMessageBox::No
                                                 : QMessageBox::Ok);
    // Escape and the close button answer No (or OK), as the system boxes do.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace MessageBoxes
