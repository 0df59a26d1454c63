/*
 * Turns the settings of a port between three forms: text as stored or typed, the fields of
 * PortSettings, and the PortPolicy and listen address handed to a listener. The table kFields ties
 * the first two together: a row's read fills a field from text, its value gives the text back, and
 * an empty value stands for the default. Loading, changing, storing and listing settings are loops
 * or lookups over that table, so a row added there reaches them without further code. On the
 * engine side buildPortPolicy() gathers what sessions need, while the port number and listen
 * address go to the listener directly.
 */
#include "core/list/PortSettings.h"

#include "core/list/PortDestinations.h"
#include "core/list/TimeoutText.h"
#include "engine/runtime/UntSocks5Thread.h"
#include "platform/JoinedText.h"
#include "platform/LocalAddresses.h"
#include "store/TextUtf.h"

#include <algorithm>
#include <array>

namespace {

bool readListen(PortSettings& settings, std::string_view value, std::string& error) {
    const std::optional<ListenOn> listenOn = ListenOn::parse(value, &error);
    if (!listenOn)
        return false;
    // Written only once the text has been read, so a refused value leaves the earlier listen
    // setting standing. The other readers keep to the same order.
    settings.listenOn = *listenOn;
    return true;
}

// A default-constructed ListenOn is the default setting, and its empty text is what tells the
// storing code that no row is needed.
std::string listenValue(const PortSettings& settings) {
    return settings.listenOn == ListenOn{} ? std::string() : settings.listenOn.text();
}

std::string listenWords(const PortSettings& settings) {
    switch (settings.listenOn.kind) {
    // The default kind leaves the switch and shares the return after it, which also gives the
    // function a result on every path.
    case ListenOn::Kind::AllIPv4:
        break;
    case ListenOn::Kind::ThisMachine:
        return "Listens on: this machine only";
    case ListenOn::Kind::Address:
        return "Listens on: " + settings.listenOn.address.text();
    case ListenOn::Kind::AllAddresses:
        return "Listens on: all IPv4 and IPv6 addresses";
    }
    return "Listens on: all IPv4 addresses";
}

// Only a single named address can be absent from the machine; the other kinds pass unchecked. This
// runs when a user changes the setting, not when stored values are loaded.
bool checkListen(const PortSettings& settings, std::string& error) {
    if (settings.listenOn.kind != ListenOn::Kind::Address ||
        platform::isLocalAddress(settings.listenOn.address))
        return true;
    error = settings.listenOn.address.text() + " is not an address of this machine";
    return false;
}

// Takes exactly the lowercase words, so "On" or an empty text is refused and the setting stays as
// it was.
bool readOnOff(bool& setting, std::string_view value, std::string& error) {
    if (value == "on" || value == "off") {
        setting = value == "on";
        return true;
    }
    error = platform::joinedText({"\"", value, "\" is neither on nor off"});
    return false;
}

bool readProxyProtocol(PortSettings& settings, std::string_view value, std::string& error) {
    const auto mode = parseProxyProtocolMode(value);
    if (!mode) {
        error = platform::joinedText({"\"", value, "\" is none of off, v1, v2 or any"});
        return false;
    }
    settings.proxyProtocol = *mode;
    return true;
}

// Off comes back as empty text, not as "off": a port set to off by hand is then indistinguishable
// from one never changed.
std::string proxyProtocolValue(const PortSettings& settings) {
    return settings.proxyProtocol == ProxyProtocolMode::Off
               ? std::string()
               : std::string(proxyProtocolModeText(settings.proxyProtocol));
}

std::string proxyProtocolWords(const PortSettings& settings) {
    switch (settings.proxyProtocol) {
    case ProxyProtocolMode::Off:
        break;
    case ProxyProtocolMode::V1:
        return "PROXY protocol: version 1";
    case ProxyProtocolMode::V2:
        return "PROXY protocol: version 2";
    case ProxyProtocolMode::Any:
        return "PROXY protocol: version 1 or 2";
    }
    return "PROXY protocol: off";
}

// "10.0.0.5,10.0.0.0/24" in the networks' own form; "local" (or nothing) for this machine's loopback.
bool readProxyFrom(PortSettings& settings, std::string_view value, std::string& error) {
    // Both spellings of the default are kept as empty text, so choosing "local" by hand does not
    // count as a changed setting.
    if (value.empty() || value == "local") {
        settings.proxyFrom.clear();
        return true;
    }
    const auto networks = proxyFromNetworks(value, &error);
    if (!networks)
        return false;
    // The list is written anew from the parsed networks instead of keeping what was typed.
    // PortSettings compares proxyFrom as plain text, so spellings that parse to the same networks
    // must end as the same string to count as equal.
    std::string canonical;
    for (const platform::IpPrefix& network : *networks) {
        if (!canonical.empty())
            canonical += ',';
        canonical += network.text();
    }
    settings.proxyFrom = canonical;
    return true;
}

std::string proxyFromWords(const PortSettings& settings) {
    std::string words = "PROXY headers from: ";
    if (settings.proxyFrom.empty())
        return words + "this machine";
    for (const char c : settings.proxyFrom)
        words += c == ',' ? std::string(", ") : std::string(1, c);
    return words;
}

bool readUdpAddress(PortSettings& settings, std::string_view value, std::string& error) {
    // "auto" and empty text both unset the address, so replies go back to naming the address the
    // client reached.
    if (value.empty() || value == "auto") {
        settings.udpAddress.reset();
        return true;
    }
    const auto address = platform::IpAddress::parse(value);
    if (!address) {
        error = platform::joinedText({"\"", value, "\" is not a numeric IPv4 or IPv6 address"});
        return false;
    }
    settings.udpAddress = *address;
    return true;
}

// A handshake needs a moment even on a slow link, and an hour is past any client still setting up.
constexpr std::chrono::milliseconds kShortestHandshake = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kLongestHandshake = std::chrono::hours(1);
// A week: a session silent longer is forgotten by every NAT between its two ends anyway.
constexpr std::chrono::milliseconds kShortestIdle = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kLongestIdle = std::chrono::hours(24 * 7);

// Empty text restores the default limit. There is no word for "no limit" here, because
// handshakeTimeout is a plain duration and not an optional one like idleTimeout.
bool readHandshakeTimeout(PortSettings& settings, std::string_view value, std::string& error) {
    if (value.empty()) {
        settings.handshakeTimeout = kHandshakeDeadline;
        return true;
    }
    const auto timeout = parseTimeout(value, kShortestHandshake, kLongestHandshake, error);
    if (!timeout)
        return false;
    settings.handshakeTimeout = *timeout;
    return true;
}

// Typing the default duration explicitly also yields empty text, so it is treated as unchanged and
// follows kHandshakeDeadline if that constant is ever altered.
std::string handshakeTimeoutValue(const PortSettings& settings) {
    return settings.handshakeTimeout == kHandshakeDeadline ? std::string()
                                                           : timeoutText(settings.handshakeTimeout);
}

bool readIdleTimeout(PortSettings& settings, std::string_view value, std::string& error) {
    if (value.empty() || value == "none" || value == "off") {
        settings.idleTimeout.reset();
        return true;
    }
    const auto timeout = parseTimeout(value, kShortestIdle, kLongestIdle, error);
    if (!timeout) {
        // parseTimeout() knows only durations and their bounds, so the word this setting takes
        // besides them is added to its message here.
        error += ", or none";
        return false;
    }
    settings.idleTimeout = *timeout;
    return true;
}

// The order of rows is the order in which settings are read, listed and named in messages. The
// size is spelled out and must grow with a new row: one initializer too many does not compile,
// while a size larger than the number of rows leaves a blank row whose null function pointers the
// loops below would call. The lambdas capture nothing, which is what lets them convert to the
// plain function pointers of PortSettingField.
const std::array<PortSettingField, 8> kFields = {{
    {"listen", readListen, listenValue, listenWords, checkListen},
    {"ipv6",
     [](PortSettings& settings, std::string_view value, std::string& error) {
         return readOnOff(settings.ipv6Destinations, value, error);
     },
     [](const PortSettings& settings) { return std::string(settings.ipv6Destinations ? "on" : ""); },
     [](const PortSettings& settings) {
         return std::string("IPv6 destinations: ") + (settings.ipv6Destinations ? "on" : "off");
     },
     nullptr},
    {"udp",
     [](PortSettings& settings, std::string_view value, std::string& error) {
         return readOnOff(settings.udpAssociate, value, error);
     },
     [](const PortSettings& settings) { return std::string(settings.udpAssociate ? "on" : ""); },
     [](const PortSettings& settings) {
         return std::string("UDP: ") + (settings.udpAssociate ? "on" : "off");
     },
     nullptr},
    {"udp-address", readUdpAddress,
     [](const PortSettings& settings) {
         return settings.udpAddress ? settings.udpAddress->text() : std::string();
     },
     [](const PortSettings& settings) {
         return "UDP replies name: " +
                (settings.udpAddress ? settings.udpAddress->text() : std::string("the address reached"));
     },
     nullptr},
    {"proxy-protocol", readProxyProtocol, proxyProtocolValue, proxyProtocolWords, nullptr},
    {"proxy-from", readProxyFrom, [](const PortSettings& settings) { return settings.proxyFrom; },
     proxyFromWords, nullptr},
    {"handshake-timeout", readHandshakeTimeout, handshakeTimeoutValue,
     [](const PortSettings& settings) {
         return platform::joinedText({"Handshake time limit: ", timeoutWords(settings.handshakeTimeout)});
     },
     nullptr},
    {"idle-timeout", readIdleTimeout,
     [](const PortSettings& settings) {
         return settings.idleTimeout ? timeoutText(*settings.idleTimeout) : std::string();
     },
     [](const PortSettings& settings) {
         return platform::joinedText({"Idle sessions end after: ", settings.idleTimeout
                                                                       ? timeoutWords(*settings.idleTimeout)
                                                                       : std::string("never")});
     },
     nullptr},
}};

// The name must match exactly, case included. The pointer leads into the constant table, so it
// stays valid after the call; null means no such setting.
const PortSettingField* findField(std::string_view name) {
    for (const PortSettingField& field : kFields) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

std::string knownNames() {
    std::string names;
    // The first name gets no separator, the last one " or " and those between ", ". With eight
    // rows, index 7 gives the " or ", so the text ends "handshake-timeout or idle-timeout".
    for (std::size_t i = 0; i < kFields.size(); ++i)
        names += (i == 0 ? "" : i + 1 == kFields.size() ? " or " : ", ") + std::string(kFields[i].name);
    return names;
}

} // namespace

bool PortSettings::isProtected() const {
    // One filled value is enough: a stored password without a user name still counts as
    // protection, so a half-filled credential does not make the port open.
    return !userName.empty() || !password.empty() || !users.empty();
}

std::vector<PortUser> engineUsers(const std::vector<StoredUser>& users) {
    std::vector<PortUser> converted;
    converted.reserve(users.size());
    // Disabled users are passed on with their flag instead of being dropped, and the order is
    // kept.
    for (const StoredUser& user : users)
        converted.push_back({textutf::toUtf8(user.name), textutf::toUtf8(user.password), user.enabled});
    return converted;
}

void applyPortSettings(TSocks5& listener, const PortSettings& settings) {
    // The port number and listen address are set on the listener itself and are no part of the
    // policy. That is why a later change to them cannot go through applySessionSettings() and why
    // needsNewListener() looks at them.
    listener.setPort(settings.port);
    listener.setListenOn(settings.listenOn);
    applySessionSettings(listener, settings);
}

// Fills a fresh policy and returns it as pointer to const. A change of settings therefore means
// building another one, never editing a policy that running sessions may still hold.
std::shared_ptr<const PortPolicy> buildPortPolicy(const PortSettings& settings) {
    auto policy = std::make_shared<PortPolicy>();
    // An open port has no credentials to set: it stays open even if a damaged value were left over.
    if (settings.isProtected())
        policy->credentials =
            storedCredentials(settings.userName, settings.password, engineUsers(settings.users));
    std::vector<std::string> networks;
    for (const std::u16string& network : settings.allowedClients)
        networks.push_back(textutf::toUtf8(network));
    policy->allowedClients = AllowedClients::fromTexts(networks);
    policy->ipv6 = settings.ipv6Destinations;
    policy->udpAssociate = settings.udpAssociate;
    policy->udpAddress = settings.udpAddress;
    policy->balancer.mode = settings.proxyProtocol;
    // Stored values were read by readProxyFrom, so they parse.
    policy->balancer.from = proxyFromNetworks(settings.proxyFrom).value_or(std::vector<platform::IpPrefix>{});
    policy->destinations = servedDestinations(settings);
    policy->handshakeTimeout = settings.handshakeTimeout;
    policy->idleTimeout = settings.idleTimeout;
    return policy;
}

void applySessionSettings(TSocks5& listener, const PortSettings& settings) {
    listener.setPolicy(buildPortPolicy(settings));
}

DestinationRules servedDestinations(const PortSettings& settings) {
    // loadStoredPorts() refuses a port whose rules cannot be read; should one get here, it goes nowhere.
    return engineDestinationRules(settings.destinations)
        .value_or(DestinationRules({*DestinationRule::parse("deny *")}));
}

// Compares the sockets, not the settings as a whole. Turning IPv6 on for a port listening on all
// IPv4 addresses returns false and needs only a new policy; the same change on a port for this
// machine only returns true. By the last line both listen settings are known to be equal, so
// looking at one of them is enough.
bool needsNewListener(const PortSettings& before, const PortSettings& after) {
    if (before.port != after.port || !(before.listenOn == after.listenOn))
        return true;
    return after.listenOn.kind == ListenOn::Kind::ThisMachine &&
           before.ipv6Destinations != after.ipv6Destinations;
}

std::optional<std::vector<platform::IpPrefix>> proxyFromNetworks(std::string_view text, std::string* error) {
    std::vector<platform::IpPrefix> networks;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        auto network = platform::IpPrefix::parse(item, error);
        if (!network)
            return std::nullopt;
        networks.push_back(*network);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (comma != std::string_view::npos && text.empty()) {
            if (error)
                *error = "a network is missing after the last comma";
            return std::nullopt;
        }
    }
    return networks;
}

