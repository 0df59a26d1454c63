#pragma once

#include "core/serving/PortFiguresText.h"
#include "ui/UntListenObj.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a row of the port list shows of its port's listener.
enum class RowState {
    NotListening, // stopped, or never started
    Failed,       // could not listen, or stopped listening on its own; the row keeps the reason
    Listening,
};

// The port list's rows, a view of the stored list and of the ports served from it: each port's text, its
// profile (with the served port, while it starts or listens) and its state. The list on the screen is drawn
// from it; a view is told of every change.
class PortListModel {
public:
    class View {
    public:
        virtual void rowInserted(int row) = 0;
        virtual void rowRemoved(int row) = 0;
        virtual void rowChanged(int row) = 0;

    protected:
        ~View() = default;
    };

    void setView(View* view) { view_ = view; }

    int rowCount() const { return static_cast<int>(rows_.size()); }
    void append(std::u16string text, TListenObj entry);
    // Stops the row's listener first; its sessions go on.
    void remove(int row);
    void clear();
    // -1 when no row has it.
    int find(std::u16string_view text) const;

    const std::u16string& text(int row) const { return rows_[row]->text; }
    TListenObj& entry(int row) { return rows_[row]->entry; }
    const TListenObj& entry(int row) const { return rows_[row]->entry; }
    RowState state(int row) const { return rows_[row]->state; }
    // Why the row failed; empty unless it did.
    const std::string& failure(int row) const { return rows_[row]->failure; }

    void setListening(int row);
    void setNotListening(int row);
    void setFailed(int row, std::string reason);
    // Tells the view the row's profile changed.
    void entryChanged(int row);
    bool anyListening() const;
    // Stops and forgets the row's listener, leaving its state as it is.
    void stopListener(int row);

    // The row's figures, only while its port listens.
    std::optional<PortFigures> liveFigures(int row) const;
    // Every line that concerns the row's port: why it failed, its settings that differ from their
    // defaults, the clients it allows, the figures given (none while it does not listen).
    std::vector<std::string> toolTipLines(int row, const std::optional<PortFigures>& figures,
                                          const ByteCountText& bytes) const;

private:
    struct Row {
        std::u16string text;
        TListenObj entry;
        RowState state = RowState::NotListening;
        std::string failure;
    };

    void setState(int row, RowState state, std::string failure);
    void changed(int row);

    // By pointer, so a row's profile keeps its place while rows come and go.
    std::vector<std::unique_ptr<Row>> rows_;
    View* view_ = nullptr;
};
