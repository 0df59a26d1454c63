/*
 * Turns stored port rows into ports ready to serve or to refuse with a reason. The caption is
 * trimmed first, then read as a number and used as the key to the port's rules, settings, users
 * and destinations. Bad data does not drop a row: the number's kind or the settings problem stays
 * with the port, and unusableReason() puts it into words.
 */
#include "core/list/StoredPort.h"

#include "core/list/PortDestinations.h"
#include "store/TextUtf.h"

#include <charconv>

std::optional<std::uint16_t> parsePortNumber(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too long for the type fails here through the error code, one merely too large
    // through the comparison: "00080" gives 80, "65536" nothing. Zero passes, unlike in
    // readPortText().
    if (error != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

PortText readPortText(std::u16string_view text) {
    std::u16string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == u'-';
    if (!digits.empty() && (digits.front() == u'-' || digits.front() == u'+'))
        digits.remove_prefix(1);
    // A lone sign has no digits and so is not a number, while "-5" is one that lies out of range.
    if (digits.empty())
        return {};
    std::uint32_t value = 0;
    bool large = false;
    for (const char16_t c : digits) {
        if (c < u'0' || c > u'9')
            return {};
        // Any longer number is out of range all the same; the digits are still checked to the end.
        if (!large)
            value = value * 10 + static_cast<std::uint32_t>(c - u'0');
        // Once set, this stops the accumulation, so value never exceeds 65535 * 10 + 9 = 655359
        // and cannot wrap round into the port range. "70000" ends as out of range, "70000x" still
        // as not a number.
        large = large || value > 65535;
    }
    if (negative || large || value == 0)
        return {PortText::Kind::OutOfRange, 0};
    return {PortText::Kind::Port, static_cast<std::uint16_t>(value)};
}

std::string unusablePortReason(std::u16string_view text, const PortText& read) {
    const std::string utf8 = textutf::toUtf8(std::u16string(text));
    switch (read.kind) {
    case PortText::Kind::Port:
        return {};
    case PortText::Kind::OutOfRange:
        return "Port " + utf8 + " cannot be used: choose a port from 1 to 65535";
    case PortText::Kind::NotANumber:
        break;
    }
    return notAPortNumber(utf8);
}

std::string notAPortNumber(const std::string& text) {
    return '"' + text + "\" is not a port number (1 to 65535)";
}

StoredPort storedPort(const PortProfile& stored, std::vector<std::u16string> allowedClients) {
    StoredPort port;
    port.text = trimBlanks<char16_t>(stored.port);
    port.number = readPortText(port.text);
    // Stays 0 when the caption is not a usable port.
    port.settings.port = port.number.port;
    port.settings.userName = trimBlanks<char16_t>(stored.username);
    port.settings.password = trimBlanks<char16_t>(stored.password);
    port.settings.allowedClients = std::move(allowedClients);
    return port;
}

std::string StoredPort::unusableReason() const {
    // The number comes first: with an unusable one, a settings problem is not mentioned.
    if (!number.usable())
        return unusablePortReason(text, number);
    if (!settingsProblem.empty())
        return "Port " + textutf::toUtf8(text) + " cannot be used: its stored setting " + settingsProblem;
    return {};
}

std::vector<StoredPort> loadStoredPorts(TSQLiteDatabase& db) {
    const std::vector<PortProfile> profiles = LoadPortProfiles(db);
    std::vector<StoredPort> ports;
    // Without ports the other tables are not read at all.
    if (profiles.empty())
        return ports;
    ClientRules rules = LoadClientRules(db);
    const StoredPortSettings settings = LoadPortSettings(db);
    StoredPortUsers users = LoadPortUsers(db);
    StoredDestinations destinations = LoadDestinationRules(db);
    ports.reserve(profiles.size());
    for (const PortProfile& profile : profiles) {
        // Rules are kept under the text as stored, which the trimmed caption equals for every row a program
        // wrote.
        std::vector<std::u16string> networks;
        if (const auto found = rules.find(trimBlanks<char16_t>(profile.port)); found != rules.end())
            networks = found->second;
        StoredPort port = storedPort(profile, std::move(networks));
        if (const auto found = settings.find(port.text); found != settings.end())
            port.settingsProblem = readStoredSettings(port.settings, found->second);
        if (const auto found = users.find(port.text); found != users.end())
            port.settings.users = std::move(found->second);
        if (const auto found = destinations.find(port.text); found != destinations.end()) {
            port.settings.destinations = std::move(found->second);
            for (const std::u16string& rule : port.settings.destinations) {
                std::string error;
                // Only the first problem is kept: a setting that could not be read hides bad
                // destinations, and after one bad rule the rest go unchecked. The rules stay in
                // the settings either way.
                if (port.settingsProblem.empty() && !canonicalDestinationRule(textutf::toUtf8(rule), error))
                    port.settingsProblem = "destination \"" + textutf::toUtf8(rule) + "\": " + error;
            }
        }
        ports.push_back(std::move(port));
    }
    return ports;
}