std::span<const PortSettingField> portSettingFields() {
    return kFields;
}

// Walks the table and looks each name up in the stored values, so the result does not depend on
// the order of the rows in the database. A value that fails does not stop the loop: the later
// settings are still read, and the first problem in table order is the one returned.
std::string readStoredSettings(PortSettings& settings, const PortSettingValues& stored) {
    std::string problem;
    for (const PortSettingField& field : kFields) {
        // Widening character by character is enough because the names in the table are plain
        // ASCII.
        const auto found = stored.find(std::u16string(field.name.begin(), field.name.end()));
        if (found == stored.end())
            continue;
        const std::string value = textutf::toUtf8(found->second);
        std::string error;
        // The read must stay on the left of the condition. With the test of problem first, every
        // setting after a failed one would be skipped.
        if (!field.read(settings, value, error) && problem.empty())
            problem = std::string(field.name) + "=\"" + value + "\": " + error;
    }
    return problem;
}

bool changePortSetting(PortSettings& settings, std::string_view name, std::string_view value,
                       std::string& error) {
    const PortSettingField* field = findField(name);
    if (!field) {
        error = platform::joinedText({"\"", name, "\" is not a port setting (", knownNames(), ")"});
        return false;
    }
    // Works on a copy because reading can succeed and the check still refuse: a well-formed
    // address that is not on this machine has already been written to the copy by the time
    // checkListen() turns it down. The caller's settings are replaced only when both steps have
    // passed.
    PortSettings changed = settings;
    if (!field->read(changed, value, error) || (field->check && !field->check(changed, error)))
        return false;
    settings = std::move(changed);
    return true;
}

