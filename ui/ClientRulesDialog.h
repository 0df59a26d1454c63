#pragma once

#include <QDialog>
#include <QStringList>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

// "Allowed clients": edits the list of client addresses and networks one port admits, one per line. Each
// line is checked as it is typed; what is wrong shows under the list and Save stays disabled until it is
// mended. The main window stores what is saved.
class ClientRulesDialog : public QDialog {
    Q_OBJECT
public:
    explicit ClientRulesDialog(QWidget* parent = nullptr);

    // Shows the port's list modally, centred on the main window; true when the user saved it. `ipv6`: the
    // port's IPv6 setting, without which IPv6 entries are taken but match no client.
    bool runModal(const QString& portText, const QStringList& networks, bool ipv6 = false);
    // Sets the controls without showing the dialog.
    void load(const QString& portText, const QStringList& networks, bool ipv6);
    // The entries in their canonical form, each once, in the order typed; empty admits every client.
    QStringList networks() const;
    // What is wrong with the first bad line, or empty.
    QString problem() const;

    // Controls; public so tests can drive them like a user.
    QLabel* lbhint = nullptr;
    QPlainTextEdit* edtnetworks = nullptr;
    QLabel* lberr = nullptr;
    // Where lberr is, while nothing is wrong: IPv6 entries on a port with IPv6 off.
    QLabel* lbnote = nullptr;
    QWidget* pbottom = nullptr;
    QLabel* imgback = nullptr;
    QPushButton* btncancel = nullptr;
    QPushButton* btnsave = nullptr;

private:
    void edtnetworksChange();
    void placeHint();

    bool ipv6_ = false;
};
