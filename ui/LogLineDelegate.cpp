/*
 * Sizes and paints log rows as fixed-width text cut every charactersPerRow() characters. Both
 * sizeHint and paint take that count from the view's present font and viewport width, so the
 * height reserved for a line matches the rows drawn in it.
 */
#include "ui/LogLineDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

LogLineDelegate::LogLineDelegate(QAbstractItemView& view) : QStyledItemDelegate(&view), view_(view) {
}

int LogLineDelegate::charactersPerRow() const {
    // Measured over many characters: one character's advance rounded to whole pixels would let a row
    // overflow its last column.
    const qreal characterWidth =
        std::max(QFontMetricsF(view_.font()).horizontalAdvance(QString(100, QLatin1Char('m'))) / 100, 1.0);
    // Both side margins come off first, and the fraction is dropped: a 706 pixel viewport with 7
    // pixel characters gives (706 - 6) / 7 = 100. At least 1, since sizeHint divides by it and
    // paint's loop advances by it.
    return std::max(static_cast<int>((view_.viewport()->width() - 2 * kMargin) / characterWidth), 1);
}

QSize LogLineDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    // An empty line counts as one character, so it still gets a row of its own.
    const qsizetype length = std::max<qsizetype>(index.data(Qt::DisplayRole).toString().size(), 1);
    const int perRow = charactersPerRow();
    // Rounds up: 201 characters at 100 a row give (201 + 99) / 100 = 3 rows.
    const qsizetype rows = (length + perRow - 1) / perRow;
    return {view_.viewport()->width(), static_cast<int>(rows) * view_.fontMetrics().lineSpacing() + 2};
}

void LogLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QString text = item.text;
    // The frame, the selection and the hover come from the style; the text is ours, wrapped at any character.
    item.text.clear();
    QStyle* style = item.widget ? item.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);

    painter->save();
    painter->setFont(view_.font());
    painter->setPen(
        item.palette.color(item.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    const QRect area = option.rect.adjusted(kMargin, 1, -kMargin, -1);
    const int perRow = charactersPerRow();
    const int lineSpacing = view_.fontMetrics().lineSpacing();
    int top = area.top();
    // Stops at the first row that would start below the item's area.
    for (qsizetype start = 0; start < text.size() && top <= area.bottom(); start += perRow) {
        painter->drawText(QRect(area.left(), top, area.width(), lineSpacing),
                          Qt::AlignLeft | Qt::AlignVCenter, text.mid(start, perRow));
        top += lineSpacing;
    }
    painter->restore();
}
