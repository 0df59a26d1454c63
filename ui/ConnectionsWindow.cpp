/*
 * Lists one port's live connections in a sortable table and lets the user end the selected ones. A
 * timer has the window take a snapshot from the gate's activity, and the model merges it into its
 * rows rather than starting afresh. A proxy between model and view sorts by separate keys, so a
 * row number in the view is not a row number in the model and has to be mapped back before a
 * connection is looked up.
 */
#include "ui/ConnectionsWindow.h"

#include "engine/policy/AcceptGate.h"
#include "platform/IpAddress.h"
#include "ui/Assets.h"
#include "ui/DialogParts.h"

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace {

constexpr int kRefreshMs = 1000;

// Shows the two largest units and drops the rest by integer division: 125 s gives "2 min 5 s",
// 3725 s gives "1 h 2 min". Hours do not roll over into days, so 90000 s reads "25 h 0 min".
QString ageText(std::chrono::seconds age) {
    // A start later than the given time would make the age negative; it shows as 0 s.
    const long long s = std::max<long long>(age.count(), 0);
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
}

// IPv4 clients before IPv6 ones, each by address and then port: fixed-width hex compares as the numbers do.
QString clientSortKey(const platform::Endpoint& client) {
    const platform::IpAddress address = client.address();
    QString key;
    if (address.isIPv6()) {
        // The leading digit is compared first, which puts all "4" keys before the "6" ones.
        key = QStringLiteral("6");
        for (const std::uint8_t byte : address.ipv6())
            key += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
    } else {
        key = QStringLiteral("4%1").arg(address.ipv4(), 8, 16, QLatin1Char('0'));
    }
    // The zero padding keeps ports in numeric order: 80 becomes "0050" and 443 "01bb", while a
    // bare "50" would sort after "1bb".
    return key + QStringLiteral("%1").arg(client.port(), 4, 16, QLatin1Char('0'));
}

// A UDP association names the first destination it sent to, marked as UDP; "UDP" alone before that.
QString destinationText(const ConnectionFigures& connection) {
    const bool udp = connection.kind == SessionKind::UdpAssociate;
    // Before a destination is known, a connection that is not UDP gets an empty cell.
    if (connection.destinationHost.empty())
        return udp ? QStringLiteral("UDP") : QString();
    const QString destination = QString::fromStdString(
        platform::hostPortText(connection.destinationHost, connection.destinationPort));
    return udp ? destination + QStringLiteral(" (UDP)") : destination;
}

// Leaves out id, client and start time: the caller has already paired the two by id, and a
// difference in the other two alone would not update the row. The byte counts come first, so a row
// that is relaying is mostly settled before any string is compared.
bool sameFigures(const ConnectionFigures& a, const ConnectionFigures& b) {
    return a.bytesToClient == b.bytesToClient && a.bytesFromClient == b.bytesFromClient &&
           a.destinationPort == b.destinationPort && a.destinationHost == b.destinationHost &&
           a.kind == b.kind && a.user == b.user;
}

} // namespace

// The order of the steps matters: removal leaves rows that are all in the snapshot, insertion
// makes both lists equally long, and updateKept() then pairs them by index. It comes last also
// because it moves entries out of the snapshot. The time is set first, so a view that reads ages
// during the signals gets the new ones.
void ConnectionsModel::refresh(std::vector<ConnectionFigures> connections, Clock::time_point now) {
    now_ = now;
    removeEnded(connections);
    insertNew(connections);
    updateKept(connections);
    // Without rows the last index would be row -1, which is no valid range.
    if (!rows_.empty())
        // The age's sort key stands still, so a sorted view need not sort again for it.
        emit dataChanged(index(0, Age), index(rowCount() - 1, Age), {Qt::DisplayRole});
}

// Both lists rise by id; a row whose id the snapshot lacks has ended. Removed from the back in runs, so the
// rows before each run keep their numbers.
void ConnectionsModel::removeEnded(const std::vector<ConnectionFigures>& fresh) {
    // Each run holds its first and last row, both included. Rows with ids 1, 2, 3, 5, 8 against a
    // snapshot of 1, 5, 9 give the runs 1-2 and 4-4; 4-4 goes first, so 1-2 still names the right
    // rows.
    std::vector<std::pair<int, int>> runs;
    std::size_t j = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // The snapshot position moves forward only, so one pass over both lists is enough; it
        // relies on both rising by id.
        while (j < fresh.size() && fresh[j].id < rows_[i].id)
            ++j;
        if (j < fresh.size() && fresh[j].id == rows_[i].id)
            continue;
        const int row = static_cast<int>(i);
        if (!runs.empty() && runs.back().second == row - 1)
            runs.back().second = row;
        else
            runs.emplace_back(row, row);
    }
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        beginRemoveRows({}, run->first, run->second);
        // erase() takes an end one past the last element, while a run, like beginRemoveRows(),
        // names the last row itself.
        rows_.erase(rows_.begin() + run->first, rows_.begin() + run->second + 1);
        endRemoveRows();
    }
}

