#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <QWidget>

#include <deque>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QSortFilterProxyModel;

// Lines the window keeps; older ones leave from the top as new ones come, so memory stays bounded however
// long the program runs.
inline constexpr int kLogWindowLines = 5000;

// The latest log lines, oldest first. Fed in batches on the UI thread; kept while no log window is open, so
// opening one shows what happened before.
class LogLinesModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit LogLinesModel(int capacity = kLogWindowLines, QObject* parent = nullptr);

    void append(const QStringList& lines);
    int capacity() const { return capacity_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    int capacity_;
    std::deque<QString> lines_;
};

// The log window: the latest lines, newest at the bottom, a filter box, and "Save as..." to a text file.
// It follows new lines while the view is at the end and stays where the user scrolled to otherwise. Nothing
// is written to disk unless the user saves.
class TFrmLog : public QWidget {
    Q_OBJECT
public:
    explicit TFrmLog(LogLinesModel* lines, QWidget* parent = nullptr);

    // The lines the filter lets through, in order.
    QStringList shownLines() const;
    // Writes the lines shown to `path`, one a line; false with the reason in `error` when it cannot.
    bool saveTo(const QString& path, QString* error = nullptr);

    QLineEdit* edtfilter = nullptr;
    QListView* lstlog = nullptr;
    QLabel* lcount = nullptr;
    QPushButton* btnsave = nullptr;

private:
    void saveAs();
    void updateCount();

    LogLinesModel* lines_;
    QSortFilterProxyModel* filtered_ = nullptr;
    // Whether the view was at the end when the latest lines came.
    bool followsEnd_ = true;
};
