/*
 * Reads the TOML text of a port list into ports with their settings, or into a list of error
 * lines, but never hands back both. PortListReader::read() parses the text and walks its top
 * level, and a Reading goes through each port table, filling a ListedPort key by key. Mistakes are
 * collected in the Reading and not thrown, so one run reports the faults of the whole text.
 * takeErrors() comes last, and a single error empties the list of ports. Nothing is stored here.
 */
#include "core/list/PortListReader.h"

#include "core/list/ClientRuleText.h"
#include "core/list/PortDestinations.h"
#include "core/list/PortList.h"
#include "core/list/PortUserAccounts.h"
#include "digest/CredentialHash.h"
#include "store/TextUtf.h"

#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <optional>

namespace {

constexpr std::int64_t kFormat = 1;
const char* const kNotAHash =
    "is not a stored hash (Argon2id, PBKDF2 or a 32-digit MD5 digest): the list holds "
    "hashes only, never a password in clear; make one with orvanel5d hash";

// toml++ counts lines and columns from 1, so they can go into a message as they are.
TextPlace placeOf(const toml::source_region& region) {
    return {region.begin.line, region.begin.column};
}

std::string quotedKey(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// One text read: what it found wrong so far, by place.
class Reading {
public:
    explicit Reading(std::string_view source) : source_(source) {}

    void error(const toml::source_region& where, std::string_view message) {
        errors_.push_back({placeOf(where), std::string(message)});
    }
    // In the order of the text (a table's keys are visited in the order of their names).
    std::vector<std::string> takeErrors() {
        // Sorts by line, then by column. The sort is stable, so two errors at the same place stay
        // in the order they were found.
        std::stable_sort(errors_.begin(), errors_.end(), [](const PlacedError& a, const PlacedError& b) {
            return std::pair(a.place.line, a.place.column) < std::pair(b.place.line, b.place.column);
        });
        std::vector<std::string> lines;
        for (const PlacedError& e : errors_)
            lines.push_back(placedError(source_, e.place, e.message));
        errors_.clear();
        return lines;
    }

    // An empty result means that the error is already recorded, so callers just leave the value
    // out and go on.
    std::optional<std::string> string(const toml::node& node, std::string_view key) {
        if (const auto* text = node.as_string())
            return text->get();
        error(node.source(), quotedKey(key) + " must be a string");
        return std::nullopt;
    }

    // A stored credential value; a value of another form is refused without being repeated.
    std::optional<std::u16string> hash(const toml::node& node, std::string_view key) {
        const std::optional<std::string> text = string(node, key);
        if (!text)
            return std::nullopt;
        if (!IsCredentialHashForm(*text)) {
            error(node.source(), quotedKey(key) + " " + kNotAHash);
            return std::nullopt;
        }
        return std::u16string(text->begin(), text->end()); // every hash form is ASCII
    }

    // A setting's value as `set` takes it; true and false stand for "on" and "off".
    void setting(PortSettings& settings, std::string_view name, const toml::node& node) {
        // The boolean is tried first because string() records an error for anything that is not a
        // string. That is also why the last branch returns without a word. A number has to be
        // written in quotes to be accepted as a value.
        std::string value;
        if (const auto* flag = node.as_boolean())
            value = flag->get() ? "on" : "off";
        else if (const std::optional<std::string> text = string(node, name))
            value = *text;
        else
            return;
        std::string why;
        if (!changePortSetting(settings, name, value, why))
            error(node.source(), std::string(name) + ": " + why);
    }

    // A node that is no array gives an error and an empty result, so the callers' loops simply do
    // not run. The pointers lead into the parsed document and are valid only as long as it lives.
    std::vector<const toml::node*> array(const toml::node& node, std::string_view key) {
        std::vector<const toml::node*> items;
        if (const auto* list = node.as_array()) {
            for (const toml::node& item : *list)
                items.push_back(&item);
        } else {
            error(node.source(), quotedKey(key) + " must be an array");
        }
        return items;
    }

    // Each string of an array as `canonical` reads it, or an error at its place that starts with `what`.
    std::vector<std::pair<std::u16string, const toml::node*>>
    canonicalStrings(const toml::node& node, std::string_view key, const std::string& what,
                     std::optional<std::u16string> (*canonical)(std::string_view, std::string&)) {
        // Each text keeps the node it came from, so that a later check, such as the one for
        // repeated clients, can still point at its place.
        std::vector<std::pair<std::u16string, const toml::node*>> texts;
        for (const toml::node* item : array(node, key)) {
            std::string why;
            if (const std::optional<std::string> typed = string(*item, key)) {
                if (const std::optional<std::u16string> text = canonical(*typed, why))
                    texts.emplace_back(*text, item);
                else
                    error(item->source(), what + why);
            }
        }
        return texts;
    }

    void clients(PortSettings& settings, const toml::node& node) {
        for (const auto& [network, item] :
             canonicalStrings(node, "clients", "client ", canonicalClientNetwork)) {
            std::vector<std::u16string>& clients = settings.allowedClients;
            if (std::find(clients.begin(), clients.end(), network) != clients.end())
                error(item->source(), "client " + textutf::toUtf8(network) + " is listed already");
            else
                clients.push_back(network);
        }
    }

    void destinations(PortSettings& settings, const toml::node& node) {
        // The rules keep the order of the text, and a repeated one is not refused, unlike a
        // repeated client.
        for (const auto& rule :
             canonicalStrings(node, "destinations", "destination rule: ", canonicalDestinationRule))
            settings.destinations.push_back(rule.first);
    }

    void credential(PortSettings& settings, const toml::node& node) {
        const auto* table = node.as_table();
        if (!table) {
            error(node.source(),
                  "\"credential\" must be a table: { username = \"HASH\", password = \"HASH\" }");
            return;
        }
        for (auto&& [key, value] : *table) {
            if (key.str() == "username") {
                // A refused hash leaves the text empty here. That cannot pass for a port without a
                // credential, because the recorded error makes port() drop the whole entry.
                settings.userName = hash(value, "username").value_or(u"");
            } else if (key.str() == "password") {
                settings.password = hash(value, "password").value_or(u"");
            } else {
                error(key.source(),
                      "unknown key " + quotedKey(key.str()) + " in credential (username, password)");
            }
        }
        // An empty table would leave both texts empty, the same as no credential at all, so it is
        // refused and not silently read as an open port.
        if (table->empty())
            error(node.source(), "an empty credential: leave it out for a port without one");
    }

    // [[port.user]] arrives as an array of tables. An entry that is no table is reported and
    // skipped, and the ones after it are still read.
    void users(ListedPort& port, const toml::node& node) {
        for (const toml::node* item : array(node, "user")) {
            const auto* table = item->as_table();
            if (!table) {
                error(item->source(), "each user must be a table ([[port.user]])");
                continue;
            }
            user(port, *table);
        }
    }

    void user(ListedPort& port, const toml::table& table) {
        StoredUser user;
        // These two are true only for values that passed their checks. Whether the key is there at
        // all is asked separately below, so a bad name gets one error and not a second one about a
        // missing name.
        bool named = false;
        bool hashed = false;
        for (auto&& [key, value] : table) {
            if (key.str() == "name") {
                const std::optional<std::string> name = string(value, "name");
                if (!name)
                    continue;
                if (const std::string why = userNameProblem(*name); !why.empty()) {
                    error(value.source(), why);
                    continue;
                }
                user.name = textutf::fromUtf8(*name).value_or(u"");
                named = true;
            } else if (key.str() == "password") {
                const std::optional<std::u16string> stored = hash(value, "password");
                user.password = stored.value_or(u"");
                hashed = stored.has_value();
            } else if (key.str() == "enabled") {
                if (const auto* flag = value.as_boolean())
                    user.enabled = flag->get();
                else
                    error(value.source(), "\"enabled\" must be true or false");
            } else if (key.str() == "limits") {
                // Has a branch of its own so that the message says the key is not supported, where
                // the general one would call it unknown.
                error(key.source(), "per-user limits are not supported by this version");
            } else {
                error(key.source(),
                      "unknown key " + quotedKey(key.str()) + " in a user (name, password, enabled)");
            }
        }
        if (!table.contains("name"))
            error(table.source(), "a user without \"name\"");
        if (!table.contains("password"))
            error(table.source(),
                  "a user without \"password\" (a stored hash; make one with orvanel5d hash)");
        // What is wrong with this user has been reported by now, so it is left out of the check
        // for repeated names.
        if (!named || !hashed)
            return;
        std::vector<StoredUser>& users = port.settings.users;
        if (std::any_of(users.begin(), users.end(),
                        [&](const StoredUser& u) { return u.name == user.name; })) {
            error(table.source(), "user \"" + textutf::toUtf8(user.name) + "\" is listed twice on this port");
            return;
        }
        users.push_back(std::move(user));
        // Pushed together with the user above, so both lists have the same length and entry i here
        // is the place of user i. A change that adds to one must add to the other.
        port.users.push_back(placeOf(table.source()));
    }

    std::optional<ListedPort> port(const toml::table& table) {
        ListedPort port;
        port.place = placeOf(table.source());
        // Comparing the count afterwards tells whether this port added errors of its own. With 2
        // errors left from an earlier port, a port that adds none still ends at 2 and is returned,
        // so its number takes part in the check for repeats.
        const std::size_t errorsBefore = errors_.size();
        bool numbered = false;
        for (auto&& [key, value] : table) {
            const std::string_view name = key.str();
            if (name == "port")
                numbered = number(port.settings, value);
            else if (name == "credential")
                credential(port.settings, value);
            else if (name == "clients")
                clients(port.settings, value);
            else if (name == "destinations")
                destinations(port.settings, value);
            else if (name == "user")
                users(port, value);
            else if (isSettingName(name))
                setting(port.settings, name, value);
            else
                error(key.source(), "unknown key " + quotedKey(name) + " in a port (" + portKeys() + ")");
        }
        if (!table.contains("port"))
            error(table.source(), "a port without \"port\" (its number, 1 to 65535)");
        // `numbered` also covers a table without a "port" key, where number() was never called.
        if (!numbered || errors_.size() != errorsBefore)
            return std::nullopt;
        return port;
    }

private:
    // Gives checkNewPort() an empty list, so only the range is checked here. Repeated numbers are
    // found in read(), which knows where the first one stands.
    bool number(PortSettings& settings, const toml::node& node) {
        const auto* integer = node.as_integer();
        if (!integer) {
            error(node.source(), "\"port\" must be a whole number from 1 to 65535");
            return false;
        }
        const PortListResult accepted = PortList().checkNewPort(integer->get(), {});
        if (!accepted.ok()) {
            error(node.source(), accepted.message());
            return false;
        }
        // The cast loses nothing, since checkNewPort() has refused 0, negative numbers and
        // anything past 65535.
        settings.port = static_cast<std::uint16_t>(integer->get());
        return true;
    }

    // The names come from portSettingFields(), as they do in portKeys(), so a setting added there
    // is accepted and named in the message without a change here.
    static bool isSettingName(std::string_view name) {
        const auto fields = portSettingFields();
        return std::any_of(fields.begin(), fields.end(),
                           [&](const PortSettingField& f) { return f.name == name; });
    }

    static std::string portKeys() {
        std::string keys = "port, credential";
        for (const PortSettingField& field : portSettingFields())
            keys += ", " + std::string(field.name);
        return keys + ", clients, destinations, user";
    }

    struct PlacedError {
        TextPlace place;
        std::string message;
    };

    std::string source_;
    std::vector<PlacedError> errors_;
};

} // namespace

std::string placedError(std::string_view source, const TextPlace& place, std::string_view message) {
    return std::string(source) + ":" + std::to_string(place.line) + ":" + std::to_string(place.column) +
           ": " + std::string(message);
}

ListText PortListReader::read(std::string_view text, std::string_view source) const {
    ListText list;
    toml::table document;
    try {
        // The parser throws at the first syntax error, so that one is reported alone; without a
        // document there is nothing further to check.
        document = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        list.errors.push_back(placedError(source, placeOf(e.source()), e.description()));
        return list;
    }
    Reading reading(source);
    // Where each port number was first listed, for the message about a second one.
    std::map<std::uint16_t, TextPlace> seen;
    for (auto&& [key, value] : document) {
        if (key.str() == "format") {
            const auto* format = value.as_integer();
            // as_integer() gives null for a value of another type, so format = "1" in quotes is
            // refused as well.
            if (!format || format->get() != kFormat)
                reading.error(value.source(), "\"format\" must be 1: this version reads format 1 only");
            continue;
        }
        if (key.str() != "port") {
            reading.error(key.source(), "unknown key " + quotedKey(key.str()) + " (format, port)");
            continue;
        }
        for (const toml::node* item : reading.array(value, "port")) {
            const auto* table = item->as_table();
            if (!table) {
                reading.error(item->source(), "each port must be a table ([[port]])");
                continue;
            }
            std::optional<ListedPort> port = reading.port(*table);
            // The errors of this port are recorded already. Its number does not go into `seen`, so
            // a later port with the same number is not reported as a repeat of it.
            if (!port)
                continue;
            const auto [first, fresh] = seen.emplace(port->settings.port, port->place);
            if (!fresh) {
                reading.error(table->source(), "port " + std::to_string(port->settings.port) +
                                                   " is listed twice (first on line " +
                                                   std::to_string(first->second.line) + ")");
                continue;
            }
            list.ports.push_back(std::move(*port));
        }
    }
    list.errors = reading.takeErrors();
    // All or nothing: ports that were read without errors are dropped too, so a caller cannot take
    // over half a list.
    if (!list.errors.empty())
        list.ports.clear();
    return list;
}
