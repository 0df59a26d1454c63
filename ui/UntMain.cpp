#include "ui/UntMain.h"

#include "core/PortUserAccounts.h"
#include "core/ServedPorts.h"
#include "core/SessionLogObserver.h"
#include "core/StoredPort.h"
#include "core/Version.h"
#include "digest/CredentialHash.h"
#include "store/DatabaseLocation.h"
#include "store/UntSqliteUtils.h"
#include "ui/Assets.h"
#include "ui/ClientRulesDialog.h"
#include "ui/ConnectionsWindow.h"
#include "ui/LogFeed.h"
#include "ui/LogWindow.h"
#include "ui/MessageBoxes.h"
#include "ui/OrvanelApplication.h"
#include "ui/PortSettingsDialog.h"
#include "ui/UntAbout.h"
#include "ui/UntListenObj.h"
#include "ui/UntMainInvoker.h"
#include "ui/UntProxyAuth.h"
#include "ui/UsersDialog.h"

#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace {

// Img16 indices the window uses.
enum Img16Index {
    IconNotListening = 0,
    IconFailed = 1,
    IconListening = 2,
    IconTrayRunning = 3,
    IconTrayStopped = 4,
    IconSecure = 5,
    IconOpen = 6,
    IconCleanAll = 7,
    IconEditRules = 8,
    IconStopServer = 9,
    IconAbout = 10,
    IconStartServer = 11,
    IconRestore = 12,
};

constexpr int RowIconRole = Qt::UserRole;
// Why the row's listener failed, in words; kept only while the row shows the red cross.
constexpr int ListenFailureRole = Qt::UserRole + 1;
constexpr int LiveRefreshMs = 1000;

// The first cell of a row; it owns the row's entry, so the entry goes with the row.
class PortRow : public QTableWidgetItem {
public:
    PortRow(const QString& portText, const TListenObj& entry)
        : QTableWidgetItem(portText, QTableWidgetItem::UserType), entry_(entry) {}
    TListenObj& entry() { return entry_; }

private:
    TListenObj entry_;
};

// The add panel: a flat bevel on its top edge only.
class TopBevelPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawLine(0, 0, width() - 1, 0);
        painter.setPen(palette().color(QPalette::Light));
        painter.drawLine(0, 1, width() - 1, 1);
    }
};

// The bottom bar: the background strip stretched over the whole panel.
class StripPanel : public QWidget {
public:
    explicit StripPanel(QWidget* parent) : QWidget(parent), strip_(Assets::barBackground()) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(rect(), strip_);
    }

private:
    QPixmap strip_;
};

QToolButton* speedButton(QWidget* parent, const QString& caption, const QIcon& glyph, const QRect& place) {
    auto* button = new QToolButton(parent);
    button->setText(caption);
    button->setIcon(glyph);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIconSize(QSize(16, 16));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setGeometry(place);
    return button;
}

// Byte counts in the user's units ("35.2 MiB").
QString dataSize(std::uint64_t bytes) {
    return QLocale().formattedDataSize(static_cast<qint64>(bytes));
}

// Runs a handler on every signal; a failure ends it at the application's error box.
template <typename Sender, typename Signal>
void bindHandler(Sender* sender, Signal signal, TFrmMain* form, void (TFrmMain::*handler)()) {
    QObject::connect(sender, signal, form, [form, handler] {
        OrvanelApplication::runHandler([form, handler] { (form->*handler)(); });
    });
}

QStringList toQStringList(const std::vector<std::u16string>& texts) {
    QStringList list;
    for (const std::u16string& text : texts)
        list << QString::fromStdU16String(text);
    return list;
}

std::u16string credentialHash(const QString& typed) {
    return QString::fromStdString(MakeCredentialHash(typed.toStdString())).toStdU16String();
}

} // namespace

