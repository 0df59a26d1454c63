#pragma once

#include "core/list/StoredPort.h"

#include <string>
#include <string_view>
#include <vector>

// Writes the port list as text people read, diff, keep under version control and edit by hand: TOML, one
// [[port]] table per port in the file's order, opened by comments that document every key. Only what differs
// from a port's defaults is written, so a text written twice from one list is the same text, and
// PortListReader reads it back to the same list. Passwords appear only as their stored hashes.
class PortListWriter {
public:
    // Why a stored port cannot be written so that reading it back gives the same port (a row whose text is no
    // port number, a setting that cannot be read), naming it; empty when it can.
    static std::string unwritableReason(const StoredPort& port);
    // The text of ports that unwritableReason() accepts.
    std::string write(const std::vector<StoredPort>& ports) const;
};

// A TOML basic string: in double quotes, with quotes, backslashes and control characters escaped.
std::string tomlString(std::string_view utf8);
