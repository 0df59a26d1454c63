#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

// Every message box of the program goes through here: modal, owned by the application's main window,
// with the given text, title, icon and buttons. Tests install a responder so no box ever blocks them.
namespace MessageBoxes {

enum class Kind {
    Error,    // error icon, OK
    Warning,  // warning icon, OK
    Question, // question icon, Yes and No
    Caution,  // warning icon, Yes and No, No by default: for a change that must not happen by a stray Enter
};

using Responder =
    std::function<QMessageBox::StandardButton(Kind kind, const QString& text, const QString& title)>;

// The window that owns the boxes (the main window).
void setOwner(QWidget* owner);

// Replaces the real box (nullptr restores it).
void setResponder(Responder responder);

// Shows the box and returns the button pressed (OK, Yes or No).
QMessageBox::StandardButton show(Kind kind, const QString& text, const QString& title);

} // namespace MessageBoxes
