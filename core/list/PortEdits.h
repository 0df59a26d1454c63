#pragma once

#include "core/list/PortSettings.h"

#include <string>
#include <vector>

// A dialog's edit of one stored port, written so that it changes only what the user changed there and
// never undoes what another program (the runner, a second window) stored while the dialog was open.
struct PortEditResult {
    enum class Kind {
        Stored,   // written (or nothing to write: the user changed nothing)
        Conflict, // a value the user changed was changed in the file meanwhile; nothing written
        PortGone, // the port is no longer stored; nothing written
    };
    Kind kind = Kind::Stored;
    // For a conflict: the names of the settings ("udp") changed meanwhile, or "allowed clients".
    std::vector<std::string> changedMeanwhile;
};

// The names of the settings ("listen", "udp", ...) whose values differ between the two.
std::vector<std::string> changedSettingNames(const PortSettings& before, const PortSettings& after);

// Stores the settings that differ between `shown` (what the dialog opened with) and `chosen`, in one write
// transaction, unless one of them has neither its shown nor its chosen value in the file now.
PortEditResult storeSettingsEdit(const std::u16string& portText, const PortSettings& shown,
                                 const PortSettings& chosen);
// The same for the port's list of allowed clients: written when it differs from `shown` and the file still
// holds `shown` (or already `chosen`).
PortEditResult storeClientsEdit(const std::u16string& portText, const std::vector<std::u16string>& shown,
                                const std::vector<std::u16string>& chosen);
// The same for the port's destination rules, in their order.
PortEditResult storeDestinationsEdit(const std::u16string& portText, const std::vector<std::u16string>& shown,
                                     const std::vector<std::u16string>& chosen);

// The message a window shows for a conflict or a port gone, naming the port; empty for Stored.
std::string portEditMessage(const std::u16string& portText, const PortEditResult& result);
