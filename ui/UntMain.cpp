#include "ui/UntMain.h"

#include "core/Version.h"
#include "core/list/PortList.h"
#include "core/list/StoredListWatch.h"
#include "core/list/StoredPort.h"
#include "core/serving/LivePorts.h"
#include "core/serving/PortFiguresText.h"
#include "core/serving/ServedPorts.h"
#include "core/serving/WindowMetrics.h"
#include "engine/activity/EventLog.h"
#include "engine/runtime/Engine.h"
#include "store/DatabaseLocation.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"
#include "ui/Assets.h"
#include "ui/ClientRulesDialog.h"
#include "ui/ConnectionsWindow.h"
#include "ui/DestinationsDialog.h"
#include "ui/LogFeed.h"
#include "ui/LogWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/MetricsDialog.h"
#include "ui/OrvanelApplication.h"
#include "ui/PortListView.h"
#include "ui/PortSettingsDialog.h"
#include "ui/PortSpinBox.h"
#include "ui/ServerController.h"
#include "ui/UntAbout.h"
#include "ui/UntListenObj.h"
#include "ui/UntMainInvoker.h"
#include "ui/UntProxyAuth.h"
#include "ui/UsersDialog.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace {

constexpr int LiveRefreshMs = 1000;
constexpr int ListWatchMs = 1000;

QStringList toQStringList(const std::vector<std::u16string>& texts) {
    QStringList list;
    for (const std::u16string& text : texts)
        list << QString::fromStdU16String(text);
    return list;
}

} // namespace

TFrmMain::TFrmMain(QWidget* parent, std::optional<std::u16string> databaseFile)
    : TFrmMain(WindowParts::make(nullptr), parent, std::move(databaseFile)) {
}

TFrmMain::TFrmMain(WindowParts parts, QWidget* parent, std::optional<std::u16string> databaseFile)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      chosenDatabase(std::move(databaseFile)) {
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(QStringLiteral("Orvanel5 v" ORVANEL_PROGRAM_VERSION " - Calverin"));
    setFixedSize(249, 262);
    uiInvoker = new UiThreadInvoker(this);
    // Every port reports to the session log, whose latest lines the log window shows.
    logFeed = parts.logFeed.release();
    logFeed->setParent(this);
    sessionLog = std::move(parts.sessionLog);
    engine = std::move(parts.engine);
    liveTimer = new QTimer(this);
    liveTimer->setInterval(LiveRefreshMs);
    connect(liveTimer, &QTimer::timeout, this, &TFrmMain::refreshLiveFigures);
    portMetrics = std::make_unique<WindowMetrics>(engine->eventSink());
    listTimer = new QTimer(this);
    listTimer->setInterval(ListWatchMs);
    connect(listTimer, &QTimer::timeout, this, &TFrmMain::ListTimerTimer);
    createControls();
    listView = std::make_unique<PortListView>(lstport, portList);
    portList.setView(listView.get());
    ServerController::Events& serverEvents = *this;
    server = std::make_unique<ServerController>(engine, portList, uiInvoker->invoker(), serverEvents);
    createMenus();
    MessageBoxes::setOwner(this);
    FormCreate();
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

TFrmMain::~TFrmMain() {
    shutdown();
    MessageBoxes::setOwner(nullptr);
}

void TFrmMain::FormCreate() {
    ProfilesLoaded = false;
    // When no place can be used, the first load reports why, as every database failure is reported.
    if (chosenDatabase)
        DatabasePath = *chosenDatabase;
    else
        SetDefaultDatabasePath(OrvanelApplication::dataFolder());
    setTrayIcon(Assets::IconTrayStopped);
    Tray->show();
}

void TFrmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    OrvanelApplication::runHandler([this] { FormShow(); });
}

void TFrmMain::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FormResize();
}

void TFrmMain::closeEvent(QCloseEvent* event) {
    // The main window is the program: closing it quits even while the tray icon is up.
    shutdown();
    event->accept();
    QCoreApplication::quit();
}

void TFrmMain::FormShow() {
    if (ProfilesLoaded)
        return;
    showListFile();
    InitDatabase();
    TSQLiteDatabase database(DatabasePath);
    // Whatever the rows hold, the list is read once per run.
    ProfilesLoaded = true;
    for (StoredPort& port : loadStoredPorts(database)) {
        const QString portText = QString::fromStdU16String(port.text);
        // A number out of range is listed and fails at Launch with its reason; a text that is no number at
        // all stops the load here.
        if (port.number.kind == PortText::Kind::NotANumber)
            throw std::runtime_error(("'" + portText + "' is not a valid integer value").toStdString());
        portList.append(portText.toStdU16String(), TListenObj(std::move(port)));
    }
    std::string ignored;
    portMetrics->setSetting(loadWindowMetricsSetting(), ignored);
    listWatch = std::make_unique<StoredListWatch>(DatabasePath);
    listTimer->start();
}