// What is left is part of the snapshot in the same order; the rest of the snapshot goes in where it
// belongs, which for connections accepted since the last refresh is the end.
void ConnectionsModel::insertNew(const std::vector<ConnectionFigures>& fresh) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (j < fresh.size()) {
        if (i < rows_.size() && rows_[i].id == fresh[j].id) {
            ++i;
            ++j;
            continue;
        }
        // A run of new entries reaches to the next kept row or the end of the snapshot. With row 5
        // and a snapshot of 3, 4, 5, the run is 3 and 4 and goes in as rows 0 and 1.
        std::size_t end = j;
        // The entry at j has just failed the match above, so the run holds at least one entry and
        // the outer loop always advances.
        while (end < fresh.size() && !(i < rows_.size() && fresh[end].id == rows_[i].id))
            ++end;
        const auto count = static_cast<std::ptrdiff_t>(end - j);
        beginInsertRows({}, static_cast<int>(i), static_cast<int>(i + (end - j) - 1));
        // Copied, not moved: updateKept() still compares each snapshot entry with its row, finds
        // these equal and does not announce them a second time.
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i),
                     fresh.begin() + static_cast<std::ptrdiff_t>(j),
                     fresh.begin() + static_cast<std::ptrdiff_t>(j) + count);
        endInsertRows();
        // Steps over the inserted rows, back to the kept row that i pointed at before.
        i += end - j;
        j = end;
    }
}

// Rows and snapshot now match one to one; only rows whose figures moved are announced, in runs.
void ConnectionsModel::updateKept(std::vector<ConnectionFigures>& fresh) {
    // -1 means that no run of changed rows is open.
    int runStart = -1;
    // Announces the open run up to and including the given row, for User to FromClient; Client is
    // left out. Naming SortRole as well lets the proxy move rows whose keys changed.
    const auto closeRun = [&](int end) {
        if (runStart >= 0)
            emit dataChanged(index(runStart, User), index(end, FromClient), {Qt::DisplayRole, SortRole});
        runStart = -1;
    };
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const int row = static_cast<int>(i);
        if (sameFigures(rows_[i], fresh[i])) {
            closeRun(row - 1);
            continue;
        }
        // The snapshot entry is spent after this; nothing reads it again.
        rows_[i] = std::move(fresh[i]);
        if (runStart < 0)
            runStart = row;
    }
    // A run that reaches the last row has no unchanged row after it to close it.
    closeRun(rowCount() - 1);
}

// Throws std::out_of_range for a row outside the list; -1 turns into a huge index and throws too.
std::uint64_t ConnectionsModel::idAt(int row) const {
    return rows_.at(static_cast<std::size_t>(row)).id;
}

// In a flat table the cells have no children, so a valid parent has to report 0 rows.
int ConnectionsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConnectionsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ConnectionsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const ConnectionFigures& connection = rows_[static_cast<std::size_t>(index.row())];
    // Measured against the time of the last refresh, not the clock, so all rows agree and a
    // repaint between refreshes does not change the text.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_ - connection.started);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case Client:
            return QString::fromStdString(connection.client.text());
        case User:
            return QString::fromStdString(connection.user);
        case Destination:
            return destinationText(connection);
        case Age:
            return ageText(age);
        case ToClient:
            return QLocale().formattedDataSize(static_cast<qint64>(connection.bytesToClient));
        case FromClient:
            return QLocale().formattedDataSize(static_cast<qint64>(connection.bytesFromClient));
        }
        break;
    // Keys apart from the shown text: as text, "9.00 KiB" would sort above "10.00 MiB", while the
    // raw byte counts compare as numbers.
    case SortRole:
        switch (index.column()) {
        case Client:
            return clientSortKey(connection.client);
        case User:
            return QString::fromStdString(connection.user);
        case Destination:
            return destinationText(connection);
        // Id 1 gives a larger key than id 9, so descending order puts the oldest connection on
        // top.
        case Age:
            // Accepted later is younger; unlike the age itself, this key stands still as time passes.
            return QVariant::fromValue(std::numeric_limits<quint64>::max() - connection.id);
        case ToClient:
            return QVariant::fromValue(quint64{connection.bytesToClient});
        case FromClient:
            return QVariant::fromValue(quint64{connection.bytesFromClient});
        }
        break;
    case Qt::TextAlignmentRole:
        // Covers Age, ToClient and FromClient, which relies on their standing last in the Column
        // enum.
        if (index.column() >= Age)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        break;
    default:
        break;
    }
    return {};
}

QVariant ConnectionsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Row headers and other roles keep the base class's answers.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case Client:
        return QStringLiteral("Client");
    case User:
        return QStringLiteral("User");
    case Destination:
        return QStringLiteral("Destination");
    case Age:
        return QStringLiteral("Age");
    case ToClient:
        return QStringLiteral("To client");
    case FromClient:
        return QStringLiteral("From client");
    }
    return {};
}

