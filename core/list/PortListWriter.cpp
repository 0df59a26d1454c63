/*
 * Turns stored ports into the TOML text that PortListReader reads back. The text opens with
 * comments documenting the format, with one entry for each named setting, then gives the format
 * number and one table per port, leaving out whatever is at its default. Writing does no checks of
 * its own: a caller first asks unwritableReason about each port, as the export does, so that what
 * is written can be read back the same.
 */
#include "core/list/PortListWriter.h"

#include "core/list/ClientRuleText.h"
#include "core/list/PortUserAccounts.h"
#include "core/log/EscapedText.h"
#include "digest/CredentialHash.h"
#include "store/TextUtf.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// The documentation of each key, for the text's opening comments.
const char* const kHeader = R"(# The Orvanel5 port list as text, written by orvanel5d export.
#
# orvanel5d apply FILE makes a runner's list file equal to this text, in one step: ports left out are removed.
# With --dry-run it only prints what would change. A running orvanel5d serve takes the new list on SIGHUP
# (systemctl reload orvanel5d). A text with any error is refused whole, naming the line of each.
#
# Every port is one [[port]] table. Only "port" is required; a key left out is at its default.
#   port            the TCP port, 1 to 65535
#   credential      the port's own username and password, both as stored hashes:
#                   { username = "HASH", password = "HASH" }; left out: the port has none
)";

// The format key closes the opening part because in TOML a key after a [[port]] header would
// belong to that port.
const char* const kHeaderEnd =
    R"(#   clients         the client addresses or networks the port admits: ["192.168.1.0/24", "10.0.0.7"];
#                   left out or []: every client
#   destinations    where clients may go, rules tried in order, the first that matches decides:
#                   ["deny 10.0.0.0/8", "allow .example.org:443", "allow *"]; left out: the default
#                   rules alone (no loopback or other address of this machine for other machines)
#   [[port.user]]   one table per named user of the port:
#     name          the username as clients send it (at most 255 bytes, no control characters)
#     password      the stored hash of the password
#     enabled       true (the default) or false: refused until enabled again
#     (a [port.user.limits] table will hold a user's own limits; this version takes none)
# A port is SECURE while it has a credential or any user, enabled or not, and OPEN otherwise: anyone may use it.
#
# Hashes only, never a password in clear: "orvanel5d hash" reads a password (or a port's username) and prints
# its hash ("$argon2id$v=19$..."). Hashes kept from older versions ("$pbkdf2-sha256$..." and 32-digit MD5
# digests) are read and written unchanged; "orvanel5d user PORT credential NAME" stores a port's own
# credential anew as Argon2id.

format = 1
)";

// The named settings, as `set` takes them (portSettingFields()).
const std::map<std::string_view, const char*> kSettingDocs = {
    {"listen",
     "where it listens: \"all\" (every IPv4 address, the default), \"local\" (this machine\n"
     "#                   only), \"dual\" (every IPv4 and IPv6 address) or one address of this machine"},
    {"ipv6", "\"on\" or \"off\" (the default): IPv6 destinations, and IPv6 clients' networks"},
    {"udp", "\"on\" or \"off\" (the default): UDP ASSOCIATE is served"},
    {"udp-address", "\"auto\" (the default: the address the client reached) or the numeric address\n"
                    "#                   UDP replies name"},
    {"proxy-protocol", "\"off\" (the default), \"v1\", \"v2\" or \"any\": behind a load balancer, each\n"
                       "#                   connection starts with a PROXY header naming the client"},
    {"proxy-from", "\"local\" (the default: this machine's loopback) or the networks balancers\n"
                   "#                   connect from: \"10.0.0.5,10.0.0.0/24\""},
    {"handshake-timeout", "how long a client has to greet, log in and ask: \"20s\" (the default),\n"
                          "#                   1s to 1h, a whole number with ms, s, m or h"},
    {"idle-timeout", "\"none\" (the default) or how long a session may carry nothing either way\n"
                     "#                   before it is ended: \"15m\", 1s to 168h"},
};

// One entry of the opening comments. A setting with no text in kSettingDocs still gets a line,
// pointing to the set command, so a new setting shows up before it is documented here.
std::string settingDoc(std::string_view name) {
    std::string line = "#   " + std::string(name);
    // Pads to column 20, where the descriptions line up, with at least one space: "#   ipv6" grows
    // from 8 characters to 20, while "#   handshake-timeout" has 21 already and becomes 22.
    line.resize(std::max<std::size_t>(line.size() + 1, 20), ' ');
    const auto found = kSettingDocs.find(name);
    return line + (found == kSettingDocs.end() ? "as orvanel5d set takes it" : found->second) + "\n";
}