void TFrmMain::showListFile() {
    // Another program (the service) may serve another file: this says which one these ports are.
    const QString path = QString::fromStdU16String(DatabasePath);
    setToolTip(QStringLiteral("Port list: ") + (path.isEmpty() ? QStringLiteral("none") : path));
}

void TFrmMain::ListTimerTimer() {
    if (listWatch && listWatch->changed())
        readListAgain();
}

void TFrmMain::readListAgain() {
    if (!ProfilesLoaded)
        return;
    std::vector<StoredPort> stored;
    std::string refusal;
    try {
        // Opening would make a new, empty list of a file that went away.
        const std::string path = textutf::toUtf8(DatabasePath);
        if (!std::filesystem::exists(path))
            throw std::runtime_error("No such file: " + path);
        TSQLiteDatabase database(DatabasePath);
        stored = loadStoredPorts(database);
        // The load takes none of these either.
        for (const StoredPort& port : stored) {
            if (port.number.kind == PortText::Kind::NotANumber) {
                refusal = notAPortNumber(textutf::toUtf8(port.text));
                break;
            }
        }
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    if (!refusal.empty()) {
        // Once per reason, not once a second.
        if (refusal != lastListRefusal) {
            lastListRefusal = refusal;
            sessionLog->list({false, refusal, 0, 0, 0});
            qWarning("List not applied, the ports stay as they were: %s", refusal.c_str());
        }
        return;
    }
    lastListRefusal.clear();
    server->applyList(stored);
}

void TFrmMain::FormResize() {
    sphide->move(width() / 2 - sphide->width() / 2, sphide->y());
}

long long TFrmMain::spinValue() const {
    // Text that is not a whole number counts as 0; a number past the highest port stays what was typed.
    return static_cast<const PortSpinBox*>(sport)->typedNumber();
}

void TFrmMain::spaddClick() {
    const long long port = spinValue();
    PortList list;
    if (const PortListResult number = list.checkNewPort(port, {}); !number.ok()) {
        MessageBoxes::show(MessageBoxes::Kind::Error, QString::fromStdString(number.message()),
                           QStringLiteral("Invalid Port"));
        return;
    }
    // Checked against the rows shown: a stored row the list did not show gets what the user chooses now, so
    // a restart brings back this list.
    std::vector<std::u16string> listed;
    for (int row = 0; row < portList.rowCount(); ++row)
        listed.push_back(portList.text(row));
    if (const PortListResult fresh = list.checkNewPort(port, listed); !fresh.ok()) {
        MessageBoxes::show(MessageBoxes::Kind::Error, QString::fromStdString(fresh.message()),
                           QStringLiteral("Port Already added"));
        return;
    }
    authDialog->resize(280, 134);
    // Only "Finalize" adds: closing the dialog otherwise is a cancel, never an open port. The dialog keeps
    // what was typed.
    if (!authDialog->runModal())
        return;
    std::optional<TypedCredential> credential;
    if (authDialog->isAuthChecked())
        credential = TypedCredential{authDialog->userNameText().toStdString(),
                                     authDialog->passwordText().toStdString()};
    PortProfile profile;
    if (const PortListResult prepared = list.prepareNew(port, credential, listed, profile); !prepared.ok()) {
        MessageBoxes::show(MessageBoxes::Kind::Error, QString::fromStdString(prepared.message()),
                           QStringLiteral("Authentification"));
        return;
    }
    // The row shows before the store is written, and stays should the write fail (the error box says why).
    portList.append(profile.port, TListenObj(storedPort(profile)));
    list.addPrepared(profile);
    authDialog->resetFields();
}

void TFrmMain::Deleteselecteditems1Click() {
    if (lstport->selectionModel()->selectedRows().isEmpty())
        return;
    if (MessageBoxes::show(MessageBoxes::Kind::Question,
                           QStringLiteral("This action will delete selected items. Are you sure ?"),
                           QStringLiteral("Are you sure ?")) == QMessageBox::No)
        return;
    // The tray menu stays usable while the box is open, so the server may have been started meanwhile: a
    // running server's rows are not deleted, as the menu would no longer offer it.
    if (!Deleteselecteditems1->isVisible())
        return;
    std::vector<std::string> ports;
    for (const QModelIndex& index : lstport->selectionModel()->selectedRows())
        ports.push_back(textutf::toUtf8(portList.text(index.row())));
    removePorts(ports);
}

void TFrmMain::Cleanall1Click() {
    if (portList.rowCount() == 0)
        return;
    if (MessageBoxes::show(MessageBoxes::Kind::Question,
                           QStringLiteral("This action will reset the whole list?"),
                           QStringLiteral("Are you sure ?")) == QMessageBox::No)
        return;
    // As for deleting: not while a server started from the tray during the box runs.
    if (!Cleanall1->isEnabled())
        return;
    std::vector<std::string> ports;
    for (int row = 0; row < portList.rowCount(); ++row)
        ports.push_back(textutf::toUtf8(portList.text(row)));
    removePorts(ports);
}

void TFrmMain::removePorts(const std::vector<std::string>& ports) {
    // One transaction; a port another program removed meanwhile is no reason to keep the others.
    PortList().remove(ports, PortList::IfMissing::Skip);
    readListAgain();
    if (lastListRefusal.empty())
        return;
    // The file holds a row the list refuses as a whole: the rows shown lose the removed ports alone.
    std::vector<StoredPort> rows;
    for (int row = 0; row < portList.rowCount(); ++row) {
        const StoredPort& shown = portList.entry(row).storedPort();
        if (std::find(ports.begin(), ports.end(), textutf::toUtf8(shown.text)) == ports.end())
            rows.push_back(shown);
    }
    server->applyList(rows);
}

QString TFrmMain::editedPortText(const QAction* action) {
    updateRulesAction();
    if (!action->isEnabled())
        return {};
    return QString::fromStdU16String(portList.text(lstport->selectionModel()->selectedRows().front().row()));
}

namespace {

// What an edit that stored nothing has to say, in an error box.
void showEditRefusal(const PortListResult& result) {
    if (result.ok())
        return;
    MessageBoxes::show(MessageBoxes::Kind::Error, QString::fromStdString(result.message()),
                       QStringLiteral("Not saved"));
}

} // namespace

void TFrmMain::Allowedclients1Click() {
    const QString portText = editedPortText(Allowedclients1);
    if (portText.isEmpty())
        return;
    // The dialog shows the values stored now.
    readListAgain();
    const int shownRow = portList.find(portText.toStdU16String());
    if (shownRow < 0)
        return;
    const std::vector<std::u16string> shown = portList.entry(shownRow).getAllowedClients();
    if (!rulesDialog->runModal(portText, toQStringList(shown),
                               portList.entry(shownRow).getPortSettings().ipv6Destinations))
        return;
    std::vector<std::u16string> networks;
    for (const QString& network : rulesDialog->networks())
        networks.push_back(network.toStdU16String());
    showEditRefusal(PortList().editClients(portText.toStdU16String(), shown, networks));
    // Applied at once, also while serving.
    readListAgain();
}

std::optional<PortSettings> TFrmMain::storedSettingsOf(const QString& portText) {
    readListAgain();
    const int row = portList.find(portText.toStdU16String());
    if (row < 0)
        return std::nullopt;
    return portList.entry(row).getPortSettings();
}

void TFrmMain::Portsettings1Click() {
    const QString portText = editedPortText(Portsettings1);
    if (portText.isEmpty())
        return;
    const std::optional<PortSettings> stored = storedSettingsOf(portText);
    if (!stored)
        return;
    const PortSettings& shown = *stored;
    if (!settingsDialog->runModal(portText, shown))
        return;
    // Only what the user changed is written, and not over a value stored meanwhile.
    showEditRefusal(PortList().editSettings(portText.toStdU16String(), shown, settingsDialog->settings()));
    readListAgain();
}

void TFrmMain::Users1Click() {
    const QString portText = editedPortText(Users1);
    if (portText.isEmpty())
        return;
    usersDialog->runModal(portText);
    // Stored as they were made; applied at once.
    readListAgain();
}

void TFrmMain::Destinations1Click() {
    const QString portText = editedPortText(Destinations1);
    if (portText.isEmpty())
        return;
    const std::optional<PortSettings> stored = storedSettingsOf(portText);
    if (!stored)
        return;
    const std::vector<std::u16string>& shown = stored->destinations;
    if (!destinationsDialog->runModal(portText, toQStringList(shown)))
        return;
    std::vector<std::u16string> rules;
    for (const QString& rule : destinationsDialog->rules())
        rules.push_back(rule.toStdU16String());
    showEditRefusal(PortList().editDestinations(portText.toStdU16String(), shown, rules));
    // Applied at once, also while serving.
    readListAgain();
}

void TFrmMain::updateRulesAction() {
    const bool oneRow = lstport->selectionModel()->selectedRows().size() == 1;
    Allowedclients1->setEnabled(oneRow);
    Portsettings1->setEnabled(oneRow);
    Users1->setEnabled(oneRow);
    Destinations1->setEnabled(oneRow);
}

void TFrmMain::launch(bool running) {
    btnstart->setVisible(!running);
    StartServer1->setVisible(!running);
    StopServer1->setVisible(running);
    btnstop->setVisible(running);
    padd->setVisible(!running);
    Deleteselecteditems1->setVisible(!running);
    Cleanall1->setEnabled(!running);
    updateRulesAction();
}

void TFrmMain::btnstartClick() {
    server->launch();
}

void TFrmMain::btnstopClick() {
    server->stop();
}

void TFrmMain::shutdown() {
    // Nothing starts listening any more.
    listTimer->stop();
    uiInvoker->close();
    server->shutdown();
}

void TFrmMain::serverRunning(bool running) {
    launch(running);
    serveMetrics(running);
    if (running)
        liveTimer->start();
    else
        liveTimer->stop();
}

void TFrmMain::servingChanged(bool anyListening) {
    setTrayIcon(anyListening ? Assets::IconTrayRunning : Assets::IconTrayStopped);
}

void TFrmMain::figuresChanged() {
    refreshLiveFigures();
    serveMetrics(!btnstop->isHidden());
}

void TFrmMain::serveMetrics(bool running) {
    portMetrics->setPorts(server->servedPorts());
    std::string error;
    if (!portMetrics->serve(running, error))
        engine->report(EventSink::Level::Warning, error);
}

void TFrmMain::Metrics1Click() {
    metricsDialog->runModal(!btnstop->isHidden());
}

bool TFrmMain::trayAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TFrmMain::sphideClick() {
    if (!trayAvailable()) {
        // Without a tray there would be no way back to a hidden window.
        showMinimized();
        return;
    }
    hide();
    balloonText = QStringLiteral("Orvanel now running in background...\r\nRight click for more options.");
    balloonTitle = QStringLiteral("Orvanel v" ORVANEL_PROGRAM_VERSION);
    balloonIcon = QSystemTrayIcon::Information;
    Tray->showMessage(balloonTitle, balloonText, balloonIcon);
}

void TFrmMain::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger)
        TrayClick();
}

