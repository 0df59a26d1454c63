/*
 * Keeps a bounded list of log lines and shows it through a case-insensitive filter in a window
 * that can save what is shown. LogLinesModel::append changes the list; the filter proxy between
 * model and view passes this on as row signals of its own, which keep the view at its end and the
 * count up to date. Saving reads the proxy too, so the file holds the filtered lines rather than
 * the whole list.
 */
#include "ui/LogWindow.h"

#include "ui/Assets.h"
#include "ui/DialogParts.h"
#include "ui/LogLineDelegate.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QVBoxLayout>

#include <algorithm>

// A capacity of zero or less becomes 1, so the newest line of a batch always has room.
LogLinesModel::LogLinesModel(int capacity, QObject* parent)
    : QAbstractListModel(parent), capacity_(std::max(capacity, 1)) {
}

void LogLinesModel::append(const QStringList& lines) {
    if (lines.isEmpty())
        return;
    // Of a batch larger than the whole window, only its end would stay.
    const qsizetype skipped = std::max<qsizetype>(lines.size() - capacity_, 0);
    // At most capacity_, which in turn keeps the overflow below from exceeding the lines held.
    // With a capacity of 5000, 4990 lines held and 30 coming, the overflow is 20: rows 0 to 19
    // leave, and the new lines become rows 4970 to 4999.
    const int adding = static_cast<int>(lines.size() - skipped);
    const int overflow = static_cast<int>(lines_.size()) + adding - capacity_;
    if (overflow > 0) {
        // Row ranges are inclusive, hence the - 1. The list may change only between the begin and
        // end calls, as attached proxies and views rely on them to keep their own row numbers
        // right.
        beginRemoveRows({}, 0, overflow - 1);
        lines_.erase(lines_.begin(), lines_.begin() + overflow);
        endRemoveRows();
    }
    // Read after the removal, which has moved the end of the list.
    const int first = static_cast<int>(lines_.size());
    beginInsertRows({}, first, first + adding - 1);
    lines_.insert(lines_.end(), lines.begin() + skipped, lines.end());
    endInsertRows();
}

int LogLinesModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is one of the lines, and lines have no children.
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant LogLinesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
        return {};
    return lines_[static_cast<std::size_t>(index.row())];
}

// Qt::Window makes this a window of its own even with a parent. The model is only pointed to, and
// must outlive the window's use of it.
TFrmLog::TFrmLog(LogLinesModel* lines, QWidget* parent) : QWidget(parent, Qt::Window), lines_(lines) {
    setObjectName(QStringLiteral("FrmLog"));
    setWindowTitle(QStringLiteral("Log"));
    setWindowIcon(Assets::appIcon());
    resize(760, 360);
    if (parent)
        move(parent->geometry().center() - rect().center());
    closeOnEscape(*this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);

    auto* top = new QHBoxLayout;
    edtfilter = new QLineEdit(this);
    edtfilter->setObjectName(QStringLiteral("edtfilter"));
    edtfilter->setPlaceholderText(QStringLiteral("Filter"));
    edtfilter->setClearButtonEnabled(true);
    top->addWidget(edtfilter, 1);
    lcount = new QLabel(this);
    top->addWidget(lcount);
    btnsave = new QPushButton(QStringLiteral("Save as..."), this);
    btnsave->setObjectName(QStringLiteral("btnsave"));
    top->addWidget(btnsave);
    layout->addLayout(top);

    filtered_ = new QSortFilterProxyModel(this);
    filtered_->setSourceModel(lines_);
    filtered_->setFilterCaseSensitivity(Qt::CaseInsensitive);

    lstlog = new QListView(this);
    lstlog->setObjectName(QStringLiteral("lstlog"));
    lstlog->setModel(filtered_);
    // The delegate works out wrapping from one character's width in this font, so it has to be a
    // fixed-width one.
    lstlog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    lstlog->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstlog->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A line longer than the window wraps rather than hiding its end (the outcome's reason and rule come
    // last) behind a sideways scroll; a new width lays the rows out again.
    lstlog->setItemDelegate(new LogLineDelegate(*lstlog));
    lstlog->setAlternatingRowColors(true);
    lstlog->setResizeMode(QListView::Adjust);
    lstlog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(lstlog, 1);

    // The text is matched literally, not as a pattern, so brackets and dots in an address need no
    // escaping. A new filter goes to the end wherever the user had scrolled.
    connect(edtfilter, &QLineEdit::textChanged, this, [this](const QString& text) {
        filtered_->setFilterFixedString(text);
        lstlog->scrollToBottom();
        updateCount();
    });
    connect(btnsave, &QPushButton::clicked, this, &TFrmLog::saveAs);
    // New lines pull the view along only when it was at the end before they came: a user who scrolled up to
    // read stays where they are.
    connect(filtered_, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
        // Has to be asked before the insertion: afterwards the maximum may have grown, and a view
        // that was at the end would no longer seem to be. The rowsInserted handler acts on the
        // answer.
        const QScrollBar* bar = lstlog->verticalScrollBar();
        followsEnd_ = bar->value() >= bar->maximum();
    });
    connect(filtered_, &QAbstractItemModel::rowsInserted, this, [this] {
        if (followsEnd_)
            lstlog->scrollToBottom();
        updateCount();
    });
    connect(filtered_, &QAbstractItemModel::rowsRemoved, this, &TFrmLog::updateCount);
    // The model may already hold lines from before the window opened, so it starts at the newest.
    lstlog->scrollToBottom();
    updateCount();
}

QStringList TFrmLog::shownLines() const {
    QStringList shown;
    shown.reserve(filtered_->rowCount());
    for (int row = 0; row < filtered_->rowCount(); ++row)
        shown << filtered_->index(row, 0).data().toString();
    return shown;
}

// QSaveFile writes to a temporary file and replaces `path` only in commit(), so a failure leaves
// an existing file as it was.
bool TFrmLog::saveTo(const QString& path, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // The writes go unchecked because QSaveFile remembers a write error and commit() then fails.
    // The text is UTF-8, and QIODevice::Text turns each "\n" into the platform's line ending.
    for (const QString& line : shownLines()) {
        file.write(line.toUtf8());
        file.write("\n", 1);
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void TFrmLog::saveAs() {
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save as"), QStringLiteral("orvanel5.log"),
                                     QStringLiteral("Log files (*.log *.txt);;All files (*)"));
    // Empty when the user cancels the file dialog.
    if (path.isEmpty())
        return;
    QString error;
    // Both values go into one arg() call, so a "%2" within the path is not taken for a
    // placeholder.
    if (!saveTo(path, &error))
        QMessageBox::warning(this, QStringLiteral("Save as"),
                             QStringLiteral("The log could not be saved to %1: %2").arg(path, error));
}

void TFrmLog::updateCount() {
    const int shown = filtered_->rowCount();
    const int all = lines_->rowCount();
    lcount->setText(shown == all ? QStringLiteral("%1 lines").arg(all)
                                 : QStringLiteral("%1 of %2 lines").arg(shown).arg(all));
}
