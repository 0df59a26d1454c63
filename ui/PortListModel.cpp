/*
 * Holds the port rows and reports each change to the view, if one is set. The view is told after
 * the data has changed, since it is given only a row number and reads the rest back from here. The
 * three state setters go through setState, which keeps a row's state and failure reason in step.
 * Row numbers are not checked, so callers must pass existing ones.
 */
#include "ui/PortListModel.h"

#include "core/list/PortDestinations.h"
#include "core/list/PortSettings.h"
#include "core/list/PortUserAccounts.h"
#include "store/TextUtf.h"

void PortListModel::append(std::u16string text, TListenObj entry) {
    rows_.push_back(
        std::make_unique<Row>(Row{std::move(text), std::move(entry), RowState::NotListening, {}}));
    if (view_)
        view_->rowInserted(rowCount() - 1);
}

// The listener is reached through the row, so it is stopped before the row is erased. When the
// view hears of it, `row` already names the next row or none.
void PortListModel::remove(int row) {
    stopListener(row);
    rows_.erase(rows_.begin() + row);
    if (view_)
        view_->rowRemoved(row);
}

// Goes from the last row back, so no remaining row changes its number, and the view is told of
// each removal.
void PortListModel::clear() {
    while (!rows_.empty())
        remove(rowCount() - 1);
}

int PortListModel::find(std::u16string_view text) const {
    for (int row = 0; row < rowCount(); ++row) {
        if (rows_[row]->text == text)
            return row;
    }
    return -1;
}

// The empty reason clears the one left by an earlier failure.
void PortListModel::setListening(int row) {
    setState(row, RowState::Listening, {});
}

void PortListModel::setNotListening(int row) {
    setState(row, RowState::NotListening, {});
}

void PortListModel::setFailed(int row, std::string reason) {
    setState(row, RowState::Failed, std::move(reason));
}

void PortListModel::entryChanged(int row) {
    changed(row);
}

bool PortListModel::anyListening() const {
    for (const std::unique_ptr<Row>& row : rows_) {
        if (row->state == RowState::Listening)
            return true;
    }
    return false;
}

// Does nothing for a row without a listener, so it may be called again or for a port never
// started.
void PortListModel::stopListener(int row) {
    TListenObj& entry = rows_[row]->entry;
    if (entry.getSocks5()) {
        entry.getSocks5()->stop();
        entry.setSocks5(nullptr);
    }
}

// Both tests are needed: a port that is still starting has a listener but not the state, and after
// stopListener the state may still be Listening with no listener left.
std::optional<PortFigures> PortListModel::liveFigures(int row) const {
    const Row& shown = *rows_[row];
    if (!shown.entry.getSocks5() || shown.state != RowState::Listening)
        return std::nullopt;
    return shown.entry.getSocks5()->figures();
}

std::vector<std::string> PortListModel::toolTipLines(int row, const std::optional<PortFigures>& figures,
                                                     const ByteCountText& bytes) const {
    const Row& shown = *rows_[row];
    std::vector<std::string> lines;
    if (shown.state == RowState::Failed)
        lines.push_back(shown.failure);
    for (std::string& words : changedSettingWords(shown.entry.getPortSettings()))
        lines.push_back(std::move(words));
    if (const auto& clients = shown.entry.getAllowedClients(); !clients.empty()) {
        std::string line = "Allowed clients: ";
        // The separator goes before every client but the first.
        for (std::size_t i = 0; i < clients.size(); ++i)
            line += (i > 0 ? ", " : "") + textutf::toUtf8(clients[i]);
        lines.push_back(std::move(line));
    }
    lines.push_back(olderCredentialNote(shown.entry.storedPort().text, shown.entry.getPortSettings()));
    lines.push_back(usersInWords(shown.entry.getPortSettings().users));
    lines.push_back(destinationsInWords(shown.entry.getPortSettings().destinations));
    if (figures) {
        for (std::string& line : portFiguresLines(*figures, bytes))
            lines.push_back(std::move(line));
    }
    // The lines above are added without testing each for content; the empty ones go here, so the
    // tooltip has no blank lines.
    std::erase(lines, std::string());
    return lines;
}

void PortListModel::setState(int row, RowState state, std::string failure) {
    rows_[row]->state = state;
    rows_[row]->failure = std::move(failure);
    changed(row);
}

void PortListModel::changed(int row) {
    if (view_)
        view_->rowChanged(row);
}
