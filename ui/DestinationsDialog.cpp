/*
 * Builds the dialog that edits one port's ordered rules and runs it modally. The list widget
 * itself holds the rules: runModal() fills it and rules() reads it back. Typing a target or
 * changing the action has the rule checked, and the verdict is kept as the text of lberr, from
 * which the button states follow. Typed rules and the ready-made private network rules enter the
 * list by the same path, which drops duplicates.
 */
#include "ui/DestinationsDialog.h"

#include "core/list/PortDestinations.h"
#include "ui/Assets.h"
#include "ui/DialogParts.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

namespace {

constexpr int BarHeight = 41;
constexpr int ClientWidth = 360;
// 334 for the controls plus 41 for the bar gives 375; the lowest control, lberr, ends at 332, just
// above the bar.
constexpr int ClientHeight = 334 + BarHeight;
constexpr int ButtonWidth = 84;

// The action's text is the first word of the rule, so the combo box entries have to be words the
// rule parser accepts.
QString typedRule(const QComboBox& action, const QLineEdit& target) {
    return action.currentText() + QLatin1Char(' ') + target.text().trimmed();
}

} // namespace

DestinationsDialog::DestinationsDialog(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Destinations"));
    setFont(Assets::windowFont());
    setFixedSize(ClientWidth, ClientHeight);

    // 360 - 24 - 84 leaves 252 for the list; the 24 are three gaps of 8: left, between list and
    // buttons, and right.
    const int listWidth = ClientWidth - 24 - ButtonWidth;
    lbhint = new QLabel(this);
    lbhint->setWordWrap(true);
    lbhint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbhint->setGeometry(8, 6, ClientWidth - 16, 58);

    lstrules = new QListWidget(this);
    lstrules->setGeometry(8, 68, listWidth, 150);
    lstrules->setSelectionMode(QAbstractItemView::SingleSelection);

    const int buttonLeft = 16 + listWidth;
    const auto button = [&](const QString& text, int top) {
        auto* created = new QPushButton(text, this);
        created->setGeometry(buttonLeft, top, ButtonWidth, 26);
        // Push buttons in a dialog are auto-default and would take Enter when focused, against the
        // choice updateButtons() makes.
        created->setAutoDefault(false);
        return created;
    };
    btnremove = button(QStringLiteral("Remove"), 68);
    btnup = button(QStringLiteral("Move up"), 98);
    btndown = button(QStringLiteral("Move down"), 128);

    btnprivate = new QPushButton(QStringLiteral("Block private networks"), this);
    btnprivate->setGeometry(8, 224, listWidth, 26);
    btnprivate->setAutoDefault(false);
    btnprivate->setToolTip(QStringLiteral("Adds deny rules for 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
                                          "100.64.0.0/10 and fc00::/7"));

    cbaction = new QComboBox(this);
    // "deny" has to stay first: runModal() resets the box to index 0.
    cbaction->addItems({QStringLiteral("deny"), QStringLiteral("allow")});
    cbaction->setGeometry(8, 256, 64, 26);
    edttarget = new QLineEdit(this);
    edttarget->setGeometry(76, 256, listWidth - 68, 26);
    edttarget->setPlaceholderText(QStringLiteral("10.0.0.0/8, example.org:443, .example.org, *"));
    btnadd = button(QStringLiteral("Add"), 256);

    lberr = new QLabel(this);
    lberr->setObjectName(QStringLiteral("lberr"));
    lberr->setGeometry(8, 286, ClientWidth - 16, 46);
    lberr->setWordWrap(true);
    lberr->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const SaveBar bar = addSaveBar(*this, ClientWidth, ClientHeight, BarHeight);
    btncancel = bar.cancel;
    btnsave = bar.save;

    connect(btnadd, &QPushButton::clicked, this, &DestinationsDialog::btnaddClick);
    connect(btnremove, &QPushButton::clicked, this, &DestinationsDialog::btnremoveClick);
    connect(btnup, &QPushButton::clicked, this, [this] { move(-1); });
    connect(btndown, &QPushButton::clicked, this, [this] { move(1); });
    connect(btnprivate, &QPushButton::clicked, this, &DestinationsDialog::btnprivateClick);
    connect(edttarget, &QLineEdit::textChanged, this, &DestinationsDialog::edttargetChange);
    // The verdict covers action and target together, so a new action has the same text checked
    // again.
    connect(cbaction, &QComboBox::currentIndexChanged, this, &DestinationsDialog::edttargetChange);
    connect(lstrules, &QListWidget::currentRowChanged, this, &DestinationsDialog::updateButtons);
}

