/*
 * Checks, stores and words the destination rules of a port. Typed text goes through
 * canonicalDestinationRule() before a transaction opens, so a malformed rule is refused without
 * touching the database. The append, remove and replace calls then share changeRules(), which
 * reads the current list, lets a callback alter it and writes it back whole in one transaction.
 * Refusals come back as text, with empty meaning stored.
 */
#include "core/list/PortDestinations.h"

#include "core/list/StoredPort.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

// Names and addresses are ASCII; anything else is refused by the rule's own reader.
std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// A refusal found inside the transaction, which it rolls back.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `change` edits the list in place and may throw Refused, whose text becomes the return value.
// Other exceptions, such as database errors, are not caught here and reach the caller.
std::string changeRules(const std::u16string& portText,
                        const std::function<void(std::vector<std::u16string>&)>& change) {
    try {
        InWriteTransaction([&](TSQLiteDatabase& db) {
            // Checked in the same transaction as the write, so the port can't vanish between the
            // two and leave rules behind for a port that isn't listed.
            const std::vector<PortProfile> profiles = LoadPortProfiles(db);
            if (std::none_of(profiles.begin(), profiles.end(),
                             [&](const PortProfile& p) { return storedPort(p).text == portText; }))
                throw Refused("Port " + textutf::toUtf8(portText) + " is not in the list");
            std::vector<std::u16string> rules = portDestinationRules(db, portText);
            change(rules);
            SetDestinationRules(db, portText, rules);
        });
    } catch (const Refused& refused) {
        return refused.what();
    }
    return {};
}

} // namespace

std::optional<std::u16string> canonicalDestinationRule(std::string_view typed, std::string& error) {
    const std::optional<DestinationRule> rule = DestinationRule::parse(typed, &error);
    if (!rule)
        return std::nullopt;
    return wide(rule->text());
}

std::optional<DestinationRules> engineDestinationRules(const std::vector<std::u16string>& stored,
                                                       std::string* error) {
    std::vector<std::string> texts;
    texts.reserve(stored.size());
    for (const std::u16string& rule : stored)
        texts.push_back(textutf::toUtf8(rule));
    return parseDestinationRules(texts, error);
}

std::vector<std::u16string> portDestinationRules(TSQLiteDatabase& db, const std::u16string& portText) {
    // Loads the rules of all ports and keeps one list; `all` is not const so that this list can be
    // moved out.
    StoredDestinations all = LoadDestinationRules(db);
    const auto found = all.find(portText);
    return found == all.end() ? std::vector<std::u16string>{} : std::move(found->second);
}

std::string appendDestinationRule(const std::u16string& portText, std::string_view typed) {
    std::string error;
    const std::optional<std::u16string> rule = canonicalDestinationRule(typed, error);
    if (!rule)
        return error;
    // Goes to the end of the list as read inside the transaction, which may differ from what the
    // caller last saw.
    return changeRules(portText, [&](std::vector<std::u16string>& rules) { rules.push_back(*rule); });
}

std::string removeDestinationRule(const std::u16string& portText, std::size_t position) {
    return changeRules(portText, [&](std::vector<std::u16string>& rules) {
        // Zero must be caught before the subtraction below, where it would wrap around. With three
        // rules, position 3 erases index 2 and position 4 is refused.
        if (position == 0 || position > rules.size())
            throw Refused(
                "Port " + textutf::toUtf8(portText) + " has no destination rule " + std::to_string(position) +
                (rules.empty() ? std::string(" (it has none)")
                               : " (rules are numbered 1 to " + std::to_string(rules.size()) + ")"));
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(position - 1));
    });
}

std::string replaceDestinationRules(const std::u16string& portText,
                                    const std::vector<std::u16string>& rules) {
    // The first unreadable rule ends the call with its error; an empty list passes and clears the
    // port's rules.
    std::vector<std::u16string> canonical;
    for (const std::u16string& typed : rules) {
        std::string error;
        const std::optional<std::u16string> rule = canonicalDestinationRule(textutf::toUtf8(typed), error);
        if (!rule)
            return error;
        canonical.push_back(*rule);
    }
    return changeRules(portText, [&](std::vector<std::u16string>& stored) { stored = canonical; });
}

std::vector<std::u16string> privateNetworkRules() {
    return {u"deny 10.0.0.0/8", u"deny 172.16.0.0/12", u"deny 192.168.0.0/16", u"deny 100.64.0.0/10",
            u"deny fc00::/7"};
}

std::string destinationsInWords(const std::vector<std::u16string>& rules) {
    constexpr std::size_t kShown = 4;
    if (rules.empty())
        return {};
    std::string words = "Destinations: ";
    for (std::size_t i = 0; i < rules.size() && i < kShown; ++i)
        words += (i > 0 ? ", " : "") + textutf::toUtf8(rules[i]);
    // Six rules show four and " and 2 more"; exactly four get no tail.
    if (rules.size() > kShown)
        words += " and " + std::to_string(rules.size() - kShown) + " more";
    return words;
}
