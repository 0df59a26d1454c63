#pragma once

#include "ui/PortListModel.h"

#include <optional>

class QTableWidget;

// The picture a row's state shows (an Img16 index).
int rowStateIcon(RowState state);

// Byte counts in the user's units ("35.2 MiB").
std::string userByteCount(std::uint64_t bytes);

// Draws the port list's rows in the window's table: the port with its state's icon, the security column,
// and the row's tooltip on both cells.
class PortListView : public PortListModel::View {
public:
    PortListView(QTableWidget* table, const PortListModel& model);

    // Draws every row's tooltip with its figures read now; returns the totals of the listening ports, none
    // while no port listens.
    std::optional<PortFigures> refreshFigures();

    void rowInserted(int row) override;
    void rowRemoved(int row) override;
    void rowChanged(int row) override;

private:
    void showToolTip(int row, const std::optional<PortFigures>& figures);

    QTableWidget* table_;
    const PortListModel& model_;
};
