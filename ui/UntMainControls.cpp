// The main window's controls and menus, as designed, each bound to its handler.
#include "ui/Assets.h"
#include "ui/ClientRulesDialog.h"
#include "ui/DestinationsDialog.h"
#include "ui/MetricsDialog.h"
#include "ui/OrvanelApplication.h"
#include "ui/PortSettingsDialog.h"
#include "ui/PortSpinBox.h"
#include "ui/UntMain.h"
#include "ui/UsersDialog.h"

#include <QGraphicsDropShadowEffect>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSpinBox>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The add panel: a flat bevel on its top edge only.
class TopBevelPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Two one-pixel lines make the bevel: Mid at y = 0 and Light at y = 1. drawLine includes both
    // end points, so each line ends at width() - 1, the last column. The colours come from the
    // palette, so they change with it.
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
    // Fetched once at construction, so a repaint only scales it and a new panel width needs no new
    // picture.
    QPixmap strip_;
};

// Makes a flat, icon-beside-text button at a fixed place in its parent, outside any layout, so it
// keeps that place when the window grows. With NoFocus a click leaves the keyboard focus where it
// was. Callers that need another style or icon size set it afterwards.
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

// Runs a handler on every signal; a failure ends it at the application's error box.
template <typename Sender, typename Signal>
void bindHandler(Sender* sender, Signal signal, TFrmMain* form, void (TFrmMain::*handler)()) {
    // The form is the connection's context object, so the binding ends when the form is destroyed.
    // The lambda takes no parameters, so the checked flag of clicked and triggered is dropped and
    // handlers need none. Both captures are copies, because the lambda outlives this call.
    QObject::connect(sender, signal, form, [form, handler] {
        OrvanelApplication::runHandler([form, handler] { (form->*handler)(); });
    });
}

} // namespace

