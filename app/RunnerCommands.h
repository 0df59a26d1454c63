#pragma once

#include "core/list/StoredPort.h"
#include "store/UntSqliteUtils.h"

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class Engine;

// A command refused or failed; what() is the one-line text for the user.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What `serve` cannot start without and no restart brings: the database file, a port in it. `serve` ends with
// kConfigurationExit for it, so that a service manager stops restarting; the other commands take it as any
// other refusal.
class ConfigurationError : public CommandError {
public:
    using CommandError::CommandError;
};
// EX_CONFIG of sysexits.h, which systemd shows as "78/CONFIG".
constexpr int kConfigurationExit = 78;

// The stored rows. A file that is not a database is refused in one line; so is a missing file unless
// `createMissing` (for add), so that a look at the list leaves no empty file behind.
std::vector<PortProfile> storedProfiles(bool createMissing);
// The stored ports with their settings, through one connection; a missing file is refused as above.
std::vector<StoredPort> storedPorts();
// The stored port text a port argument names, as `remove` finds it; refused in one line when none.
std::u16string storedPortText(const std::string& port);

// The commands of orvanel5d over the database at DatabasePath. Each returns the exit status or throws
// CommandError or ESQLiteException; nothing is stored unless every check passed.
int listPorts(std::ostream& out, std::ostream& notes);
int addPort(const std::string& port, const std::optional<std::string>& user, std::ostream& out);
int removePorts(const std::vector<std::string>& ports, std::ostream& out);
// Adds networks to, or takes them off, a port's list of allowed clients.
int allowClients(const std::string& port, const std::vector<std::string>& networks, std::ostream& out);
int disallowClients(const std::string& port, const std::vector<std::string>& networks, std::ostream& out);
// Changes a port's settings ("listen=local", "ipv6=on"); every one is checked before any is stored.
int setPortSettings(const std::string& port, const std::vector<std::string>& settings, std::ostream& out);
// A port's users: lists them (empty `action`), or adds one, changes a password (read as for add --user),
// removes, enables or disables one (`action` "add", "passwd", "remove", "enable", "disable"). The port's last
// user is removed only with `openPort` when the port has no credential of its own.
int userCommand(const std::string& port, const std::string& action, const std::string& name,
                std::ostream& out, bool openPort = false);
// A port's destination rules: lists them, numbered (empty `action`), appends one (`action` "allow" or
// "deny", `argument` the target), removes rule number `argument` ("remove") or all of them ("clear").
int destinationCommand(const std::string& port, const std::string& action, const std::string& argument,
                       std::ostream& out);
// The list as text (PortListText.h): written to FILE (made readable by its owner alone) or to `out`.
int exportList(const std::optional<std::string>& file, std::ostream& out);
// Makes the list equal to FILE ("-": standard input), telling each change on `out`; with `dryRun` only tells.
// A text with errors changes nothing: each error goes to `errors` with its line, then CommandError.
int applyList(const std::string& file, bool dryRun, std::ostream& out, std::ostream& errors);
// Reads a password as add --user does and prints its hash as the list stores it.
int hashPassword(std::ostream& out);
// How serve runs.
struct ServeOptions {
    // The session log's lines go to the output too.
    bool log = false;
    // "[ADDRESS:]PORT": the figures are served for Prometheus there.
    std::optional<std::string> metrics;
    // The file is looked at about once a second and a change applied as SIGHUP applies it.
    bool watch = false;
    // On SIGINT or SIGTERM, sessions under way may finish for this long before the rest are ended.
    std::optional<std::chrono::seconds> drain;
    // What serve prints (the session log's lines too, unless they go to syslog) is appended to this file
    // rather than to the output, and the file opened anew on SIGUSR2.
    std::optional<std::string> logFile;
    // The session log's lines go to syslog with this facility rather than to the output.
    std::optional<int> syslogFacility;
};
// Serves the stored ports until SIGINT or SIGTERM, printing whole lines to `outputFd`; SIGHUP serves the list
// as stored now in place of the running one.
// `engine`: set to the engine the ports served with, which outlives the call: sessions may still be relaying
// on it until the process exits.
int servePorts(int outputFd, const ServeOptions& options, std::shared_ptr<Engine>& engine);

class PortListResult;
// A use-case's outcome as a command tells it: its text on `out` (0), or the refusal thrown as CommandError.
int printed(const PortListResult& result, std::ostream& out);