TFrmMain::TFrmMain(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(QStringLiteral("Orvanel5 v" ORVANEL_PROGRAM_VERSION " - Calverin"));
    setFixedSize(249, 262);
    uiInvoker = new UiThreadInvoker(this);
    // Every port started from here on reports to the session log, whose latest lines the log window shows.
    logFeed = new LogFeed(this);
    sessionLog = logFeed->makeLog();
    SessionLogObserver::install(sessionLog);
    liveTimer = new QTimer(this);
    liveTimer->setInterval(LiveRefreshMs);
    connect(liveTimer, &QTimer::timeout, this, &TFrmMain::refreshLiveFigures);
    createControls();
    createMenus();
    MessageBoxes::setOwner(this);
    FormCreate();
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

TFrmMain::~TFrmMain() {
    shutdown();
    SessionLogObserver::install(nullptr);
    MessageBoxes::setOwner(nullptr);
}

void TFrmMain::createControls() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Img = new QLabel(this);
    Img->setPixmap(Assets::mainBanner());
    Img->setFixedHeight(60);
    layout->addWidget(Img);

    lstport = new QTableWidget(0, 2, this);
    lstport->setObjectName(QStringLiteral("lstport"));
    lstport->horizontalHeader()->hide();
    lstport->verticalHeader()->hide();
    lstport->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    lstport->verticalHeader()->setDefaultSectionSize(19);
    lstport->setColumnWidth(0, 160);
    lstport->setColumnWidth(1, 80);
    lstport->setShowGrid(true);
    lstport->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lstport->setSelectionBehavior(QAbstractItemView::SelectRows);
    lstport->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstport->setFrameShape(QFrame::NoFrame);
    lstport->setIconSize(QSize(16, 16));
    lstport->setWordWrap(false);
    lstport->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lstport->setContextMenuPolicy(Qt::CustomContextMenu);
    // The common look covers list and tree views; this report is a table view.
    lstport->setStyleSheet(
        QStringLiteral("QTableView { background: #ffffff; gridline-color: #e1e1e1; outline: 0; "
                       "selection-background-color: #2f7bd8; selection-color: #ffffff; }"));
    layout->addWidget(lstport, 1);

    padd = new TopBevelPanel(this);
    padd->setObjectName(QStringLiteral("padd"));
    padd->setFixedHeight(34);
    spSkinVistaGlowLabel1 = new QLabel(QStringLiteral("Chose Port : "), padd);
    spSkinVistaGlowLabel1->setGeometry(3, 5, 78, 22);
    auto* glow = new QGraphicsDropShadowEffect(spSkinVistaGlowLabel1);
    glow->setColor(QColor(0xC0, 0xC0, 0xC0));
    glow->setOffset(0, 0);
    glow->setBlurRadius(6);
    spSkinVistaGlowLabel1->setGraphicsEffect(glow);
    sport = new QSpinBox(padd);
    sport->setRange(0, 65535);
    sport->setValue(1604);
    sport->setGeometry(82, 5, 132, 22);
    spadd = speedButton(padd, QString(), Assets::glyphAdd(), QRect(221, 4, 23, 24));
    spadd->setToolButtonStyle(Qt::ToolButtonIconOnly);
    layout->addWidget(padd);

    pbottom = new StripPanel(this);
    pbottom->setObjectName(QStringLiteral("pbottom"));
    pbottom->setFixedHeight(41);
    // The bar's buttons are narrow; the common padding would elide "Launch".
    pbottom->setStyleSheet(QStringLiteral("QToolButton { padding: 2px 2px; }"));
    SpeedButton2 = speedButton(pbottom, QStringLiteral("About"), Assets::glyphAbout(), QRect(8, 8, 65, 27));
    sphide = speedButton(pbottom, QStringLiteral(" "), QIcon(Assets::hideTriangle()), QRect(96, 20, 57, 35));
    sphide->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    sphide->setIconSize(QSize(13, 7));
    btnstart = speedButton(pbottom, QStringLiteral("Launch"), Assets::glyphLaunch(), QRect(176, 8, 65, 27));
    btnstop = speedButton(pbottom, QStringLiteral("Stop"), Assets::glyphStop(), QRect(176, 8, 65, 27));
    btnstop->hide();
    layout->addWidget(pbottom);

    bindHandler(spadd, &QToolButton::clicked, this, &TFrmMain::spaddClick);
    bindHandler(SpeedButton2, &QToolButton::clicked, this, &TFrmMain::SpeedButton2Click);
    bindHandler(sphide, &QToolButton::clicked, this, &TFrmMain::sphideClick);
    bindHandler(btnstart, &QToolButton::clicked, this, &TFrmMain::btnstartClick);
    bindHandler(btnstop, &QToolButton::clicked, this, &TFrmMain::btnstopClick);
}

