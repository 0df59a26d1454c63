#pragma once

#include <QDialog>
#include <QStringList>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QWidget;

// "Destinations": where the clients of one port may go, as an ordered list of rules ("deny 10.0.0.0/8");
// the first rule that matches decides. A new rule is checked as it is typed: what is wrong shows under the
// field and Add stays disabled until it is mended. The main window stores what is saved.
class DestinationsDialog : public QDialog {
    Q_OBJECT
public:
    explicit DestinationsDialog(QWidget* parent = nullptr);

    // Shows the port's rules modally, centred on the main window; true when the user saved them.
    bool runModal(const QString& portText, const QStringList& rules);
    // The rules in order, in their canonical form; empty: the default alone.
    QStringList rules() const;
    // What keeps Add from being used, or empty.
    QString problem() const;

    // Controls; public so tests can drive them like a user.
    QLabel* lbhint = nullptr;
    QListWidget* lstrules = nullptr;
    QComboBox* cbaction = nullptr; // "deny" or "allow"
    QLineEdit* edttarget = nullptr;
    QPushButton* btnadd = nullptr;
    QPushButton* btnremove = nullptr;
    QPushButton* btnup = nullptr;
    QPushButton* btndown = nullptr;
    QPushButton* btnprivate = nullptr; // "Block private networks"
    QLabel* lberr = nullptr;
    QPushButton* btncancel = nullptr;
    QPushButton* btnsave = nullptr;

private:
    void btnaddClick();
    void btnremoveClick();
    void move(int by);
    void btnprivateClick();
    void edttargetChange();
    void updateButtons();
    // Adds a rule below the selected one (at the end without a selection) unless it is listed already.
    void insertRule(const QString& rule);
};
