/*
 * Edits the named users of one port against the stored list. load fills users_ through PortList
 * and showUsers draws one table row for each entry, so row n stands for users_[n]. Typing or
 * selecting runs updateState, which turns the outcome of problem and passwordProblem into the
 * error text and the enabled buttons. A click goes through PortList and apply, and on success the
 * list is read back rather than patched. A one-second timer reads it again when the watch reports
 * a change.
 */
#include "ui/UsersDialog.h"

#include "core/list/PortList.h"
#include "core/list/PortUserAccounts.h"
#include "core/list/StoredListWatch.h"
#include "store/UntSqliteUtils.h"
#include "ui/Assets.h"
#include "ui/DialogParts.h"
#include "ui/MessageBoxes.h"
#include "ui/OrvanelApplication.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString Title = QStringLiteral("Users");

// toStdString encodes as UTF-8, so the checks and the store count bytes, not characters: "é"
// counts as two.
std::string utf8(const QString& text) {
    return text.toStdString();
}

QString shown(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

// Carries the same text twice, as UTF-16 and as UTF-8; both come from the one string, so they
// cannot disagree.
PortName portNamed(const QString& portText) {
    return {portText.toStdU16String(), utf8(portText)};
}

} // namespace

UsersDialog::UsersDialog(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(Title);
    setFont(Assets::windowFont());
    resize(360, 380);

    auto* layout = new QVBoxLayout(this);
    lbport = new QLabel(this);
    lbport->setWordWrap(true);
    layout->addWidget(lbport);

    lstusers = new QTableWidget(0, 2, this);
    lstusers->setObjectName(QStringLiteral("lstusers"));
    lstusers->setHorizontalHeaderLabels({QStringLiteral("User"), QStringLiteral("State")});
    lstusers->setSelectionBehavior(QAbstractItemView::SelectRows);
    lstusers->setSelectionMode(QAbstractItemView::SingleSelection);
    lstusers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstusers->verticalHeader()->hide();
    lstusers->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    lstusers->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    layout->addWidget(lstusers, 1);

    auto* fields = new QFormLayout;
    edtname = new QLineEdit(this);
    edtpwd = new QLineEdit(this);
    edtpwd->setEchoMode(QLineEdit::Password);
    edtrepeat = new QLineEdit(this);
    edtrepeat->setEchoMode(QLineEdit::Password);
    fields->addRow(QStringLiteral("Username :"), edtname);
    fields->addRow(QStringLiteral("Password :"), edtpwd);
    fields->addRow(QStringLiteral("Repeat :"), edtrepeat);
    layout->addLayout(fields);

    lberr = new QLabel(this);
    lberr->setObjectName(QStringLiteral("lberr"));
    lberr->setWordWrap(true);
    layout->addWidget(lberr);

    auto* buttons = new QHBoxLayout;
    btnadd = new QPushButton(QStringLiteral("Add"), this);
    btnpasswd = new QPushButton(QStringLiteral("Change password"), this);
    btnenable = new QPushButton(QStringLiteral("Disable"), this);
    btnremove = new QPushButton(QStringLiteral("Remove"), this);
    btnclose = new QPushButton(QStringLiteral("Close"), this);
    for (QPushButton* button : {btnadd, btnpasswd, btnenable, btnremove, btnclose}) {
        // Push buttons in a QDialog are auto-default, so the focused one would take Enter over
        // from Add.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    // Enter in the fields adds the user typed there; while Add is disabled it does nothing.
    btnadd->setDefault(true);
    layout->addLayout(buttons);

    // A database failure ends the action with the application's error box, as everywhere.
    const auto bind = [this](QPushButton* button, void (UsersDialog::*handler)()) {
        // handler is captured by value because the click comes long after bind has returned.
        connect(button, &QPushButton::clicked, this,
                [this, handler] { OrvanelApplication::runHandler([this, handler] { (this->*handler)(); }); });
    };
    bind(btnadd, &UsersDialog::btnaddClick);
    bind(btnpasswd, &UsersDialog::btnpasswdClick);
    bind(btnenable, &UsersDialog::btnenableClick);
    bind(btnremove, &UsersDialog::btnremoveClick);
    connect(btnclose, &QPushButton::clicked, this, &QDialog::accept);
    // clear() and setText() emit textChanged too, so emptying the fields in code also refreshes
    // the buttons.
    for (QLineEdit* edit : {edtname, edtpwd, edtrepeat})
        connect(edit, &QLineEdit::textChanged, this, &UsersDialog::updateState);
    connect(lstusers, &QTableWidget::itemSelectionChanged, this, &UsersDialog::updateState);
    // Another program (orvanel5d user ...) may change the same port's users while the dialog is open.
    watchTimer_ = new QTimer(this);
    watchTimer_->setInterval(1000);
    connect(watchTimer_, &QTimer::timeout, this, [this] {
        if (watch_ && watch_->changed())
            OrvanelApplication::runHandler([this] { readUsersAgain(); });
    });
}

// Defined here, where StoredListWatch is a complete type; unique_ptr could not delete it from the
// header, which only declares it.
UsersDialog::~UsersDialog() = default;

void UsersDialog::readUsersAgain() {
    const StoredUser* selected = selectedUser();
    // Copied before users_ is replaced below, since selected points into that vector. The name,
    // not the row number, finds the user again, because rows shift when others are added or
    // removed.
    const QString selectedName = selected ? shown(selected->name) : QString();
    users_ = PortList().users(portNamed(portText_));
    showUsers(selectedName);
}

void UsersDialog::runModal(const QString& portText) {
    load(portText);
    edtname->setFocus();
    centreOnOwner(*this);
    exec();
}

void UsersDialog::load(const QString& portText) {
    portText_ = portText;
    lbport->setText(QStringLiteral("Users of port %1, each with a password of their own. Names are "
                                   "matched exactly as typed; at most 255 bytes each.")
                        .arg(portText));
    for (QLineEdit* edit : {edtname, edtpwd, edtrepeat})
        edit->clear();
    watch_ = std::make_unique<StoredListWatch>(DatabasePath);
    users_ = PortList().users(portNamed(portText));
    showUsers({});
    watchTimer_->start();
}

// Draws users_ afresh, in its order, which selectedUser depends on; assign users_ first and call
// this straight after.
void UsersDialog::showUsers(const QString& selectedName) {
    lstusers->setRowCount(0);
    for (const StoredUser& user : users_) {
        const int row = lstusers->rowCount();
        lstusers->insertRow(row);
        lstusers->setItem(row, 0, new QTableWidgetItem(shown(user.name)));
        lstusers->setItem(
            row, 1,
            new QTableWidgetItem(user.enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")));
        if (shown(user.name) == selectedName)
            lstusers->selectRow(row);
    }
    // Called outright because a redraw that leaves the selection unchanged emits no signal, for
    // example when nothing was selected before or after.
    updateState();
}

// The pointer leads into users_ and dies with the next assignment to it, so handlers copy the name
// before they change or reread the list. Null when no row is selected.
const StoredUser* UsersDialog::selectedUser() const {
    const QList<QModelIndex> rows = lstusers->selectionModel()->selectedRows();
    if (rows.size() != 1)
        return nullptr;
    return &users_.at(static_cast<std::size_t>(rows.front().row()));
}

QString UsersDialog::passwordProblem() const {
    // The leading :: reaches the free function; the bare name would find this member, which takes
    // no argument.
    const std::string problem = ::passwordProblem(utf8(edtpwd->text()));
    if (!problem.empty())
        return QString::fromStdString(problem);
    // Compared last, so a password that is itself unacceptable is reported before a mismatch.
    if (edtpwd->text() != edtrepeat->text())
        return QStringLiteral("The two passwords differ");
    return {};
}

// Reports the name's fault first, then the password's. Empty fields give no message, so a fresh
// dialog shows no error: with "anna" typed and both passwords blank the result is empty, and
// updateState keeps Add disabled through passwordsReady.
QString UsersDialog::problem() const {
    if (!edtname->text().isEmpty()) {
        if (const std::string problem = userNameProblem(utf8(edtname->text())); !problem.empty())
            return QString::fromStdString(problem);
        const std::u16string name = edtname->text().toStdU16String();
        if (std::any_of(users_.begin(), users_.end(),
                        [&](const StoredUser& user) { return user.name == name; }))
            return QStringLiteral("Port %1 already has a user \"%2\"").arg(portText_, edtname->text());
    }
    if (edtpwd->text().isEmpty() && edtrepeat->text().isEmpty())
        return {};
    return passwordProblem();
}

void UsersDialog::updateState() {
    const QString shownProblem = problem();
    lberr->setText(shownProblem);
    // Needed apart from problem(), which passes two blank passwords. It also frees Change password
    // from the name field: with the existing name "bob" typed there and a valid password repeated,
    // Add is disabled, yet the selected user's password can be changed.
    const bool passwordsReady = !edtpwd->text().isEmpty() && passwordProblem().isEmpty();
    btnadd->setEnabled(!edtname->text().isEmpty() && shownProblem.isEmpty() && passwordsReady);
    const StoredUser* selected = selectedUser();
    btnpasswd->setEnabled(selected && passwordsReady);
    btnenable->setEnabled(selected);
    btnenable->setText(selected && !selected->enabled ? QStringLiteral("Enable") : QStringLiteral("Disable"));
    btnremove->setEnabled(selected);
}

// On false the list has been reread, so pointers from selectedUser no longer hold and the caller
// must return.
bool UsersDialog::apply(const PortListResult& result) {
    if (result.ok())
        return true;
    MessageBoxes::show(MessageBoxes::Kind::Error, QString::fromStdString(result.message()) + u'.', Title);
    // A refusal often means the list changed elsewhere (a user removed meanwhile): show it as it stands.
    readUsersAgain();
    return false;
}

void UsersDialog::btnaddClick() {
    if (!btnadd->isEnabled())
        return;
    const QString name = edtname->text();
    if (!apply(PortList().addUser(portNamed(portText_), utf8(name), utf8(edtpwd->text()))))
        return;
    // Only after success, so a refused entry stays in the fields for correction.
    for (QLineEdit* edit : {edtname, edtpwd, edtrepeat})
        edit->clear();
    users_ = PortList().users(portNamed(portText_));
    showUsers(name);
}

void UsersDialog::btnpasswdClick() {
    const StoredUser* selected = selectedUser();
    if (!selected || !btnpasswd->isEnabled())
        return;
    const QString name = shown(selected->name);
    if (!apply(PortList().changePassword(portNamed(portText_), utf8(name), utf8(edtpwd->text()))))
        return;
    // The name field is left alone, as it belongs to Add and played no part here.
    edtpwd->clear();
    edtrepeat->clear();
    users_ = PortList().users(portNamed(portText_));
    showUsers(name);
}

void UsersDialog::btnenableClick() {
    const StoredUser* selected = selectedUser();
    if (!selected)
        return;
    const QString name = shown(selected->name);
    // Flips the state last read: an enabled user is sent false, a disabled one true.
    if (!apply(PortList().enableUser(portNamed(portText_), utf8(name), !selected->enabled)))
        return;
    users_ = PortList().users(portNamed(portText_));
    showUsers(name);
}

void UsersDialog::btnremoveClick() {
    const StoredUser* selected = selectedUser();
    if (!selected)
        return;
    // Copied before asking, since the watch timer can replace users_ while the box is open.
    const QString name = shown(selected->name);
    // The last way in going would open the port to everyone: asked apart, and No unless chosen.
    const QString opens = QString::fromStdString(removalOpensPort(portText_.toStdU16String(), utf8(name)));
    // Anything but Yes counts as No. The two-argument arg fills both places in one pass, so a name
    // containing "%2" stays intact; in the second text arg applies to the literal alone, leaving
    // any "%" in opens untouched.
    const bool confirmed =
        opens.isEmpty()
            ? MessageBoxes::show(MessageBoxes::Kind::Question,
                                 QStringLiteral("Remove the user \"%1\" from port %2?").arg(name, portText_),
                                 Title) == QMessageBox::Yes
            : MessageBoxes::show(MessageBoxes::Kind::Caution,
                                 opens +
                                     QStringLiteral(".\n\nRemove the user and make port %1 OPEN, for anyone "
                                                    "to use without a password? Disabling the user "
                                                    "keeps everyone out instead.")
                                         .arg(portText_),
                                 Title) == QMessageBox::Yes;
    if (!confirmed)
        return;
    // Passes on only what was agreed to: a Yes to the plain question never permits opening the
    // port, even if the list changed while the box was open.
    const LastUserRemoval lastUser =
        opens.isEmpty() ? LastUserRemoval::Refused : LastUserRemoval::OpensThePort;
    if (!apply(PortList().removeUser(portNamed(portText_), utf8(name), lastUser)))
        return;
    users_ = PortList().users(portNamed(portText_));
    showUsers({});
}
