#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class WindowMetrics;

// "Metrics": whether the window serves its ports' figures in Prometheus' text format while it serves ports,
// and on which address. The address is checked as it is typed; Save stays disabled while it is wrong. Save
// stores the setting and applies it at once to a server that runs.
class MetricsDialog : public QDialog {
    Q_OBJECT
public:
    MetricsDialog(WindowMetrics& metrics, QWidget* parent = nullptr);

    // Shows the setting modally, centred on the main window; `serving`: whether the window serves ports now.
    // True when the user saved.
    bool runModal(bool serving);
    // Sets the controls to the current setting without showing the dialog.
    void load(bool serving);
    // What is wrong with the controls, or empty.
    QString problem() const;

    // Controls; public so tests can drive them like a user.
    QCheckBox* chkserve = nullptr;
    QLabel* lbaddress = nullptr;
    QLineEdit* edaddress = nullptr;
    QLabel* lberr = nullptr;
    QLabel* lbstate = nullptr;
    QPushButton* btncancel = nullptr;
    QPushButton* btnsave = nullptr;

public slots:
    void accept() override;

private:
    void controlsChange();
    void showState();

    WindowMetrics& metrics;
    bool serving = false;
};
