#pragma once

#include "engine/activity/PortActivity.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <chrono>
#include <memory>
#include <vector>

class AcceptGate;
class QAction;
class QLabel;
class QSortFilterProxyModel;
class QTableView;
class QTimer;

// One port's live connections as plain snapshots, one row each, in the order of accept. A refresh announces
// only what changed: rows that ended are removed, new ones inserted, changed cells reported, so views keep
// their selection and scroll position and stay quick with many thousands of rows.
class ConnectionsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Client, User, Destination, Age, ToClient, FromClient, ColumnCount };
    // Numbers and texts that sort the way the column reads.
    static constexpr int SortRole = Qt::UserRole;

    using Clock = std::chrono::steady_clock;

    // The connection shown in a row (of this model, not of a proxy over it).
    std::uint64_t idAt(int row) const;

    // `connections` in the order PortActivity::connections() gives them (rising id).
    void refresh(std::vector<ConnectionFigures> connections, Clock::time_point now);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void removeEnded(const std::vector<ConnectionFigures>& fresh);
    void insertNew(const std::vector<ConnectionFigures>& fresh);
    void updateKept(std::vector<ConnectionFigures>& fresh);

    std::vector<ConnectionFigures> rows_;
    Clock::time_point now_;
};

// The live connections of one port, refreshed once a second while it is open. It keeps the port's figures
// alive on its own, so it goes on showing connections that still relay after the server was stopped.
class TFrmConnections : public QWidget {
    Q_OBJECT
public:
    TFrmConnections(std::shared_ptr<AcceptGate> gate, const QString& portText, QWidget* parent = nullptr);

    const std::shared_ptr<AcceptGate>& gate() const { return gate_; }
    // Takes a new snapshot now; the timer does the same every second.
    void refresh();

    // Ends the selected connections at once (both sockets closed); the port's figures and the session log
    // count them as ended by the user.
    void Disconnect1Click();

    QLabel* lcount = nullptr;
    QTableView* lstconnections = nullptr;
    QAction* Disconnect1 = nullptr; // "Disconnect": the list's popup menu and the Delete key
    ConnectionsModel* model() const { return model_; }

private:
    std::shared_ptr<AcceptGate> gate_;
    ConnectionsModel* model_ = nullptr;
    QSortFilterProxyModel* sorted_ = nullptr;
    QTimer* timer_ = nullptr;
};
