/*
 * Saves what a user changed in a dialog without overwriting changes made elsewhere while it was
 * open. Each edit compares three versions: the values shown when the dialog opened, the values
 * chosen, and those stored now, read inside the write transaction by editStoredPort(). A stored
 * value that matches neither of the other two is a conflict, and then nothing is written. Single
 * settings are compared field by field, the client and destination lists as wholes through
 * storeListEdit(). portEditMessage() turns the outcome into words for the user.
 */
#include "core/list/PortEdits.h"

#include "core/list/StoredPort.h"
#include "store/PortDestinations.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace {

// Searches the full list by the port's text. The move takes the entry out of the temporary list,
// as `port` is a reference and would otherwise be copied.
std::optional<StoredPort> storedNow(TSQLiteDatabase& db, const std::u16string& portText) {
    for (StoredPort& port : loadStoredPorts(db)) {
        if (port.text == portText)
            return std::move(port);
    }
    return std::nullopt;
}

// Runs `edit` on the port as stored now, in one write transaction; a port no longer stored is PortGone.
PortEditResult
editStoredPort(const std::u16string& portText,
               const std::function<void(TSQLiteDatabase&, const StoredPort&, PortEditResult&)>& edit) {
    // An edit that finds no obstacle leaves this untouched, so the default value is what reports
    // success.
    PortEditResult result;
    InWriteTransaction([&](TSQLiteDatabase& db) {
        if (const std::optional<StoredPort> now = storedNow(db, portText))
            edit(db, *now, result);
        else
            result.kind = PortEditResult::Kind::PortGone;
    });
    return result;
}

} // namespace

std::vector<std::string> changedSettingNames(const PortSettings& before, const PortSettings& after) {
    std::vector<std::string> names;
    for (const PortSettingField& field : portSettingFields()) {
        if (field.value(before) != field.value(after))
            names.emplace_back(field.name);
    }
    return names;
}

PortEditResult storeSettingsEdit(const std::u16string& portText, const PortSettings& shown,
                                 const PortSettings& chosen) {
    // Compares with what was shown, not with what is stored: a field the user left alone isn't in
    // `names`, so a change made to it elsewhere is kept.
    const std::vector<std::string> names = changedSettingNames(shown, chosen);
    // Returns before any transaction, so a port removed meanwhile goes unreported when there was
    // nothing to save.
    if (names.empty())
        return {};
    return editStoredPort(portText, [&](TSQLiteDatabase& db, const StoredPort& now, PortEditResult& result) {
        for (const PortSettingField& field : portSettingFields()) {
            // A value changed meanwhile to what the user chose too is no conflict.
            const std::string stored = field.value(now.settings);
            // With "10" shown and "20" chosen, a stored "10" or "20" passes and "30" is a
            // conflict.
            if (std::find(names.begin(), names.end(), field.name) != names.end() &&
                stored != field.value(shown) && stored != field.value(chosen))
                result.changedMeanwhile.emplace_back(field.name);
        }
        // One conflicting field holds back the whole edit, including the fields without conflict,
        // so settings are not half saved.
        if (!result.changedMeanwhile.empty())
            result.kind = PortEditResult::Kind::Conflict;
        else
            storePortSettings(db, portText, chosen, names);
    });
}

namespace {

using TextList = std::vector<std::u16string>;

// A list setting edited as a whole: stored as chosen unless it changed meanwhile to something else than
// what the user saw (then a conflict naming `label`) or already to what they chose.
PortEditResult storeListEdit(const std::u16string& portText, const TextList& shown, const TextList& chosen,
                             TextList PortSettings::*field, const char* label,
                             const std::function<void(TSQLiteDatabase&)>& write) {
    // Lists compare entry by entry in order, so the same entries rearranged count as a change.
    if (shown == chosen)
        return {};
    return editStoredPort(portText, [&](TSQLiteDatabase& db, const StoredPort& now, PortEditResult& result) {
        const TextList& stored = now.settings.*field;
        // Must come before the conflict check: a list already equal to `chosen` differs from
        // `shown` too, yet needs no write and is no conflict.
        if (stored == chosen)
            return;
        if (stored != shown) {
            result.kind = PortEditResult::Kind::Conflict;
            result.changedMeanwhile.emplace_back(label);
            return;
        }
        write(db);
    });
}

} // namespace

PortEditResult storeClientsEdit(const std::u16string& portText, const TextList& shown,
                                const TextList& chosen) {
    return storeListEdit(portText, shown, chosen, &PortSettings::allowedClients, "allowed clients",
                         [&](TSQLiteDatabase& db) {
                             // storeListEdit() calls this only when the stored list equals
                             // `shown`, so removing `shown` names every entry stored now.
                             RemoveClientNetworks(db, portText, shown);
                             // Added in the order chosen, as a list typed anew is stored.
                             AddClientNetworks(db, portText, chosen);
                         });
}

PortEditResult storeDestinationsEdit(const std::u16string& portText, const TextList& shown,
                                     const TextList& chosen) {
    // Needs no removal first, since the whole new list is handed over in one call.
    return storeListEdit(portText, shown, chosen, &PortSettings::destinations, "destination rules",
                         [&](TSQLiteDatabase& db) { SetDestinationRules(db, portText, chosen); });
}

std::string portEditMessage(const std::u16string& portText, const PortEditResult& result) {
    const std::string port = textutf::toUtf8(portText);
    switch (result.kind) {
    // Leaves the switch for the empty text at the end, which tells the caller there is nothing to
    // show.
    case PortEditResult::Kind::Stored:
        break;
    case PortEditResult::Kind::PortGone:
        return "Port " + port + " was removed while the dialog was open; nothing was saved.";
    case PortEditResult::Kind::Conflict: {
        std::string names;
        // Joins the names with commas, as storeSettingsEdit() can report several fields; a list
        // edit reports just its label.
        for (std::size_t i = 0; i < result.changedMeanwhile.size(); ++i)
            names += (i == 0 ? "" : ", ") + result.changedMeanwhile[i];
        return "The stored " + names + " of port " + port +
               " changed while the dialog was open, so nothing was saved. Open it again to see the stored "
               "values.";
    }
    }
    return {};
}
