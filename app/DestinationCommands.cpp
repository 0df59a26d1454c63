/*
 * Carries out one destination-rule command on one port and prints the rules that result. The port
 * argument is resolved to its stored text first, so an unknown port is refused before anything
 * changes. PortList makes the change, and printed turns its refusal into a CommandError.
 */
#include "app/RunnerCommands.h"

#include "core/list/PortList.h"
#include "core/log/EscapedText.h"
#include "platform/DecimalText.h"
#include "store/TextUtf.h"

#include <ostream>

namespace {

// Numbered from 1, as `dest PORT remove N` takes them; a hand-edited rule is shown escaped.
void listRules(const PortName& port, std::ostream& out) {
    const std::vector<std::u16string> rules = PortList().destinationRules(port);
    if (rules.empty()) {
        out << "Port " << escapedtext::shown(port.shown)
            << ": no destination rules (the default: other machines cannot reach this machine's own "
               "services)\n";
        return;
    }
    for (std::size_t i = 0; i < rules.size(); ++i)
        out << i + 1 << "  " << escapedtext::shown(textutf::toUtf8(rules[i])) << '\n';
}

std::size_t rulePosition(const std::string& typed) {
    const std::optional<unsigned> position = platform::parseDecimal(typed, 9);
    // Zero is refused here; a number past the last rule gets through.
    if (!position || *position == 0)
        throw CommandError("\"" + typed +
                           "\" is not a rule number: expected the number `dest PORT` shows, "
                           "from 1");
    return *position;
}

} // namespace

int destinationCommand(const std::string& port, const std::string& action, const std::string& argument,
                       std::ostream& out) {
    const PortName named{storedPortText(port), port};
    if (action.empty()) {
        listRules(named, out);
        return 0;
    }
    PortList list;
    // Any other action reaches the last branch and clears the rules, so callers must let through
    // only these three and clear, as parseRunnerOptions does.
    if (action == "allow" || action == "deny")
        printed(list.addDestinationRule(named, action + ' ' + argument), out);
    else if (action == "remove")
        printed(list.removeDestinationRule(named, rulePosition(argument)), out);
    else
        printed(list.clearDestinationRules(named), out);
    // Not reached after a refusal, since printed throws.
    listRules(named, out);
    return 0;
}
