// orvanel5d: the headless runner. Keeps the same database as the windowed program and serves its ports.
#include "app/RunnerCommands.h"
#include "app/RunnerOptions.h"
#include "core/log/EscapedText.h"
#include "core/log/SyslogLines.h"
#include "engine/runtime/Engine.h"
#include "platform/ProcessExit.h"
#include "platform/ResourceLimits.h"
#include "store/DatabaseLocation.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <new>
#include <sstream>

namespace {

int run(const RunnerOptions& options) {
    using Command = RunnerOptions::Command;
    switch (options.command) {
    case Command::Help:
        std::cout << kRunnerHelp;
        return 0;
    case Command::Version:
        std::cout << kRunnerVersion;
        return 0;
    case Command::List:
        return listPorts(std::cout, std::cerr);
    case Command::Add:
        return addPort(options.ports.front(), options.user, std::cout);
    case Command::Remove:
        return removePorts(options.ports, std::cout);
    case Command::Allow:
        return allowClients(options.ports.front(), options.networks, std::cout);
    case Command::Disallow:
        return disallowClients(options.ports.front(), options.networks, std::cout);
    case Command::Set:
        return setPortSettings(options.ports.front(), options.settings, std::cout);
    case Command::User:
        return userCommand(options.ports.front(), options.userAction, options.userName, std::cout,
                           options.openPort);
    case Command::Dest:
        return destinationCommand(options.ports.front(), options.destAction, options.destArgument, std::cout);
    case Command::Export:
        return exportList(options.file, std::cout);
    case Command::Apply:
        return applyList(*options.file, options.dryRun, std::cout, std::cerr);
    case Command::Hash:
        return hashPassword(std::cout);
    case Command::Serve:
        try {
            // Workers may still be relaying after the listeners stopped.
            ServeOptions serve;
            serve.log = options.log;
            serve.metrics = options.metrics;
            serve.watch = options.watch;
            if (options.drainSeconds)
                serve.drain = std::chrono::seconds(*options.drainSeconds);
            serve.logFile = options.logFile;
            if (options.syslog)
                serve.syslogFacility = syslogFacility(options.syslogFacility.value_or("daemon"));
            serve.log = options.log || serve.logFile || serve.syslogFacility;
            std::shared_ptr<Engine> engine;
            platform::exitWhileThreadsRun(servePorts(STDOUT_FILENO, serve, engine));
        } catch (const ConfigurationError& e) {
            std::cerr << "orvanel5d: " << escapedtext::shown(e.what()) << '\n';
            return kConfigurationExit;
        } catch (const EDatabaseRefused& e) {
            // Another start would find the same file: a restart loop could not mend it.
            std::cerr << "orvanel5d: " << escapedtext::shown(e.what()) << '\n';
            return kConfigurationExit;
        }
    }
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // A monitoring script may ask a service for its figures at any moment, also while it is still starting:
    // blocked before anything else, SIGUSR1 waits for serve to answer it (or goes unanswered by the other
    // commands) instead of ending the process.
    sigset_t figures;
    sigemptyset(&figures);
    sigaddset(&figures, SIGUSR1);
    // Likewise logrotate's SIGUSR2, which asks serve to open its log file anew.
    sigaddset(&figures, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &figures, nullptr);
    // Each client costs two descriptors; the shell's default soft limit would cap a busy server early.
    platform::raiseDescriptorLimit();
    try {
        const RunnerOptions options = parseRunnerOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.db) {
            std::optional<std::u16string> path = textutf::fromUtf8(*options.db);
            if (!path || path->empty())
                throw UsageError("The database path must be non-empty UTF-8 text");
            DatabasePath = *path;
        } else if (options.command != RunnerOptions::Command::Help &&
                   options.command != RunnerOptions::Command::Version) {
            DatabasePath = LocateDatabase(ProgramFolder(), UserDataFolder());
        }
        return run(options);
    } catch (const UsageError& e) {
        std::cerr << "orvanel5d: " << escapedtext::shown(e.what()) << " (see orvanel5d --help)\n";
        return 2;
    } catch (const CommandError& e) {
        std::cerr << "orvanel5d: " << escapedtext::shown(e.what()) << '\n';
        return 1;
    } catch (const ESQLiteException& e) {
        // The message's lines are separated by carriage returns; each becomes a line of its own.
        std::istringstream lines(e.what());
        for (std::string line; std::getline(lines, line, '\r');)
            std::cerr << "orvanel5d: " << escapedtext::shown(line) << '\n';
        return 1;
    } catch (const std::bad_alloc&) {
        std::cerr << "orvanel5d: out of memory\n";
        return 1;
    } catch (const std::exception& e) {
        // Out of memory, no random bytes for a salt: nothing the user can fix by typing differently.
        std::cerr << "orvanel5d: " << escapedtext::shown(e.what()) << '\n';
        return 1;
    } catch (...) {
        std::cerr << "orvanel5d: unexpected error\n";
        return 1;
    }
}
