/*
 * Moves the port list between the database and its text form, leaving parsing, comparing and
 * formatting to PortListReader, PortListTextDiff and PortListWriter. Applying runs in two stages:
 * the reader must accept the text before a transaction is opened, then the comparison and the
 * writes it queued run inside that one transaction. Errors found in the text or by the comparison
 * come back as a refused result, joined one per line.
 */
#include "core/list/PortListText.h"

#include "core/list/PortListReader.h"
#include "core/list/PortListTextDiff.h"
#include "core/list/PortListWriter.h"
#include "core/list/PortUserAccounts.h"
#include "digest/CredentialHash.h"
#include "store/UntSqliteUtils.h"

namespace {

// Errors found inside the transaction: they roll it back.
struct Refusal {
    std::vector<std::string> errors;
};

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

std::string counted(std::size_t count, const char* what) {
    return std::to_string(count) + " " + what;
}

std::string summary(const PortListTextChanges& changes, PortListText::Mode mode) {
    if (changes.none())
        return "No changes";
    // One port added, none removed and two changed reads "Applied: 1 port added, 0 removed, 2
    // changed".
    const std::string counts = counted(changes.added, changes.added == 1 ? "port added, " : "ports added, ") +
                               counted(changes.removed, "removed, ") + counted(changes.changed, "changed");
    return mode == PortListText::Mode::DryRun ? "Dry run, nothing stored: " + counts : "Applied: " + counts;
}

} // namespace

PortListResult PortListText::exportText(std::string& text) const {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    const std::vector<StoredPort> ports = loadStoredPorts(db);
    // The first port that cannot be written ends the export, and the caller's text is left as it
    // was.
    for (const StoredPort& port : ports) {
        if (std::string reason = PortListWriter::unwritableReason(port); !reason.empty())
            return PortListResult::refused(reason);
    }
    text = PortListWriter().write(ports);
    return PortListResult::done();
}

PortListResult PortListText::apply(std::string_view text, std::string_view source, Mode mode) {
    const ListText listed = PortListReader().read(text, source);
    if (!listed.ok())
        return PortListResult::refused(joinedLines(listed.errors));
    PortListTextChanges changes;
    try {
        InWriteTransaction([&](TSQLiteDatabase& db) {
            changes = PortListTextDiff(std::string(source)).compare(db, listed.ports);
            if (!changes.errors.empty())
                throw Refusal{changes.errors};
            // Writes run in the order they were queued, once the whole comparison has ended
            // without errors.
            if (mode == Mode::Write) {
                for (const auto& write : changes.writes)
                    write(db);
            }
        });
    } catch (const Refusal& refusal) {
        return PortListResult::refused(joinedLines(refusal.errors));
    }
    // The summary is worked out before it is appended, since it knows "No changes" by the lines
    // still being empty.
    changes.lines.push_back(summary(changes, mode));
    return PortListResult::done(joinedLines(changes.lines));
}

PortListResult PortListText::hash(std::string_view password) {
    if (std::string problem = passwordProblem(password); !problem.empty())
        return PortListResult::refused(problem);
    return PortListResult::done(MakeCredentialHash(password));
}
