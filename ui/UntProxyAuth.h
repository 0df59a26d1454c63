#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QHideEvent;
class QResizeEvent;
class QShowEvent;
class QWidget;

// "Proxy Authentification": asks whether a new port is protected and by which username and password.
// Created once at start, hidden between uses; the main window reads the choice after runModal returns.
class TFrmAuth : public QDialog {
    Q_OBJECT
public:
    explicit TFrmAuth(QWidget* parent = nullptr);

    // Modal, centred on the main window; true only when "Finalize" (or Enter) closed it. Any other way out
    // (the window manager's close button, Esc) cancels.
    bool runModal();
    bool isAuthChecked() const;
    QString userNameText() const; // exactly as typed
    QString passwordText() const;
    void resetFields(); // unchecked (toggle rule runs), then password emptied, then username
    // Protection chosen but the username or the password blank: what Finalize refuses.
    bool credentialsMissing() const;
    // Protection chosen and the username or the password over 255 bytes in UTF-8: why Finalize refuses it,
    // empty otherwise.
    QString credentialTooLong() const;

    // Controls, named as in the window's design; public so tests can drive them like a user.
    QCheckBox* cauth = nullptr;
    QLabel* l1 = nullptr;
    QLineEdit* edtusr = nullptr;
    QLabel* l2 = nullptr;
    QLineEdit* edtpwd = nullptr;
    QLabel* imgok = nullptr;
    QLabel* imgerr = nullptr;
    QLabel* lberr = nullptr;
    QPushButton* SpeedButton2 = nullptr; // "Finalize"
    QWidget* pbottom = nullptr;
    QLabel* imgback = nullptr;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void cauthClick();
    void SpeedButton2Click();

private:
    void setAuthChecked(bool checked);
    void placeBar();
};
