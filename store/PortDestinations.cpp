/*
 * Reads and replaces the ordered destination rules of ports through a connection the caller
 * supplies. No function here opens a transaction, so a replacement, which deletes the old rows and
 * then inserts the new ones, is atomic only inside the caller's.
 */
#include "store/PortDestinations.h"

#include <string>

namespace {

bool hasDestinationTable(TSQLiteDatabase& db) {
    return db.HasTable(u"cv_destinations");
}

} // namespace

StoredDestinations LoadDestinationRules(TSQLiteDatabase& db) {
    StoredDestinations rules;
    if (!hasDestinationTable(db))
        return rules;
    std::unique_ptr<TSQLiteTable> table = db.GetTable(DestinationStatements::Load);
    if (table->Count() == 0)
        return rules;
    const int port = table->FieldIndexOf(u"port");
    const int rule = table->FieldIndexOf(u"rule");
    for (int row = 0; row < table->Count(); ++row) {
        rules[table->FieldAsString(port)].push_back(table->FieldAsString(rule));
        table->Next();
    }
    return rules;
}

void SetDestinationRules(TSQLiteDatabase& db, const std::u16string& portText,
                         const std::vector<std::u16string>& rules) {
    // With the table present, an empty list goes on to the delete and so clears the port's rules.
    if (rules.empty() && !hasDestinationTable(db))
        return;
    db.ExecSQL(DestinationStatements::Create);
    db.ExecSQL(DestinationStatements::DeletePort, {portText});
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // Bound as text, but the column's integer affinity stores a number, so position 10 sorts
        // after 9, not after 1.
        const std::string position = std::to_string(i + 1);
        db.ExecSQL(DestinationStatements::Insert,
                   {portText, std::u16string(position.begin(), position.end()), rules[i]});
    }
}

void DeleteDestinationRules(TSQLiteDatabase& db, const std::u16string& portText) {
    if (hasDestinationTable(db))
        db.ExecSQL(DestinationStatements::DeletePort, {portText});
}