void TFrmMain::createMenus() {
    pop = new QMenu(this);
    Deleteselecteditems1 =
        pop->addAction(Assets::img16(IconFailed), QStringLiteral("Delete selected item(s)"));
    N1 = pop->addSeparator();
    Cleanall1 = pop->addAction(Assets::img16(IconCleanAll), QStringLiteral("Clean all"));
    N5 = pop->addSeparator();
    Allowedclients1 = pop->addAction(Assets::img16(IconEditRules), QStringLiteral("Allowed clients..."));
    Portsettings1 = pop->addAction(QStringLiteral("Port settings..."));
    Users1 = pop->addAction(QStringLiteral("Users..."));
    // Shown only while running.
    Connections1 = pop->addAction(QStringLiteral("Connections..."));
    Connections1->setVisible(false);
    Log2 = pop->addAction(QStringLiteral("Log..."));
    bindHandler(Deleteselecteditems1, &QAction::triggered, this, &TFrmMain::Deleteselecteditems1Click);
    bindHandler(Cleanall1, &QAction::triggered, this, &TFrmMain::Cleanall1Click);
    bindHandler(Allowedclients1, &QAction::triggered, this, &TFrmMain::Allowedclients1Click);
    bindHandler(Portsettings1, &QAction::triggered, this, &TFrmMain::Portsettings1Click);
    bindHandler(Users1, &QAction::triggered, this, &TFrmMain::Users1Click);
    bindHandler(Connections1, &QAction::triggered, this, &TFrmMain::Connections1Click);
    bindHandler(Log2, &QAction::triggered, this, &TFrmMain::Log1Click);
    connect(pop, &QMenu::aboutToShow, this, &TFrmMain::updateListMenu);
    connect(lstport, &QTableWidget::itemSelectionChanged, this, &TFrmMain::updateRulesAction);
    updateRulesAction();
    rulesDialog = new ClientRulesDialog(this);
    settingsDialog = new PortSettingsDialog(this);
    usersDialog = new UsersDialog(this);
    connect(lstport, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pop->popup(lstport->viewport()->mapToGlobal(at)); });

    poptray = new QMenu(this);
    Restore1 = poptray->addAction(Assets::img16(IconRestore), QStringLiteral("Restore form"));
    N2 = poptray->addSeparator();
    StopServer1 = poptray->addAction(Assets::img16(IconStopServer), QStringLiteral("Stop Server"));
    StopServer1->setVisible(false);
    StartServer1 = poptray->addAction(Assets::img16(IconStartServer), QStringLiteral("Start Server"));
    N3 = poptray->addSeparator();
    Log1 = poptray->addAction(QStringLiteral("Log..."));
    AboutOrvanel51 = poptray->addAction(Assets::img16(IconAbout), QStringLiteral("About Orvanel5"));
    // Hidden to the tray, the window is out of reach; this ends the program from the tray. None of the Img16
    // pictures means "quit", so it has no icon.
    N4 = poptray->addSeparator();
    Quit1 = poptray->addAction(QStringLiteral("Quit"));
    bindHandler(Restore1, &QAction::triggered, this, &TFrmMain::Restore1Click);
    bindHandler(StopServer1, &QAction::triggered, this, &TFrmMain::StopServer1Click);
    bindHandler(StartServer1, &QAction::triggered, this, &TFrmMain::StartServer1Click);
    bindHandler(Log1, &QAction::triggered, this, &TFrmMain::Log1Click);
    bindHandler(AboutOrvanel51, &QAction::triggered, this, &TFrmMain::AboutOrvanel51Click);
    bindHandler(Quit1, &QAction::triggered, this, &TFrmMain::Quit1Click);

    Tray = new QSystemTrayIcon(this);
    Tray->setToolTip(OrvanelApplication::Title);
    Tray->setContextMenu(poptray);
    connect(Tray, &QSystemTrayIcon::activated, this, &TFrmMain::TrayActivated);
}

void TFrmMain::FormCreate() {
    ProfilesLoaded = false;
    // When no place can be used, the first load reports why, as every database failure is reported.
    SetDefaultDatabasePath(OrvanelApplication::dataFolder());
    setTrayIcon(IconTrayStopped);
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
        appendRow(portText, TListenObj(std::move(port)));
    }
}

void TFrmMain::FormResize() {
    sphide->move(width() / 2 - sphide->width() / 2, sphide->y());
}

int TFrmMain::spinValue() const {
    // Text that is not a whole number counts as 0.
    bool isNumber = false;
    const int value = sport->cleanText().toInt(&isNumber);
    return isNumber ? std::clamp(value, sport->minimum(), sport->maximum()) : 0;
}

