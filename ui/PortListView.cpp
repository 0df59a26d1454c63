/*
 * Mirrors the port list model in a two-column table: the caption with its state icon, then SECURE
 * or OPEN. The model reports changes by row number, and each is drawn by reading that row back, so
 * table and model rows must stay in the same order. Figures change without such a report, so
 * refreshFigures has to be called to bring the tooltips up to date.
 */
#include "ui/PortListView.h"

#include "ui/Assets.h"

#include <QLocale>
#include <QTableWidget>

int rowStateIcon(RowState state) {
    switch (state) {
    case RowState::Failed:
        return Assets::IconFailed;
    case RowState::Listening:
        return Assets::IconListening;
    case RowState::NotListening:
        break;
    }
    return Assets::IconNotListening;
}

// Written in the default locale's manner; showToolTip hands this to the model as its byte
// formatter.
std::string userByteCount(std::uint64_t bytes) {
    return QLocale().formattedDataSize(static_cast<qint64>(bytes)).toStdString();
}

PortListView::PortListView(QTableWidget* table, const PortListModel& model) : table_(table), model_(model) {
}

// Asks each port once, using the same figures for its tooltip and the sum. The result is empty
// when no port listens, which differs from a sum of zeros.
std::optional<PortFigures> PortListView::refreshFigures() {
    std::optional<PortFigures> totals;
    for (int row = 0; row < model_.rowCount(); ++row) {
        const std::optional<PortFigures> figures = model_.liveFigures(row);
        showToolTip(row, figures);
        if (figures)
            addPortFigures(totals ? *totals : totals.emplace(), *figures);
    }
    return totals;
}

// Both cells must exist before rowChanged, which uses them without a null check. The table takes
// ownership of them; their flags leave out editing.
void PortListView::rowInserted(int row) {
    table_->insertRow(row);
    auto* caption = new QTableWidgetItem(QString::fromStdU16String(model_.text(row)));
    caption->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    table_->setItem(row, 0, caption);
    auto* security = new QTableWidgetItem;
    security->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    table_->setItem(row, 1, security);
    rowChanged(row);
}

void PortListView::rowRemoved(int row) {
    table_->removeRow(row);
}

void PortListView::rowChanged(int row) {
    table_->item(row, 0)->setIcon(Assets::img16(rowStateIcon(model_.state(row))));
    // Users added or disabled may make a port SECURE or OPEN.
    const bool secure = model_.entry(row).getAuth();
    QTableWidgetItem* security = table_->item(row, 1);
    const QString securityText = secure ? QStringLiteral("SECURE") : QStringLiteral("OPEN");
    // A new cell has no text, so its first pass always sets icon and text; later ones touch the
    // cell only when the word changes.
    if (security->text() != securityText) {
        security->setIcon(Assets::img16(secure ? Assets::IconSecure : Assets::IconOpen));
        security->setText(securityText);
    }
    showToolTip(row, model_.liveFigures(row));
}

void PortListView::showToolTip(int row, const std::optional<PortFigures>& figures) {
    QStringList lines;
    for (const std::string& line : model_.toolTipLines(row, figures, userByteCount))
        lines << QString::fromStdString(line);
    const QString tip = lines.join(u'\n');
    for (int column = 0; column < table_->columnCount(); ++column) {
        // A column that rowInserted does not fill has no item.
        QTableWidgetItem* cell = table_->item(row, column);
        // Unchanged text is not set again, so an open tooltip does not flicker.
        if (cell && cell->toolTip() != tip)
            cell->setToolTip(tip);
    }
}
