#pragma once

#include <QDialog>

// "About Orvanel5": the description over the rippling banner, the maker's links and the fade-out on "OK".
// Created once at start; its ripple animation runs from creation on.
class TFrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TFrmAbout(QWidget* parent = nullptr);
    ~TFrmAbout() override;

    // Shows the dialog non-modally, or brings it to the front when it is already shown.
    void showAbout();
};