void TFrmMain::spaddClick() {
    const int port = spinValue();
    const QString portText = QString::number(port);
    // The system would pick a port at random, one no client can be told of.
    if (port == 0) {
        MessageBoxes::show(MessageBoxes::Kind::Error,
                           QString::fromStdString(unusablePortReason(u"0", readPortText(u"0"))),
                           QStringLiteral("Invalid Port"));
        return;
    }
    if (findRow(portText) >= 0) {
        MessageBoxes::show(MessageBoxes::Kind::Error,
                           QStringLiteral("This port is already in the list, please chose another one !"),
                           QStringLiteral("Port Already added"));
        return;
    }
    authDialog->resize(280, 134);
    // Only "Finalize" adds: closing the dialog otherwise is a cancel, never an open port. The dialog keeps
    // what was typed.
    if (!authDialog->runModal())
        return;
    PortProfile profile{portText.toStdU16String(), u"", u""};
    if (authDialog->isAuthChecked()) {
        profile.username = credentialHash(authDialog->userNameText());
        profile.password = credentialHash(authDialog->passwordText());
    }
    appendRow(portText, TListenObj(storedPort(profile)));
    // A stored row the list did not show gets what the user just chose, so a restart brings back this list.
    StorePortProfile(profile);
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
    QList<int> rows;
    for (const QModelIndex& index : lstport->selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    for (const int row : rows)
        DeletePortProfile(lstport->item(row, 0)->text().toStdU16String());
    for (auto row = rows.crbegin(); row != rows.crend(); ++row) {
        stopRowListener(*row);
        lstport->removeRow(*row);
    }
}

void TFrmMain::Cleanall1Click() {
    if (lstport->rowCount() == 0)
        return;
    if (MessageBoxes::show(MessageBoxes::Kind::Question,
                           QStringLiteral("This action will reset the whole list?"),
                           QStringLiteral("Are you sure ?")) == QMessageBox::No)
        return;
    // As for deleting: not while a server started from the tray during the box runs.
    if (!Cleanall1->isEnabled())
        return;
    for (int row = 0; row < lstport->rowCount(); ++row)
        DeletePortProfile(lstport->item(row, 0)->text().toStdU16String());
    for (int row = 0; row < lstport->rowCount(); ++row)
        stopRowListener(row);
    lstport->setRowCount(0);
}

QString TFrmMain::editedPortText(const QAction* action) {
    updateRulesAction();
    if (!action->isEnabled())
        return {};
    return lstport->item(lstport->selectionModel()->selectedRows().front().row(), 0)->text();
}

void TFrmMain::Allowedclients1Click() {
    const QString portText = editedPortText(Allowedclients1);
    if (portText.isEmpty())
        return;
    if (!rulesDialog->runModal(portText, toQStringList(rowEntry(findRow(portText))->getAllowedClients())))
        return;
    std::vector<std::u16string> networks;
    for (const QString& network : rulesDialog->networks())
        networks.push_back(network.toStdU16String());
    SetClientNetworks(portText.toStdU16String(), networks);
    // The list may have changed while the dialog was open.
    if (const int row = findRow(portText); row >= 0) {
        rowEntry(row)->setAllowedClients(networks);
        updateRowToolTip(row);
    }
}

void TFrmMain::Portsettings1Click() {
    const QString portText = editedPortText(Portsettings1);
    if (portText.isEmpty())
        return;
    if (!settingsDialog->runModal(portText, rowEntry(findRow(portText))->getPortSettings()))
        return;
    storePortSettings(portText.toStdU16String(), settingsDialog->settings());
    // The list may have changed while the dialog was open; the row keeps what Launch will apply.
    if (const int row = findRow(portText); row >= 0) {
        rowEntry(row)->setPortSettings(settingsDialog->settings());
        updateRowToolTip(row);
    }
}

void TFrmMain::Users1Click() {
    const QString portText = editedPortText(Users1);
    if (portText.isEmpty())
        return;
    usersDialog->runModal(portText);
    // Stored as they were made; the row shows what Launch will serve.
    if (const int row = findRow(portText); row >= 0) {
        rowEntry(row)->setUsers(usersDialog->users());
        showRowSecurity(row);
        updateRowToolTip(row);
    }
}

void TFrmMain::updateRulesAction() {
    const bool oneStoppedRow = lstport->selectionModel()->selectedRows().size() == 1 && btnstop->isHidden();
    Allowedclients1->setEnabled(oneStoppedRow);
    Portsettings1->setEnabled(oneStoppedRow);
    Users1->setEnabled(oneStoppedRow);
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
    std::vector<StoredPort> ports;
    std::vector<TListenObj*> entries;
    for (int row = 0; row < lstport->rowCount(); ++row) {
        TListenObj* entry = rowEntry(row);
        // A listener still running keeps its port; a second one could only fail and hide that it serves.
        if (!entry || (entry->getSocks5() && !entry->getSocks5()->isEnded()))
            continue;
        ports.push_back(entry->storedPort());
        entries.push_back(entry);
    }
    if (ports.empty())
        return;
    ServedPorts served(ports, uiInvoker->invoker(), [this](ServedPort& port) { portReported(port); });
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i]->setSocks5(served.ports()[i]);
    served.start();
}

