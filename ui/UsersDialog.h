#pragma once

#include "store/PortUsers.h"

#include <QDialog>
#include <QString>

#include <memory>
#include <vector>

class QLabel;
class QTimer;
class StoredListWatch;
class QLineEdit;
class QPushButton;
class QTableWidget;
class PortListResult;

// "Users": the named users of one port, each with a password of its own, beside the port's own credential.
// Each change is checked as it is typed (what is wrong shows under the fields, and the button that would
// make it stays disabled), then stored at once, the password as an Argon2id hash; the main window reads the
// list that results when the dialog closes. While open it follows the stored list, so a user added or
// removed elsewhere (by orvanel5d) shows within about a second.
class UsersDialog : public QDialog {
    Q_OBJECT
public:
    explicit UsersDialog(QWidget* parent = nullptr);
    ~UsersDialog() override;

    // Shows the port's stored users modally, centred on the main window.
    void runModal(const QString& portText);
    // Reads the port's users from the store into the list (runModal does it first).
    void load(const QString& portText);
    // The port's users as they now stand.
    const std::vector<StoredUser>& users() const { return users_; }
    // What keeps Add or Change password from being used, or empty.
    QString problem() const;

    // Controls; public so tests can drive them like a user.
    QLabel* lbport = nullptr;
    QTableWidget* lstusers = nullptr;
    QLineEdit* edtname = nullptr;
    QLineEdit* edtpwd = nullptr;
    QLineEdit* edtrepeat = nullptr;
    QLabel* lberr = nullptr;
    QPushButton* btnadd = nullptr;
    QPushButton* btnpasswd = nullptr;
    QPushButton* btnenable = nullptr; // "Disable" or "Enable", for the selected user
    QPushButton* btnremove = nullptr;
    QPushButton* btnclose = nullptr;

private:
    void btnaddClick();
    void btnpasswdClick();
    void btnenableClick();
    void btnremoveClick();
    void updateState();
    void showUsers(const QString& selectedName);
    // A store change's outcome; false after telling the user why it was refused.
    bool apply(const PortListResult& result);
    const StoredUser* selectedUser() const;
    QString passwordProblem() const;
    // Reads the port's users again, keeping the selected one selected while it is still there.
    void readUsersAgain();

    QString portText_;
    std::vector<StoredUser> users_;
    std::unique_ptr<StoredListWatch> watch_;
    QTimer* watchTimer_ = nullptr;
};