bool DestinationsDialog::runModal(const QString& portText, const QStringList& rules) {
    lbhint->setText(
        QStringLiteral("Where clients of port %1 may go; the first rule that matches decides. "
                       "Without one, clients on other machines cannot reach this machine's own "
                       "services (loopback, its other addresses, link-local): \"allow 127.0.0.1\" opens "
                       "loopback.")
            .arg(portText));
    lstrules->clear();
    lstrules->addItems(rules);
    cbaction->setCurrentIndex(0);
    edttarget->clear();
    // Called directly because the two resets above send no signal when nothing changes, which
    // would leave the buttons as they were for the previous list.
    edttargetChange();
    edttarget->setFocus();
    centreOnOwner(*this);
    return exec() == QDialog::Accepted;
}

// Reads the list as it stands, edits included even after Cancel, so the result counts only when
// runModal() returned true.
QStringList DestinationsDialog::rules() const {
    QStringList result;
    for (int row = 0; row < lstrules->count(); ++row)
        result << lstrules->item(row)->text();
    return result;
}

QString DestinationsDialog::problem() const {
    return lberr->text();
}

void DestinationsDialog::btnaddClick() {
    std::string error;
    // Parsed again to get the canonical text for the list. The error is not used here, as
    // edttargetChange() shows it while typing.
    const auto rule = canonicalDestinationRule(typedRule(*cbaction, *edttarget).toStdString(), error);
    if (!rule)
        return;
    insertRule(QString::fromStdU16String(*rule));
    // Clearing sends textChanged, which disables Add and makes Save the default button again.
    edttarget->clear();
}

void DestinationsDialog::btnremoveClick() {
    // takeItem() hands over ownership, so the item has to be deleted here. Without a current row
    // it returns null, and deleting null does nothing.
    delete lstrules->takeItem(lstrules->currentRow());
    // A row change signalled during the removal may still see the old count, which decides whether
    // Move down is enabled.
    updateButtons();
}

// Hides QWidget::move(), so a call with a point or two coordinates on this class does not compile.
void DestinationsDialog::move(int by) {
    const int row = lstrules->currentRow();
    const int to = row + by;
    if (row < 0 || to < 0 || to >= lstrules->count())
        return;
    // The item is taken out before it goes back in, so the target counts in the shortened list:
    // moving A down in A, B, C leaves B, C, and inserting at 1 gives B, A, C.
    lstrules->insertItem(to, lstrules->takeItem(row));
    // The selection follows the moved rule, so repeated clicks carry it further.
    lstrules->setCurrentRow(to);
}

void DestinationsDialog::btnprivateClick() {
    // Each inserted rule becomes the current one and the next goes below it, which keeps the block
    // in its given order.
    for (const std::u16string& rule : privateNetworkRules())
        insertRule(QString::fromStdU16String(rule));
}

void DestinationsDialog::insertRule(const QString& rule) {
    // Text comparison is enough for typed rules because they arrive in canonical form. A duplicate
    // leaves list and selection as they are.
    if (!lstrules->findItems(rule, Qt::MatchExactly).isEmpty())
        return;
    const int row = lstrules->currentRow() < 0 ? lstrules->count() : lstrules->currentRow() + 1;
    lstrules->insertItem(row, rule);
    lstrules->setCurrentRow(row);
}

void DestinationsDialog::edttargetChange() {
    QString problem;
    // An empty field is no error; it merely leaves Add disabled.
    if (!edttarget->text().trimmed().isEmpty()) {
        std::string error;
        if (!canonicalDestinationRule(typedRule(*cbaction, *edttarget).toStdString(), error))
            problem = QString::fromStdString(error);
    }
    // Has to be set before updateButtons(), which reads this label to decide on Add.
    lberr->setText(problem);
    // The label has a fixed height, so a long message may be cut off; the tooltip holds all of it.
    lberr->setToolTip(problem);
    updateButtons();
}

void DestinationsDialog::updateButtons() {
    // -1 without a selection, which disables Remove and both Move buttons.
    const int row = lstrules->currentRow();
    const bool typing = !edttarget->text().trimmed().isEmpty();
    btnadd->setEnabled(typing && lberr->text().isEmpty());
    // Enter adds a typed rule (never saves half-typed work: a rule it cannot take does nothing) and saves
    // once the field is empty.
    (typing ? btnadd : btnsave)->setDefault(true);
    btnremove->setEnabled(row >= 0);
    btnup->setEnabled(row > 0);
    btndown->setEnabled(row >= 0 && row + 1 < lstrules->count());
}