// Each port reports here on the UI thread. A port whose row went, or that Stop reached first, reports
// nothing.
void TFrmMain::portReported(ServedPort& port) {
    const int row = rowOfServed(port);
    if (row < 0)
        return;
    switch (port.outcome()) {
    case PortOutcome::Listening:
        launch(true);
        setTrayIcon(IconTrayRunning);
        setRowIcon(row, IconListening);
        liveTimer->start();
        refreshLiveFigures();
        break;
    case PortOutcome::Failed:
    case PortOutcome::Ended:
        // Its listener ends right after this.
        rowEntry(row)->setSocks5(nullptr);
        setRowFailed(row, QString::fromStdString(port.reason()));
        if (port.outcome() == PortOutcome::Ended) {
            // With no port left listening the tray says the server no longer serves.
            if (!anyRowListening())
                setTrayIcon(IconTrayStopped);
            refreshLiveFigures();
        }
        break;
    case PortOutcome::Starting:
    case PortOutcome::Stopped:
        break;
    }
}

bool TFrmMain::anyRowListening() const {
    for (int row = 0; row < lstport->rowCount(); ++row) {
        if (rowIcon(row) == IconListening)
            return true;
    }
    return false;
}

void TFrmMain::btnstopClick() {
    for (int row = 0; row < lstport->rowCount(); ++row) {
        if (!rowEntry(row))
            continue;
        stopRowListener(row);
        setRowIcon(row, IconNotListening);
    }
    launch(false);
    setTrayIcon(IconTrayStopped);
    liveTimer->stop();
    refreshLiveFigures();
}

void TFrmMain::shutdown() {
    uiInvoker->close();
    for (int row = 0; row < lstport->rowCount(); ++row)
        stopRowListener(row);
}

