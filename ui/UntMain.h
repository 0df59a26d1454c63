#pragma once

#include "ui/PortListModel.h"
#include "ui/ServerController.h"
#include "ui/WindowParts.h"

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QSpinBox;
class QTableWidget;
class QTimer;
class QToolButton;
class ClientRulesDialog;
class UsersDialog;
class DestinationsDialog;
class LogFeed;
class MetricsDialog;
class WindowMetrics;
class PortListView;
class PortSettingsDialog;
class SessionLog;
class StoredListWatch;
class TFrmLog;
class TFrmAbout;
class TFrmAuth;
class UiThreadInvoker;

// The main window: the port list, adding and deleting ports, starting and stopping the listeners, the tray
// icon. Closing it ends the program.
class TFrmMain : public QWidget, private ServerController::Events {
    Q_OBJECT
public:
    // Serves with the program's engine and shows its session log. `databaseFile`: the port list file to serve
    // (--db); without it, the one the window finds by itself.
    explicit TFrmMain(WindowParts parts, QWidget* parent = nullptr,
                      std::optional<std::u16string> databaseFile = std::nullopt);
    // With parts of its own whose events go to standard error.
    explicit TFrmMain(QWidget* parent = nullptr, std::optional<std::u16string> databaseFile = std::nullopt);
    ~TFrmMain() override;

    // The dialogs are created after the main window; they are handed over once they exist.
    void setAboutDialog(TFrmAbout* dialog) { aboutDialog = dialog; }
    void setAuthDialog(TFrmAuth* dialog) { authDialog = dialog; }

    // Switches between the stopped (false) and running (true) state of the controls.
    void launch(bool running);

    // Stops every listener and drops the notifications still on their way. Closing the window runs it.
    void shutdown();

    // The port list's rows and what starts and stops their listeners.
    const PortListModel& ports() const { return portList; }
    ServerController& serverControl() { return *server; }

    // The picture of a row's state (an Img16 index), the row's entry, the tray picture and the last balloon:
    // what the user sees, readable where no screen or tray is (tests).
    int rowIcon(int row) const;
    TListenObj* rowEntry(int row);
    int trayIconIndex() const { return trayIcon; }
    QString lastBalloonTitle() const { return balloonTitle; }
    QString lastBalloonText() const { return balloonText; }
    QSystemTrayIcon::MessageIcon lastBalloonIcon() const { return balloonIcon; }

    // Controls, named as in the window's design; public so tests can drive them like a user.
    QLabel* Img = nullptr;
    QTableWidget* lstport = nullptr;
    QWidget* padd = nullptr;
    QLabel* spSkinVistaGlowLabel1 = nullptr;
    QSpinBox* sport = nullptr;
    QToolButton* spadd = nullptr;
    QWidget* pbottom = nullptr;
    QToolButton* SpeedButton2 = nullptr; // "About"
    QToolButton* sphide = nullptr;
    QToolButton* btnstart = nullptr;
    QToolButton* btnstop = nullptr;
    QMenu* pop = nullptr;
    QAction* Deleteselecteditems1 = nullptr;
    QAction* N1 = nullptr;
    QAction* Cleanall1 = nullptr;
    QAction* N5 = nullptr;
    QAction* Allowedclients1 = nullptr;
    QAction* Portsettings1 = nullptr;
    QAction* Users1 = nullptr;        // "Users...", enabled as "Allowed clients..."
    QAction* Destinations1 = nullptr; // "Destinations...", enabled as "Allowed clients..."
    QAction* Connections1 = nullptr;
    QAction* Log2 = nullptr; // "Log..." in the list's menu
    ClientRulesDialog* rulesDialog = nullptr;
    UsersDialog* usersDialog = nullptr;
    DestinationsDialog* destinationsDialog = nullptr;
    PortSettingsDialog* settingsDialog = nullptr;
    QSystemTrayIcon* Tray = nullptr;
    QMenu* poptray = nullptr;
    QAction* Restore1 = nullptr;
    QAction* N2 = nullptr;
    QAction* StopServer1 = nullptr;
    QAction* StartServer1 = nullptr;
    QAction* N3 = nullptr;
    QAction* Log1 = nullptr; // "Log..." in the tray menu
    QAction* Metrics1 = nullptr;
    MetricsDialog* metricsDialog = nullptr;
    QAction* AboutOrvanel51 = nullptr;
    QAction* N4 = nullptr;
    QAction* Quit1 = nullptr;

