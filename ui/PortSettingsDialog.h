#pragma once

#include "core/list/PortSettings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// "Port settings": where one port listens, whether it serves IPv6 destinations, whether it relays UDP (and
// which address its replies name), whether it stands behind a load balancer that sends PROXY headers, and
// how long a client may take over its handshake and a session may stay silent.
// A chosen address is checked against this machine's addresses as it is typed or picked; what is wrong shows
// beside it and Save stays disabled until it is mended. The main window stores what the user changed and
// applies it at once, also while serving.
class PortSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // The choices of cbolisten, in their order.
    enum ListenChoice { AllIPv4, ThisMachine, OneAddress, AllAddresses };

    explicit PortSettingsDialog(QWidget* parent = nullptr);

    // Shows the port's settings modally, centred on the main window; true when the user saved them.
    bool runModal(const QString& portText, const PortSettings& settings);
    // Sets the controls to `settings` without showing the dialog.
    void load(const QString& portText, const PortSettings& settings);
    // The settings as the controls stand; the ones given to load() while the controls are wrong.
    PortSettings settings() const { return chosen; }
    // What is wrong with the controls, or empty.
    QString problem() const;

    // Controls; public so tests can drive them like a user.
    QLabel* lbhint = nullptr;
    QLabel* lblisten = nullptr;
    QComboBox* cbolisten = nullptr;
    QComboBox* cboaddress = nullptr;
    QLabel* lberr = nullptr;
    QCheckBox* chkipv6 = nullptr;
    QCheckBox* chkudp = nullptr;
    QLabel* lbudpaddress = nullptr;
    QLineEdit* edudpaddress = nullptr;
    QLabel* lbproxy = nullptr;
    QComboBox* cboproxy = nullptr; // off, v1, v2, any, in that order
    QLabel* lbproxyfrom = nullptr;
    QLineEdit* edproxyfrom = nullptr;
    QLabel* lbhandshake = nullptr;
    QLineEdit* edhandshake = nullptr;
    QLabel* lbidle = nullptr;
    QLineEdit* edidle = nullptr;
    QWidget* pbottom = nullptr;
    QLabel* imgback = nullptr;
    QPushButton* btncancel = nullptr;
    QPushButton* btnsave = nullptr;

private:
    void controlsChange();

    PortSettings loaded;
    PortSettings chosen;
};