// Stacks the banner, the list, the add panel and the bottom bar from top to bottom. It has to run
// before createMenus, which connects to signals of lstport.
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
    // The vertical header is hidden but still governs the row heights: every row is 19 pixels high
    // and cannot be dragged to another height.
    lstport->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    lstport->verticalHeader()->setDefaultSectionSize(19);
    lstport->setColumnWidth(0, 160);
    lstport->setColumnWidth(1, 80);
    lstport->setShowGrid(true);
    lstport->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lstport->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Table items are editable by default, so without this a double click could open an editor in
    // a cell and change only the text shown.
    lstport->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstport->setFrameShape(QFrame::NoFrame);
    lstport->setIconSize(QSize(16, 16));
    lstport->setWordWrap(false);
    lstport->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With this policy Qt emits customContextMenuRequested on a right click; createMenus answers
    // that signal by opening pop. Under the default policy the signal is not sent.
    lstport->setContextMenuPolicy(Qt::CustomContextMenu);
    // The common look covers list and tree views; this report is a table view.
    lstport->setStyleSheet(
        QStringLiteral("QTableView { background: #ffffff; gridline-color: #e1e1e1; outline: 0; "
                       "selection-background-color: #2f7bd8; selection-color: #ffffff; }"));
    // Stretch 1 gives the list all the height the fixed parts leave. Those take 60 + 34 + 41 = 135
    // pixels, so a window 400 high has a list of 265.
    layout->addWidget(lstport, 1);

    padd = new TopBevelPanel(this);
    padd->setObjectName(QStringLiteral("padd"));
    padd->setFixedHeight(34);
    spSkinVistaGlowLabel1 = new QLabel(QStringLiteral("Chose Port : "), padd);
    spSkinVistaGlowLabel1->setGeometry(3, 5, 78, 22);
    // With no offset the blurred shadow spreads evenly around the text and looks like a glow. The
    // label takes ownership of the effect.
    auto* glow = new QGraphicsDropShadowEffect(spSkinVistaGlowLabel1);
    glow->setColor(QColor(0xC0, 0xC0, 0xC0));
    glow->setOffset(0, 0);
    glow->setBlurRadius(6);
    spSkinVistaGlowLabel1->setGraphicsEffect(glow);
    sport = new PortSpinBox(padd);
    // The range has to come before the value: a spin box starts with a maximum of 99 and would
    // clamp 1604 to it.
    sport->setRange(0, 65535);
    sport->setValue(1604);
    sport->setGeometry(82, 5, 132, 22);
    spadd = speedButton(padd, QString(), Assets::glyphAdd(), QRect(221, 4, 23, 24));
    spadd->setToolButtonStyle(Qt::ToolButtonIconOnly);
    spadd->setToolTip(QStringLiteral("Add this port to the list"));
    layout->addWidget(padd);

    pbottom = new StripPanel(this);
    pbottom->setObjectName(QStringLiteral("pbottom"));
    pbottom->setFixedHeight(41);
    // The bar's buttons are narrow; the common padding would elide "Launch".
    pbottom->setStyleSheet(QStringLiteral("QToolButton { padding: 2px 2px; }"));
    SpeedButton2 = speedButton(pbottom, QStringLiteral("About"), Assets::glyphAbout(), QRect(8, 8, 65, 27));
    // The button reaches from y = 20 to 55 in a bar only 41 high, so the panel clips it and its
    // top 21 pixels show.
    sphide = speedButton(pbottom, QStringLiteral(" "), QIcon(Assets::hideTriangle()), QRect(96, 20, 57, 35));
    sphide->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    sphide->setIconSize(QSize(13, 7));
    sphide->setToolTip(QStringLiteral("Hide the window to the tray"));
    btnstart = speedButton(pbottom, QStringLiteral("Launch"), Assets::glyphLaunch(), QRect(176, 8, 65, 27));
    // Launch and Stop share one rectangle, so only one of them may be visible at a time. Stop is
    // hidden explicitly, which keeps it hidden when the window itself is shown; the window thus
    // begins in the stopped state.
    btnstop = speedButton(pbottom, QStringLiteral("Stop"), Assets::glyphStop(), QRect(176, 8, 65, 27));
    btnstop->hide();
    layout->addWidget(pbottom);

    bindHandler(spadd, &QToolButton::clicked, this, &TFrmMain::spaddClick);
    bindHandler(SpeedButton2, &QToolButton::clicked, this, &TFrmMain::SpeedButton2Click);
    bindHandler(sphide, &QToolButton::clicked, this, &TFrmMain::sphideClick);
    bindHandler(btnstart, &QToolButton::clicked, this, &TFrmMain::btnstartClick);
    bindHandler(btnstop, &QToolButton::clicked, this, &TFrmMain::btnstopClick);
}