// Only the row's entry refers to its listener; a row that goes without this leaves a listener nobody can
// stop.
void TFrmMain::stopRowListener(int row) {
    TListenObj* entry = rowEntry(row);
    if (entry && entry->getSocks5()) {
        entry->getSocks5()->stop();
        entry->setSocks5(nullptr);
    }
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
    Connections1->setEnabled(running && selected.size() == 1 && liveFigures(selected.front().row()));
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
    if (!liveFigures(row))
        return;
    const std::shared_ptr<AcceptGate> gate = rowEntry(row)->getSocks5()->gate();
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
    auto* window = new TFrmConnections(gate, lstport->item(row, 0)->text(), this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
}

// Only while the row's port listens.
std::optional<PortFigures> TFrmMain::liveFigures(int row) const {
    const TListenObj* entry = rowEntry(row);
    if (!entry || !entry->getSocks5() || rowIcon(row) != IconListening)
        return std::nullopt;
    return entry->getSocks5()->figures();
}

// Every row's figures, and the totals of the listening ports under the title in the tray's tooltip.
void TFrmMain::refreshLiveFigures() {
    PortFigures total;
    bool anyListening = false;
    for (int row = 0; row < lstport->rowCount(); ++row) {
        const auto figures = liveFigures(row);
        updateRowToolTip(row, figures);
        if (!figures)
            continue;
        anyListening = true;
        total.clientsNow += figures->clientsNow;
        total.sessionsServed += figures->sessionsServed;
        total.bytesToClients += figures->bytesToClients;
        total.bytesFromClients += figures->bytesFromClients;
    }
    QString tip = OrvanelApplication::Title;
    if (anyListening)
        tip += QStringLiteral("\nClients now: %1, sessions: %2, %3 to clients, %4 from clients")
                   .arg(total.clientsNow)
                   .arg(total.sessionsServed)
                   .arg(dataSize(total.bytesToClients), dataSize(total.bytesFromClients));
    if (Tray->toolTip() != tip)
        Tray->setToolTip(tip);
}

int TFrmMain::rowIcon(int row) const {
    return lstport->item(row, 0)->data(RowIconRole).toInt();
}

TListenObj* TFrmMain::rowEntry(int row) const {
    auto* item = dynamic_cast<PortRow*>(lstport->item(row, 0));
    return item ? &item->entry() : nullptr;
}

int TFrmMain::findRow(const QString& portText) const {
    for (int row = 0; row < lstport->rowCount(); ++row) {
        if (lstport->item(row, 0)->text() == portText)
            return row;
    }
    return -1;
}

int TFrmMain::rowOfServed(const ServedPort& port) const {
    for (int row = 0; row < lstport->rowCount(); ++row) {
        const TListenObj* entry = rowEntry(row);
        if (entry && entry->getSocks5().get() == &port)
            return row;
    }
    return -1;
}

void TFrmMain::appendRow(const QString& portText, const TListenObj& entry) {
    const int row = lstport->rowCount();
    lstport->insertRow(row);
    auto* caption = new PortRow(portText, entry);
    caption->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    lstport->setItem(row, 0, caption);
    auto* security = new QTableWidgetItem;
    security->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    lstport->setItem(row, 1, security);
    showRowSecurity(row);
    setRowIcon(row, IconNotListening);
}

void TFrmMain::showRowSecurity(int row) {
    const bool secure = rowEntry(row)->getAuth();
    QTableWidgetItem* security = lstport->item(row, 1);
    security->setIcon(Assets::img16(secure ? IconSecure : IconOpen));
    security->setText(secure ? QStringLiteral("SECURE") : QStringLiteral("OPEN"));
}

void TFrmMain::setRowIcon(int row, int index) {
    QTableWidgetItem* caption = lstport->item(row, 0);
    caption->setIcon(Assets::img16(index));
    caption->setData(RowIconRole, index);
    if (index != IconFailed)
        caption->setData(ListenFailureRole, QVariant());
    updateRowToolTip(row);
}

void TFrmMain::setRowFailed(int row, const QString& reason) {
    lstport->item(row, 0)->setData(ListenFailureRole, reason);
    setRowIcon(row, IconFailed);
}

void TFrmMain::updateRowToolTip(int row) {
    updateRowToolTip(row, liveFigures(row));
}

void TFrmMain::updateRowToolTip(int row, const std::optional<PortFigures>& figures) {
    QStringList lines;
    if (rowIcon(row) == IconFailed)
        lines << lstport->item(row, 0)->data(ListenFailureRole).toString();
    if (const TListenObj* entry = rowEntry(row)) {
        for (const std::string& words : changedSettingWords(entry->getPortSettings()))
            lines << QString::fromStdString(words);
        if (!entry->getAllowedClients().empty())
            lines << QStringLiteral("Allowed clients: ") +
                         toQStringList(entry->getAllowedClients()).join(QStringLiteral(", "));
        lines << QString::fromStdString(usersInWords(entry->getPortSettings().users));
    }
    if (figures) {
        lines << QStringLiteral("Clients now: %1, sessions: %2, refused: %3")
                     .arg(figures->clientsNow)
                     .arg(figures->sessionsServed)
                     .arg(figures->refused());
        if (figures->endedByUser > 0)
            lines << QStringLiteral("Ended by you: %1").arg(figures->endedByUser);
        lines << QStringLiteral("Traffic: %1 to clients, %2 from clients")
                     .arg(dataSize(figures->bytesToClients), dataSize(figures->bytesFromClients));
    }
    lines.removeAll(QString());
    const QString tip = lines.join(u'\n');
    for (int column = 0; column < lstport->columnCount(); ++column) {
        QTableWidgetItem* cell = lstport->item(row, column);
        // Unchanged text is not set again, so an open tooltip does not flicker.
        if (cell && cell->toolTip() != tip)
            cell->setToolTip(tip);
    }
}

void TFrmMain::setTrayIcon(int index) {
    trayIcon = index;
    Tray->setIcon(Assets::img16(index));
}
