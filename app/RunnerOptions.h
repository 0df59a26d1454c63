#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The command line of orvanel5d, checked for shape only; what the values mean is the commands' business.
struct RunnerOptions {
    enum class Command {
        Help,
        Version,
        List,
        Add,
        Remove,
        Allow,
        Disallow,
        Set,
        User,
        Dest,
        Serve,
        Export,
        Apply,
        Hash
    };

    Command command = Command::Help;
    std::vector<std::string> ports;    // add, allow, disallow, set, user: one; remove: one or more
    std::vector<std::string> networks; // allow, disallow: one or more
    std::vector<std::string> settings; // set: one or more NAME=VALUE
    std::optional<std::string> user;   // add --user NAME
    std::string userAction;            // user PORT ACTION NAME: add, passwd, remove, enable, disable; empty
                                       // for the list
    std::string userName;              // user PORT ACTION NAME
    bool openPort = false;             // user PORT remove NAME --open-port
    std::string destAction;            // dest PORT ACTION [ARGUMENT]: allow, deny, remove, clear; empty
                                       // for the list
    std::string destArgument;          // dest PORT allow|deny TARGET, dest PORT remove N
    std::optional<std::string> file;   // export [FILE], apply FILE
    bool dryRun = false;               // apply FILE --dry-run
    bool log = false;                  // serve --log
    std::optional<std::string> db;     // --db FILE

    // serve --metrics [ADDRESS:]PORT
    std::optional<std::string> metrics;
    bool watch = false;                        // serve --watch
    std::optional<int> drainSeconds;           // serve --drain SECONDS
    std::optional<std::string> logFile;        // serve --log-file PATH
    bool syslog = false;                       // serve --syslog
    std::optional<std::string> syslogFacility; // serve --syslog-facility NAME
};

// A command line that cannot be run; what() is the one-line reason.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

RunnerOptions parseRunnerOptions(const std::vector<std::string>& args);

extern const char* const kRunnerHelp;
extern const char* const kRunnerVersion;