namespace {

// A setting at its default is included with an empty value instead of being left out, since that
// is how the storing code learns that its row has to go.
PortSettingValues namedValues(const PortSettings& settings, const std::vector<std::string>& names) {
    PortSettingValues values;
    for (const PortSettingField& field : kFields) {
        if (names.empty() || std::find(names.begin(), names.end(), field.name) != names.end())
            values[std::u16string(field.name.begin(), field.name.end())] =
                textutf::fromUtf8(field.value(settings)).value_or(u"");
    }
    return values;
}

} // namespace

void storePortSettings(const std::u16string& portText, const PortSettings& settings,
                       const std::vector<std::string>& names) {
    // With an empty list of names each setting is included, so the values are empty only when none
    // of the given names is a setting. The database is then not touched.
    if (const PortSettingValues values = namedValues(settings, names); !values.empty())
        StorePortSettings(portText, values);
}

void storePortSettings(TSQLiteDatabase& db, const std::u16string& portText, const PortSettings& settings,
                       const std::vector<std::string>& names) {
    // Here the write joins the transaction of the caller, so it is kept or undone together with
    // the caller's other changes.
    if (const PortSettingValues values = namedValues(settings, names); !values.empty())
        StorePortSettings(db, portText, values);
}

std::vector<std::string> changedSettingValues(const PortSettings& settings) {
    std::vector<std::string> values;
    for (const PortSettingField& field : kFields) {
        // An empty value marks the default, so for a port with only UDP turned on the result is
        // the single entry "udp=on".
        if (const std::string value = field.value(settings); !value.empty())
            values.push_back(std::string(field.name) + '=' + value);
    }
    return values;
}

std::vector<std::string> changedSettingWords(const PortSettings& settings) {
    std::vector<std::string> words;
    for (const PortSettingField& field : kFields) {
        // The decision rests on the value and not on the words, because the words are never empty:
        // a default setting would still say "UDP: off".
        if (!field.value(settings).empty())
            words.push_back(field.words(settings));
    }
    return words;
}
