#pragma once

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

// What the small dialogs share.

// Centres a dialog's client area on its owner (on the screen without a visible owner): the frame of a
// dialog that was never shown is not known yet.
void centreOnOwner(QWidget& dialog);

// Esc closes a window of its own (not a dialog, where Esc already cancels).
void closeOnEscape(QWidget& window);

// The bar along a dialog's bottom edge with Cancel (rejects) and Save (accepts, and the default button), at
// full width.
struct SaveBar {
    QWidget* bar = nullptr;
    QLabel* background = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* save = nullptr;
};
SaveBar addSaveBar(QDialog& dialog, int clientWidth, int clientHeight, int barHeight);
