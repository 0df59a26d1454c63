#pragma once

#include <QStyledItemDelegate>

class QAbstractItemView;

// Draws each log line whole, wrapped at the view's width, so a long line's end (the outcome's reason and the
// rule) never hides behind a sideways scroll. The lines are in a fixed-width font and wrap at any character,
// so a line's height follows from its length alone: thousands of rows are measured without laying out text.
class LogLineDelegate : public QStyledItemDelegate {
public:
    explicit LogLineDelegate(QAbstractItemView& view);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // How many characters fit on one row of the view now; at least one.
    int charactersPerRow() const;

private:
    static constexpr int kMargin = 3;
    QAbstractItemView& view_;
};