// Gives a one-line TOML array, "[]" when there are no texts.
std::string stringList(const std::vector<std::u16string>& texts) {
    std::string list = "[";
    for (std::size_t i = 0; i < texts.size(); ++i)
        list += (i == 0 ? "" : ", ") + tomlString(textutf::toUtf8(texts[i]));
    return list + "]";
}

// Begins with an empty line, which sets each table apart from what stands before it. The number
// comes from the parsed port, not from its stored text, so the port must have a usable one.
std::string portTable(const StoredPort& port) {
    const PortSettings& settings = port.settings;
    std::string text = "\n[[port]]\nport = " + std::to_string(port.number.port) + "\n";
    // Either half may be missing: the comma is written only between two halves, and with neither
    // the key is left out. Both give { username = "A", password = "B" }, a password alone {
    // password = "B" }.
    if (!settings.userName.empty() || !settings.password.empty()) {
        text += "credential = {";
        if (!settings.userName.empty())
            text += " username = " + tomlString(textutf::toUtf8(settings.userName));
        if (!settings.userName.empty() && !settings.password.empty())
            text += ",";
        if (!settings.password.empty())
            text += " password = " + tomlString(textutf::toUtf8(settings.password));
        text += " }\n";
    }
    for (const PortSettingField& field : portSettingFields()) {
        // An empty value means the default, which the text expresses by leaving the key out.
        if (const std::string value = field.value(settings); !value.empty())
            text += std::string(field.name) + " = " + tomlString(value) + "\n";
    }
    if (!settings.allowedClients.empty())
        text += "clients = " + stringList(settings.allowedClients) + "\n";
    if (!settings.destinations.empty())
        text += "destinations = " + stringList(settings.destinations) + "\n";
    // Users come after all the port's own keys: once a [[port.user]] header is written, a
    // following key such as clients would belong to that user.
    for (const StoredUser& user : settings.users) {
        text += "\n[[port.user]]\nname = " + tomlString(textutf::toUtf8(user.name)) +
                "\npassword = " + tomlString(textutf::toUtf8(user.password)) +
                "\nenabled = " + (user.enabled ? "true" : "false") + "\n";
    }
    return text;
}

} // namespace

// Writes a TOML basic string, in which quotes, backslashes and control characters may not stand
// bare. Other bytes pass unchanged, so UTF-8 sequences stay whole.
std::string tomlString(std::string_view utf8) {
    std::string quoted = "\"";
    for (const char c : utf8) {
        // Where char is signed, bytes of a UTF-8 sequence are negative and would pass for control
        // characters below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Returns the first reason found, or an empty string when the port can be written. Later checks
// are skipped once there is a reason, so the order of the checks decides which one is told. The
// reasons about credentials and passwords name the port or user but leave out the stored value.
std::string PortListWriter::unwritableReason(const StoredPort& port) {
    std::string reason = port.unusableReason();
    const std::string name = "Port " + textutf::toUtf8(port.text);
    const PortSettings& settings = port.settings;
    for (const std::u16string* value : {&settings.userName, &settings.password}) {
        if (reason.empty() && !value->empty() && !IsCredentialHashForm(textutf::toUtf8(*value)))
            reason = name + " keeps its own credential in no known hash form";
    }
    for (const std::u16string& client : settings.allowedClients) {
        std::string why;
        // The stored rule must equal its canonical form, not merely be valid, because a rule that
        // reading would rewrite would not come back the same.
        if (reason.empty() && canonicalClientNetwork(textutf::toUtf8(client), why) != client)
            reason = name + " has a client rule that is not a network: " + shownClientRule(client);
    }
    for (const StoredUser& user : settings.users) {
        const std::string userName = textutf::toUtf8(user.name);
        if (!reason.empty())
            break;
        if (const std::string why = userNameProblem(userName); !why.empty())
            reason = name + " has a user " + escapedtext::shown(userName) + " no command could add: " + why;
        else if (!IsCredentialHashForm(textutf::toUtf8(user.password)))
            reason = name + " keeps the password of user " + escapedtext::shown(userName) +
                     " in no known hash form";
    }
    // Added once at the end, so it follows whichever check gave the reason.
    if (!reason.empty())
        reason += "; mend or remove it before exporting";
    return reason;
}

// The setting entries follow the order of portSettingFields(), the same order portTable writes the
// keys in. With no ports the result is the opening comments and the format line.
std::string PortListWriter::write(const std::vector<StoredPort>& ports) const {
    std::string text = kHeader;
    for (const PortSettingField& field : portSettingFields())
        text += settingDoc(field.name);
    text += kHeaderEnd;
    for (const StoredPort& port : ports)
        text += portTable(port);
    return text;
}
