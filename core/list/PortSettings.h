#pragma once

#include "engine/policy/DestinationRules.h"
#include "engine/policy/PortCredentials.h"
#include "engine/policy/PortPolicy.h"
#include "engine/runtime/ListenOn.h"
#include "engine/wire/ProxyProtocol.h"
#include "platform/IpPrefix.h"
#include "store/PortUsers.h"
#include "store/UntSqliteUtils.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TSocks5;

// Everything a listener needs to serve one port, as stored. A member's default means "as a port whose
// setting was never changed". A new setting a user may change joins in three places: a member here with
// such a default and its row of portSettingFields() (which read, check, store and show it in both
// programs); the field of PortPolicy it becomes, set in buildPortPolicy(); and the engine code that uses
// that field. A setting that decides where the port listens is read in applyPortSettings() instead and
// named in needsNewListener().
struct PortSettings {
    std::uint16_t port = 0;
    // Stored credential values (the legacy 32-hex digest or the salted form); both empty for an open port.
    std::u16string userName;
    std::u16string password;
    // The port's named users, checked beside its own credential.
    std::vector<StoredUser> users;
    // The client networks the port admits, as stored ("192.168.1.0/24"); empty admits every client.
    std::vector<std::u16string> allowedClients;
    // Where its clients may go, in order, as stored ("deny 10.0.0.0/8"); empty: the default alone.
    std::vector<std::u16string> destinations;
    // Where the port listens.
    ListenOn listenOn;
    // IPv6 destinations (and IPv6 clients' networks in the allowed list).
    bool ipv6Destinations = false;
    // UDP ASSOCIATE is served; off, such a request ends its connection without a reply.
    bool udpAssociate = false;
    // The address UDP ASSOCIATE replies name; unset: the one the client's connection reached.
    std::optional<platform::IpAddress> udpAddress;
    // Behind a load balancer: the PROXY headers taken, and the networks balancers connect from as stored
    // ("10.0.0.5,10.0.0.6"; empty: this machine's loopback).
    ProxyProtocolMode proxyProtocol = ProxyProtocolMode::Off;
    std::string proxyFrom;
    // How long a client has to finish its handshake, and how long a relayed session may stay silent both
    // ways (unset: no limit).
    std::chrono::milliseconds handshakeTimeout = kHandshakeDeadline;
    std::optional<std::chrono::milliseconds> idleTimeout;

    // Protected by its own credential or by any user, enabled or not: disabling the last user locks the port,
    // it never opens it.
    bool isProtected() const;
    bool operator==(const PortSettings&) const = default;
};

// The users as the engine checks them: names and stored values in UTF-8.
std::vector<PortUser> engineUsers(const std::vector<StoredUser>& users);

// The destination rules the engine serves for these settings.
DestinationRules servedDestinations(const PortSettings& settings);

// What the port's sessions are served by, whole: credentials and users, allowed clients, destination rules,
// IPv6, UDP, the balancer's settings.
std::shared_ptr<const PortPolicy> buildPortPolicy(const PortSettings& settings);

// Hands the settings to a listener that has not been resumed yet.
void applyPortSettings(TSocks5& listener, const PortSettings& settings);
// Hands a listening port the policy its next clients are served by, in one swap: each client accepted
// afterwards is served by the new policy whole; sessions already under way keep the one they started with.
// applyPortSettings() runs it too.
void applySessionSettings(TSocks5& listener, const PortSettings& settings);
// Whether going from `before` to `after` needs a new listener: the sockets it holds would change (the
// listen address, or ::1 beside 127.0.0.1 for "this machine only" with IPv6 turned on or off).
bool needsNewListener(const PortSettings& before, const PortSettings& after);

// The networks of a proxy-from value ("10.0.0.5,10.0.0.0/24"); empty text: none (the loopback default).
// nullopt, with `error` set when given, for a text that is not such a list.
std::optional<std::vector<platform::IpPrefix>> proxyFromNetworks(std::string_view text,
                                                                 std::string* error = nullptr);

// One setting a user may change on a port, kept under its name in the port settings table (see PortSettings
// for the other places a new setting joins).
struct PortSettingField {
    std::string_view name; // as stored and as typed: "listen", "ipv6", "udp"
    // Reads a stored or typed value into `settings`; false for a value it does not take, with `error` saying
    // what it takes.
    bool (*read)(PortSettings& settings, std::string_view value, std::string& error);
    // The value as stored and typed back; empty while at its default (no row is stored then).
    std::string (*value)(const PortSettings& settings);
    // The value in words for the window ("Listens on: this machine only").
    std::string (*words)(const PortSettings& settings);
    // What a user's choice must meet beyond its form (a listen address must be this machine's now); null
    // when nothing. Stored values are not checked again: the listener reports what no longer holds.
    bool (*check)(const PortSettings& settings, std::string& error);
};
std::span<const PortSettingField> portSettingFields();

// Reads a port's stored values into `settings`. Names this version does not know are left alone; a value it
// cannot read leaves that setting at its default and returns why ("listen=\"xyz\": ..."), so the port can
// be refused rather than served otherwise than it was set. Empty when all were read.
std::string readStoredSettings(PortSettings& settings, const PortSettingValues& stored);

// Changes one setting as a user gives it ("listen", "local"): the name, the value's form and its check.
// On refusal `settings` is unchanged and `error` says why, in one line.
bool changePortSetting(PortSettings& settings, std::string_view name, std::string_view value,
                       std::string& error);

// Stores the named settings of `settings` (every one when `names` is empty) in one transaction, a value
// read from the file that could not be read included; a setting at its default loses its row, so a file
// that never had a setting stays as it was. Names that are no setting are skipped (changePortSetting()
// checked them).
void storePortSettings(const std::u16string& portText, const PortSettings& settings,
                       const std::vector<std::string>& names = {});
// The same through the caller's write transaction (InWriteTransaction).
void storePortSettings(TSQLiteDatabase& db, const std::u16string& portText, const PortSettings& settings,
                       const std::vector<std::string>& names);

// The settings that differ from their defaults, as `set` takes them ("listen=local") and in words for the
// window ("Listens on: this machine only"), in the table's order.
std::vector<std::string> changedSettingValues(const PortSettings& settings);
std::vector<std::string> changedSettingWords(const PortSettings& settings);