void TFrmMain::TrayClick() {
    showNormal();
    raise();
    activateWindow();
}

void TFrmMain::Restore1Click() {
    TrayClick();
}

void TFrmMain::StartServer1Click() {
    btnstart->click();
}

void TFrmMain::StopServer1Click() {
    btnstop->click();
}

void TFrmMain::SpeedButton2Click() {
    if (aboutDialog)
        aboutDialog->showAbout();
}

void TFrmMain::AboutOrvanel51Click() {
    SpeedButton2Click();
}

void TFrmMain::Quit1Click() {
    close();
}

// "Connections..." belongs to the running state and to one listening port.
void TFrmMain::updateListMenu() {
    updateRulesAction();
    const bool running = StopServer1->isVisible();
    Connections1->setVisible(running);
    const QModelIndexList selected = lstport->selectionModel()->selectedRows();
    Connections1->setEnabled(running && selected.size() == 1 && portList.liveFigures(selected.front().row()));
}

TFrmLog* TFrmMain::openLogWindow() const {
    return logWindow.data();
}

void TFrmMain::Log1Click() {
    if (!logWindow) {
        logWindow = new TFrmLog(logFeed->model(), this);
        logWindow->setAttribute(Qt::WA_DeleteOnClose);
    }
    logWindow->show();
    logWindow->raise();
    logWindow->activateWindow();
}

