#pragma once

#include "core/list/PortList.h"

#include <string>
#include <string_view>

// The port list as text, for both programs: exported whole, or applied whole so that the stored list becomes
// what the text says. Works on the file at DatabasePath.
class PortListText {
public:
    enum class Mode {
        Write,  // the changes are stored, in one write transaction
        DryRun, // the same changes are found and told; nothing is stored
    };

    // The stored list as text (PortListWriter.h), read through one connection, in `text`; refused, naming
    // the port, when a stored port cannot be written so that it reads back the same.
    PortListResult exportText(std::string& text) const;
    // Makes the stored list equal to `text` (`source` names it in errors), in one write transaction: done
    // with one line per change and a last line that sums them up ("No changes" when there are none), or
    // refused with every error, one per line, each naming its line and column; nothing is stored then.
    PortListResult apply(std::string_view text, std::string_view source, Mode mode);

    // The hash of a password (or of a port's username) as the list stores it, for pasting into the text: done
    // with the hash as its message, or refused as a password that a user's could not be.
    static PortListResult hash(std::string_view password);
};
