#pragma once

#include <QDialog>
#include <QImage>

#include <memory>

class QFrame;
class QKeyEvent;
class QLabel;
class QTextEdit;
class QPoint;
class QPushButton;
class QTimer;
class QWidget;
class TWaterEffect;

// "About Orvanel5": the description over the rippling banner, the maker's links and the fade-out on "OK".
// Created once at start; its ripple animation runs from creation on.
class TFrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TFrmAbout(QWidget* parent = nullptr);
    ~TFrmAbout() override;

    // Shows the dialog non-modally, or brings it to the front when it is already shown.
    void showAbout();

    // The surface under the banner, read-only.
    const TWaterEffect& water() const { return *Water; }
    // The current opacity, 0 (transparent) .. 255 (opaque).
    int alphaBlendValue() const { return FAlpha; }

    // Controls, named as in the window's design; public so tests can drive them like a user.
    QFrame* Panel1 = nullptr;
    QWidget* img = nullptr; // the banner; shows the latest frame
    QTextEdit* memoabout = nullptr;
    QLabel* lsite = nullptr;
    // The port list file the window serves, as plain text, shortened in the middle when long (whole in
    // its tooltip).
    QLabel* llist = nullptr;
    QWidget* pbottom = nullptr;
    QLabel* imgback = nullptr;
    QLabel* imgyoutube = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Image2 = nullptr;
    QLabel* Image3 = nullptr;
    QLabel* Image4 = nullptr;
    QPushButton* SpeedButton2 = nullptr; // "OK"
    QTimer* Timer = nullptr;             // one frame every 70 ms, for the whole run
    QTimer* blend = nullptr;             // the fade-out, a tick every 10 ms

public slots:
    // Timer handlers are public so tests can tick without waiting.
    void TimerTimer();
    void blendTimer();
    void FormResize();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void SpeedButton2Click();

private:
    void FormCreate();
    void imgMouseMove(const QPoint& position);
    void lsiteClick();
    void imgyoutubeClick();
    void Image1Click();
    void Image2Click();
    void Image3Click();
    void Image4Click();
    void placeAlignedPanels();
    void showListFile();

    std::unique_ptr<TWaterEffect> Water;
    QImage Bmp;   // the banner as designed, the source of every frame
    QImage Frame; // what img shows, overwritten by every frame
    int FAlpha = 255;
};
