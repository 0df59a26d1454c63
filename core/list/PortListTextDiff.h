#pragma once

#include "core/list/PortListReader.h"
#include "store/UntSqliteUtils.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What making the stored list equal to a listed one comes to: one line per change, per port, in words
// ("Port 1080: user \"alice\" added"), the writes that make them, and any error the listed ports show only
// beside the stored ones, placed as the reader places its own.
struct PortListTextChanges {
    std::vector<std::string> lines;
    std::size_t added = 0;
    std::size_t removed = 0;
    std::size_t changed = 0;
    std::vector<std::string> errors;
    std::vector<std::function<void(TSQLiteDatabase&)>> writes;

    bool none() const { return lines.empty(); }
};

// Compares the listed ports with the list stored in `db` (read through the caller's transaction). Ports are
// matched by number; new ones are added after the stored ones, in the text's order; stored ones the text does
// not list are removed, with everything stored for them. Users are matched by name and clients by their
// network: their order is not a change, the order of destination rules is.
class PortListTextDiff {
public:
    explicit PortListTextDiff(std::string source) : source_(std::move(source)) {}
    PortListTextChanges compare(TSQLiteDatabase& db, const std::vector<ListedPort>& listed) const;

private:
    std::string source_;
};