TFrmConnections::TFrmConnections(std::shared_ptr<AcceptGate> gate, const QString& portText, QWidget* parent)
    : QWidget(parent, Qt::Window), gate_(std::move(gate)) {
    setObjectName(QStringLiteral("FrmConnections"));
    setWindowTitle(QStringLiteral("Connections on port %1").arg(portText));
    setWindowIcon(Assets::appIcon());
    // Wide enough for every column of a long host name's row without a horizontal scroll bar.
    resize(720, 320);
    // Over the main window rather than wherever the window manager first puts it.
    if (parent)
        move(parent->geometry().center() - rect().center());
    closeOnEscape(*this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    lcount = new QLabel(this);
    layout->addWidget(lcount);

    // The model declares no constructor that takes a parent, so the window is made its owner in a
    // separate step.
    model_ = new ConnectionsModel;
    model_->setParent(this);
    sorted_ = new QSortFilterProxyModel(this);
    sorted_->setSourceModel(model_);
    // The proxy would otherwise sort by the display text.
    sorted_->setSortRole(ConnectionsModel::SortRole);
    sorted_->setDynamicSortFilter(true);

    lstconnections = new QTableView(this);
    lstconnections->setObjectName(QStringLiteral("lstconnections"));
    lstconnections->setModel(sorted_);
    lstconnections->setSelectionBehavior(QAbstractItemView::SelectRows);
    lstconnections->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstconnections->setWordWrap(false);
    lstconnections->setShowGrid(false);
    lstconnections->setAlternatingRowColors(true);
    lstconnections->verticalHeader()->hide();
    // Fixed row heights and column widths: with thousands of rows, nothing is measured row by row.
    lstconnections->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    lstconnections->verticalHeader()->setDefaultSectionSize(19);
    QHeaderView* header = lstconnections->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->resizeSection(ConnectionsModel::Client, 130);
    header->resizeSection(ConnectionsModel::User, 100);
    header->resizeSection(ConnectionsModel::Destination, 180);
    header->resizeSection(ConnectionsModel::Age, 70);
    header->resizeSection(ConnectionsModel::ToClient, 75);
    // FromClient comes last and takes the remaining width, so it gets no size of its own above.
    header->setStretchLastSection(true);
    lstconnections->setSortingEnabled(true);
    // Oldest first: the order of accept.
    lstconnections->sortByColumn(ConnectionsModel::Age, Qt::DescendingOrder);
    layout->addWidget(lstconnections, 1);

    Disconnect1 = new QAction(QStringLiteral("Disconnect"), this);
    Disconnect1->setShortcut(QKeySequence::Delete);
    // Delete works while the list or a child of it has the focus; for that the action has to be
    // added to the list, not just to the menu.
    Disconnect1->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    Disconnect1->setEnabled(false);
    lstconnections->addAction(Disconnect1);
    connect(Disconnect1, &QAction::triggered, this, &TFrmConnections::Disconnect1Click);
    // The selection model comes with setModel(), so this has to follow it; setting another model
    // on the view would bring a new selection model without this connection.
    connect(lstconnections->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { Disconnect1->setEnabled(lstconnections->selectionModel()->hasSelection()); });
    lstconnections->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lstconnections, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // Each request gets a new menu that deletes itself on closing. The action belongs to the
        // window and outlives it.
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(Disconnect1);
        // The position arrives in viewport coordinates, not those of the whole view with its
        // header.
        menu->popup(lstconnections->viewport()->mapToGlobal(at));
    });

    timer_ = new QTimer(this);
    timer_->setInterval(kRefreshMs);
    connect(timer_, &QTimer::timeout, this, &TFrmConnections::refresh);
    timer_->start();
    // Fills the list at once instead of after the first interval. The label and the model it
    // writes to have to exist by now.
    refresh();
}

void TFrmConnections::refresh() {
    std::vector<ConnectionFigures> connections = gate_->activity().connections();
    // Counted before the vector is moved into the model.
    const auto count = connections.size();
    model_->refresh(std::move(connections), ConnectionsModel::Clock::now());
    const std::uint64_t ended = gate_->activity().figures().endedByUser;
    lcount->setText(ended == 0
                        ? QStringLiteral("Live connections: %1").arg(count)
                        : QStringLiteral("Live connections: %1, ended by you: %2").arg(count).arg(ended));
}

void TFrmConnections::Disconnect1Click() {
    std::vector<std::uint64_t> ids;
    // Selected rows are numbered as the proxy sorts them, and idAt() expects the model's own
    // numbering. Collecting ids rather than rows keeps the choice valid when rows shift later.
    for (const QModelIndex& index : lstconnections->selectionModel()->selectedRows())
        ids.push_back(model_->idAt(sorted_->mapToSource(index).row()));
    if (ids.empty())
        return;
    gate_->activity().disconnect(ids);
    // Connections end on their own threads; the next refreshes show them gone.
    refresh();
}
