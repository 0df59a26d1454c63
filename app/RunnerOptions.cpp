#include "app/RunnerOptions.h"

#include <map>

const char* const kRunnerHelp =
    "Usage: orvanel5d [--db FILE] COMMAND [ARGUMENT]...\n"
    "Keeps the list of SOCKS5 ports and serves it without windows.\n"
    "\n"
    "Commands:\n"
    "  list                    one line per stored port: the port, SECURE or OPEN, and the clients it\n"
    "                          allows when it has a list\n"
    "  add PORT [--user NAME]  store a port (1 to 65535), open or, with --user, protected by NAME and a\n"
    "                          password read from the terminal without echo, or from the first line of\n"
    "                          standard input when that is not a terminal\n"
    "  remove PORT...          delete stored ports\n"
    "  allow PORT NETWORK...   let only clients from these IPv4 addresses or networks (such as 127.0.0.1\n"
    "                          or 192.168.1.0/24) use the port; a port without a list serves everyone\n"
    "  disallow PORT NETWORK...\n"
    "                          take addresses or networks off the port's list\n"
    "  serve                   listen on every stored port until SIGINT or SIGTERM; one line per port\n"
    "                          when it listens or fails; exits non-zero when no port could listen\n"
    "\n"
    "Options:\n"
    "      --db FILE           the database file; by default cvor.db beside the program when one is\n"
    "                          there or that folder is writable (and not under /usr), otherwise\n"
    "                          $XDG_DATA_HOME/orvanel5/cvor.db (~/.local/share/orvanel5/cvor.db),\n"
    "                          the same file as the window's\n"
    "  -h, --help              display this help and exit\n"
    "      --version           output version information and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when the command failed, 2 for a command line that cannot be run.\n";

const char* const kRunnerVersion = "orvanel5d (Orvanel5) " ORVANEL_VERSION "\n";

namespace {

const std::map<std::string, RunnerOptions::Command> kCommands = {
    {"list", RunnerOptions::Command::List},         {"add", RunnerOptions::Command::Add},
    {"remove", RunnerOptions::Command::Remove},     {"allow", RunnerOptions::Command::Allow},
    {"disallow", RunnerOptions::Command::Disallow}, {"serve", RunnerOptions::Command::Serve},
};

std::string optionValue(const std::vector<std::string>& args, std::size_t& i) {
    if (i + 1 >= args.size())
        throw UsageError("Option " + args[i] + " needs a value");
    return args[++i];
}

} // namespace

RunnerOptions parseRunnerOptions(const std::vector<std::string>& args) {
    RunnerOptions options;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h")
            return RunnerOptions{};
        if (arg == "--version") {
            RunnerOptions version;
            version.command = RunnerOptions::Command::Version;
            return version;
        }
        if (arg == "--db")
            options.db = optionValue(args, i);
        else if (arg == "--user")
            options.user = optionValue(args, i);
        else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9'))
            throw UsageError("Unknown option: " + arg);
        else
            words.push_back(arg); // a negative number is a port to refuse, not an option
    }
    if (words.empty())
        throw UsageError("No command given");
    auto command = kCommands.find(words[0]);
    if (command == kCommands.end())
        throw UsageError("Unknown command: " + words[0]);
    options.command = command->second;
    options.ports.assign(words.begin() + 1, words.end());

    using Command = RunnerOptions::Command;
    if (options.user && options.command != Command::Add)
        throw UsageError("--user belongs to the add command");
    if (options.command == Command::Add && options.ports.size() != 1)
        throw UsageError("add takes exactly one port");
    if (options.command == Command::Remove && options.ports.empty())
        throw UsageError("remove takes at least one port");
    if (options.command == Command::Allow || options.command == Command::Disallow) {
        if (options.ports.size() < 2)
            throw UsageError(words[0] + " takes a port and at least one network");
        options.networks.assign(options.ports.begin() + 1, options.ports.end());
        options.ports.resize(1);
    }
    if ((options.command == Command::List || options.command == Command::Serve) && !options.ports.empty())
        throw UsageError(words[0] + " takes no arguments");
    return options;
}