// Needs lstport and portMetrics to exist already: the first is connected here, the second is
// dereferenced for the metrics dialog.
void TFrmMain::createMenus() {
    pop = new QMenu(this);
    Deleteselecteditems1 =
        pop->addAction(Assets::img16(Assets::IconFailed), QStringLiteral("Delete selected item(s)"));
    N1 = pop->addSeparator();
    Cleanall1 = pop->addAction(Assets::img16(Assets::IconCleanAll), QStringLiteral("Clean all"));
    N5 = pop->addSeparator();
    Allowedclients1 =
        pop->addAction(Assets::img16(Assets::IconEditRules), QStringLiteral("Allowed clients..."));
    Portsettings1 = pop->addAction(QStringLiteral("Port settings..."));
    Users1 = pop->addAction(QStringLiteral("Users..."));
    Destinations1 = pop->addAction(QStringLiteral("Destinations..."));
    // Shown only while running.
    Connections1 = pop->addAction(QStringLiteral("Connections..."));
    Connections1->setVisible(false);
    Log2 = pop->addAction(QStringLiteral("Log..."));
    bindHandler(Deleteselecteditems1, &QAction::triggered, this, &TFrmMain::Deleteselecteditems1Click);
    bindHandler(Cleanall1, &QAction::triggered, this, &TFrmMain::Cleanall1Click);
    bindHandler(Allowedclients1, &QAction::triggered, this, &TFrmMain::Allowedclients1Click);
    bindHandler(Portsettings1, &QAction::triggered, this, &TFrmMain::Portsettings1Click);
    bindHandler(Users1, &QAction::triggered, this, &TFrmMain::Users1Click);
    bindHandler(Destinations1, &QAction::triggered, this, &TFrmMain::Destinations1Click);
    bindHandler(Connections1, &QAction::triggered, this, &TFrmMain::Connections1Click);
    bindHandler(Log2, &QAction::triggered, this, &TFrmMain::Log1Click);
    // Runs just before the menu appears, so its items can match the state at that moment.
    connect(pop, &QMenu::aboutToShow, this, &TFrmMain::updateListMenu);
    connect(lstport, &QTableWidget::itemSelectionChanged, this, &TFrmMain::updateRulesAction);
    // The signal comes only when a selection changes, so the starting state is set by hand, once
    // the menu's items exist.
    updateRulesAction();
    rulesDialog = new ClientRulesDialog(this);
    settingsDialog = new PortSettingsDialog(this);
    usersDialog = new UsersDialog(this);
    destinationsDialog = new DestinationsDialog(this);
    // The table reports the point in viewport coordinates, so the viewport has to map it to the
    // screen. popup returns at once and does not wait for a choice.
    connect(lstport, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pop->popup(lstport->viewport()->mapToGlobal(at)); });

    poptray = new QMenu(this);
    Restore1 = poptray->addAction(Assets::img16(Assets::IconRestore), QStringLiteral("Restore form"));
    N2 = poptray->addSeparator();
    StopServer1 = poptray->addAction(Assets::img16(Assets::IconStopServer), QStringLiteral("Stop Server"));
    // Stop and Start pair up like the two buttons in the bar: the stopped state shows Start alone.
    StopServer1->setVisible(false);
    StartServer1 = poptray->addAction(Assets::img16(Assets::IconStartServer), QStringLiteral("Start Server"));
    N3 = poptray->addSeparator();
    Log1 = poptray->addAction(QStringLiteral("Log..."));
    Metrics1 = poptray->addAction(QStringLiteral("Metrics..."));
    metricsDialog = new MetricsDialog(*portMetrics, this);
    AboutOrvanel51 = poptray->addAction(Assets::img16(Assets::IconAbout), QStringLiteral("About Orvanel5"));
    // Hidden to the tray, the window is out of reach; this ends the program from the tray. None of the Img16
    // pictures means "quit", so it has no icon.
    N4 = poptray->addSeparator();
    Quit1 = poptray->addAction(QStringLiteral("Quit"));
    bindHandler(Restore1, &QAction::triggered, this, &TFrmMain::Restore1Click);
    bindHandler(StopServer1, &QAction::triggered, this, &TFrmMain::StopServer1Click);
    bindHandler(StartServer1, &QAction::triggered, this, &TFrmMain::StartServer1Click);
    // The same handler as Log2, so both menus lead to one log window.
    bindHandler(Log1, &QAction::triggered, this, &TFrmMain::Log1Click);
    bindHandler(Metrics1, &QAction::triggered, this, &TFrmMain::Metrics1Click);
    bindHandler(AboutOrvanel51, &QAction::triggered, this, &TFrmMain::AboutOrvanel51Click);
    bindHandler(Quit1, &QAction::triggered, this, &TFrmMain::Quit1Click);

    // Only prepared here: a tray icon stays invisible until it is shown.
    Tray = new QSystemTrayIcon(this);
    Tray->setToolTip(OrvanelApplication::Title);
    Tray->setContextMenu(poptray);
    // Connected directly because TrayActivated needs the activation reason, which bindHandler
    // would drop.
    connect(Tray, &QSystemTrayIcon::activated, this, &TFrmMain::TrayActivated);
}
