#include "app/RunnerCommands.h"

#include "core/EscapedText.h"
#include "core/PortDestinations.h"
#include "platform/DecimalText.h"
#include "store/TextUtf.h"

#include <ostream>

namespace {

void refuseUnless(const std::string& problem) {
    if (!problem.empty())
        throw CommandError(problem);
}

// Numbered from 1, as `dest PORT remove N` takes them; a hand-edited rule is shown escaped.
void listRules(const std::string& port, const std::u16string& portText, std::ostream& out) {
    InitDatabase();
    TSQLiteDatabase db(DatabasePath);
    const std::vector<std::u16string> rules = portDestinationRules(db, portText);
    if (rules.empty()) {
        out << "Port " << escapedtext::shown(port)
            << ": no destination rules (the default: other machines cannot reach this machine's own "
               "services)\n";
        return;
    }
    for (std::size_t i = 0; i < rules.size(); ++i)
        out << i + 1 << "  " << escapedtext::shown(textutf::toUtf8(rules[i])) << '\n';
}

std::size_t rulePosition(const std::string& typed) {
    const std::optional<unsigned> position = platform::parseDecimal(typed, 9);
    if (!position || *position == 0)
        throw CommandError("\"" + typed +
                           "\" is not a rule number: expected the number `dest PORT` shows, "
                           "from 1");
    return *position;
}

} // namespace

int destinationCommand(const std::string& port, const std::string& action, const std::string& argument,
                       std::ostream& out) {
    const std::u16string portText = storedPortText(port);
    if (action.empty()) {
        listRules(port, portText, out);
        return 0;
    }
    if (action == "allow" || action == "deny")
        refuseUnless(appendDestinationRule(portText, action + ' ' + argument));
    else if (action == "remove")
        refuseUnless(removeDestinationRule(portText, rulePosition(argument)));
    else
        refuseUnless(replaceDestinationRules(portText, {}));
    listRules(port, portText, out);
    return 0;
}