    // Handlers, run by their controls and menu items.
    void spaddClick();
    void Deleteselecteditems1Click();
    void Cleanall1Click();
    void Allowedclients1Click();
    void Users1Click();
    void Destinations1Click();
    void Portsettings1Click();
    void btnstartClick();
    void btnstopClick();
    void sphideClick();
    void TrayClick();
    void Restore1Click();
    void StartServer1Click();
    void StopServer1Click();
    void SpeedButton2Click();
    void AboutOrvanel51Click();
    void Quit1Click();
    void Connections1Click();
    // The session log the window's ports report to.
    const std::shared_ptr<SessionLog>& log() const { return sessionLog; }
    // Opens the log window, or raises the one open.
    void Log1Click();
    // Reads the stored list and brings the rows (and, while serving, the listeners) in step with it. A list
    // that cannot be read leaves everything as it is and says why once, in the log. The watch runs it about
    // once a second when the file changed; the dialogs run it before they open and after they store.
    void readListAgain();
    // The port's settings as stored now, read again so a dialog opens on current values; nullopt when the
    // port is gone meanwhile.
    std::optional<PortSettings> storedSettingsOf(const QString& portText);
    // The open log window; null while none is.
    TFrmLog* openLogWindow() const;
    // Opens the metrics setting.
    void Metrics1Click();
    // The ports' metrics for Prometheus, served while ports are and the setting is on.
    WindowMetrics& metrics() { return *portMetrics; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Whether hiding to the tray leaves a way back; where the desktop has no tray the window is minimised.
    virtual bool trayAvailable() const;

private:
    void createControls();
    void createMenus();
    void FormCreate();
    void FormShow();
    // Says which file the window serves, in its tooltip.
    void showListFile();
    void FormResize();
    void TrayActivated(QSystemTrayIcon::ActivationReason reason);
    void serverRunning(bool running) override;
    void servingChanged(bool anyListening) override;
    void figuresChanged() override;

    long long spinValue() const;
    // "Allowed clients...", "Port settings..." and "Users..." edit one port; what they store applies at once.
    void updateRulesAction();
    void ListTimerTimer();
    // The text of the row an editing item works on; empty when the item is not enabled now.
    QString editedPortText(const QAction* action);
    void setTrayIcon(int index);
    void updateListMenu();
    void refreshLiveFigures();
    // Removes the named ports from the stored list, in one transaction, and the rows follow.
    void removePorts(const std::vector<std::string>& ports);
    // Tells the metrics the ports served now and whether to listen.
    void serveMetrics(bool running);

    TFrmAbout* aboutDialog = nullptr;
    const std::optional<std::u16string> chosenDatabase;
    TFrmAuth* authDialog = nullptr;
    UiThreadInvoker* uiInvoker = nullptr;
    LogFeed* logFeed = nullptr;
    std::shared_ptr<SessionLog> sessionLog;
    std::shared_ptr<Engine> engine;
    PortListModel portList;
    std::unique_ptr<PortListView> listView;
    std::unique_ptr<ServerController> server;
    std::unique_ptr<WindowMetrics> portMetrics;
    QPointer<TFrmLog> logWindow;
    // Refreshes the live figures in the tooltips while the server runs.
    QTimer* liveTimer = nullptr;
    // Looks about once a second whether the stored list changed (the runner, another window).
    QTimer* listTimer = nullptr;
    std::unique_ptr<StoredListWatch> listWatch;
    std::string lastListRefusal;
    bool ProfilesLoaded = false;
    int trayIcon = -1;
    QString balloonTitle;
    QString balloonText;
    QSystemTrayIcon::MessageIcon balloonIcon = QSystemTrayIcon::NoIcon;
};
