#include "ui/Assets.h"

// One flat look for every window: the light greys of the bottom bar, blue for focus and selection.
// Buttons marked flat (the bar's speed buttons) stay light until hovered; other buttons (message boxes) are
// raised.
QString Assets::styleSheet() {
    return QStringLiteral(R"(
QWidget {
    color: #1e232b;
}
QDialog, QMainWindow, QMessageBox {
    background: #f0f0f0;
}
QLabel:disabled, QCheckBox:disabled {
    color: #9aa0a8;
}
QLabel#lberr {
    color: #9e2b10;
}
QToolTip {
    color: #1e232b;
    background: #ffffff;
    border: 1px solid #b4b4b4;
    padding: 2px 4px;
}

QPushButton, QToolButton {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #e4e4e4);
    border: 1px solid #b4b4b4;
    border-radius: 4px;
    padding: 3px 10px;
    min-height: 16px;
}
QPushButton[flat="true"], QToolButton[autoRaise="true"] {
    background: rgba(255, 255, 255, 90);
    border: 1px solid rgba(0, 0, 0, 38);
    padding: 2px 5px;
    min-height: 0px;
}
QPushButton:hover, QToolButton:hover {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #e6f0fc);
    border-color: #7eaee8;
}
QPushButton:pressed, QToolButton:pressed, QToolButton:checked {
    background: #d3e3f8;
    border-color: #2f7bd8;
}
QPushButton:focus {
    border-color: #2f7bd8;
}
QPushButton:disabled, QToolButton:disabled {
    color: #9aa0a8;
    background: transparent;
    border-color: rgba(0, 0, 0, 20);
}
QMessageBox QPushButton {
    min-width: 64px;
}

QLineEdit {
    lineedit-password-character: 8226;
}
QLineEdit, QSpinBox {
    background: #ffffff;
    border: 1px solid #b4b4b4;
    border-radius: 3px;
    padding: 1px 4px;
    selection-background-color: #2f7bd8;
    selection-color: #ffffff;
}
QLineEdit:hover, QSpinBox:hover {
    border-color: #8c8c8c;
}
QLineEdit:focus, QSpinBox:focus {
    border-color: #2f7bd8;
}
QLineEdit:disabled, QSpinBox:disabled {
    background: #f6f6f6;
    border-color: #d2d2d2;
    color: #9aa0a8;
}
QSpinBox {
    padding-right: 17px;
}
QSpinBox::up-button, QSpinBox::down-button {
    subcontrol-origin: border;
    width: 16px;
    border-left: 1px solid #d2d2d2;
    background: #f6f6f6;
}
QSpinBox::up-button {
    subcontrol-position: top right;
    border-top-right-radius: 3px;
}
QSpinBox::down-button {
    subcontrol-position: bottom right;
    border-bottom-right-radius: 3px;
}
QSpinBox::up-button:hover, QSpinBox::down-button:hover {
    background: #e3eefb;
}
QSpinBox::up-button:pressed, QSpinBox::down-button:pressed {
    background: #c9dcf5;
}
QSpinBox::up-arrow {
    image: url(:/ui/spin-up.svg);
    width: 7px;
    height: 4px;
}
QSpinBox::down-arrow {
    image: url(:/ui/spin-down.svg);
    width: 7px;
    height: 4px;
}
QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off {
    image: url(:/ui/spin-up-disabled.svg);
}
QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off {
    image: url(:/ui/spin-down-disabled.svg);
}

QCheckBox {
    spacing: 6px;
    padding-left: 5px;
}
QCheckBox::indicator {
    width: 13px;
    height: 13px;
    border: 1px solid #8c8c8c;
    border-radius: 3px;
    background: #ffffff;
}
QCheckBox::indicator:hover, QCheckBox:focus::indicator {
    border-color: #2f7bd8;
}
QCheckBox::indicator:checked {
    border-color: #1f5fbf;
    background: #2f7bd8;
    image: url(:/ui/check.svg);
}
QCheckBox::indicator:checked:hover {
    background: #3f8be6;
}
QCheckBox::indicator:disabled {
    border-color: #c8c8c8;
    background: #f0f0f0;
}

QListView, QTreeView, QTableView {
    background: #ffffff;
    border: none;
    outline: 0;
    gridline-color: #e4e4e4;
    selection-background-color: #2f7bd8;
    selection-color: #ffffff;
}
QListView::item:hover, QTreeView::item:hover, QTableView::item:hover {
    background: #e8f1fc;
}
QListView::item:selected, QTreeView::item:selected, QTableView::item:selected {
    background: #2f7bd8;
    color: #ffffff;
}
QListView::item:selected:!active, QTreeView::item:selected:!active, QTableView::item:selected:!active {
    background: #c9dcf5;
    color: #1e232b;
}
QHeaderView::section {
    background: #f0f0f0;
    border: none;
    border-bottom: 1px solid #d2d2d2;
    padding: 2px 4px;
}

QPlainTextEdit, QTextEdit {
    background: #f0f0f0;
    border: none;
    selection-background-color: #2f7bd8;
    selection-color: #ffffff;
}
/* A text box the user types into looks like the one-line edits. */
QPlainTextEdit[readOnly="false"] {
    background: #ffffff;
    border: 1px solid #b4b4b4;
    border-radius: 3px;
}
QPlainTextEdit[readOnly="false"]:focus {
    border-color: #2f7bd8;
}

QScrollBar:vertical {
    background: transparent;
    width: 10px;
    margin: 0px;
}
QScrollBar:horizontal {
    background: transparent;
    height: 10px;
    margin: 0px;
}
QScrollBar::handle {
    background: #c4c4c4;
    border-radius: 3px;
    margin: 2px;
}
QScrollBar::handle:vertical {
    min-height: 20px;
}
QScrollBar::handle:horizontal {
    min-width: 20px;
}
QScrollBar::handle:hover {
    background: #a4a4a4;
}
QScrollBar::add-line, QScrollBar::sub-line {
    width: 0px;
    height: 0px;
}
QScrollBar::add-page, QScrollBar::sub-page {
    background: none;
}

QMenu {
    background: #ffffff;
    border: 1px solid #b4b4b4;
    padding: 3px;
}
QMenu::item {
    padding: 3px 16px 3px 6px;
    border-radius: 3px;
    min-height: 14px;
}
QMenu::icon {
    padding-left: 6px;
}
QMenu::item:selected {
    background: #2f7bd8;
    color: #ffffff;
}
QMenu::item:disabled {
    color: #9aa0a8;
    background: transparent;
}
QMenu::separator {
    height: 1px;
    background: #dcdcdc;
    margin: 3px 6px;
}
)");
}