void TFrmMain::Connections1Click() {
    const QModelIndexList selected = lstport->selectionModel()->selectedRows();
    if (selected.size() != 1)
        return;
    const int row = selected.front().row();
    if (!portList.liveFigures(row))
        return;
    const std::shared_ptr<AcceptGate> gate = portList.entry(row).getSocks5()->gate();
    if (!gate)
        return;
    for (TFrmConnections* open : findChildren<TFrmConnections*>()) {
        if (open->gate() == gate) {
            open->showNormal();
            open->raise();
            open->activateWindow();
            return;
        }
    }
    auto* window = new TFrmConnections(gate, QString::fromStdU16String(portList.text(row)), this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
}

// Every row's figures, and the totals of the listening ports under the title in the tray's tooltip.
void TFrmMain::refreshLiveFigures() {
    QString tip = OrvanelApplication::Title;
    if (const std::optional<PortFigures> totals = listView->refreshFigures())
        tip += u'\n' + QString::fromStdString(portTotalsLine(*totals, userByteCount));
    if (Tray->toolTip() != tip)
        Tray->setToolTip(tip);
}

int TFrmMain::rowIcon(int row) const {
    return rowStateIcon(portList.state(row));
}

TListenObj* TFrmMain::rowEntry(int row) {
    return &portList.entry(row);
}

void TFrmMain::setTrayIcon(int index) {
    trayIcon = index;
    Tray->setIcon(Assets::img16(index));
}
