/*
 * Turns the arguments of orvanel5d into a checked RunnerOptions, and holds the help and version
 * texts. parseRunnerOptions first makes one pass over the arguments, storing options as they come
 * and collecting the rest as words. The first word then picks the command through kCommands, and
 * the others start out in ports. Last, options that do not belong to that command are refused, and
 * words are moved from ports into the fields the command uses. Refusals are thrown as UsageError,
 * so the caller gets either a complete result or none; the database is not touched here.
 */
#include "app/RunnerOptions.h"

#include "core/Version.h"
#include "core/log/SyslogLines.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

// Written by hand and tied to the code by nothing: the 86400 of --drain repeats kLongestDrain, the
// exit status 78 repeats kConfigurationExit, and the commands repeat kCommands. Change them
// together. The pieces are joined into one string, so each line needs its own \n.
const char* const kRunnerHelp =
    "Usage: orvanel5d [--db FILE] COMMAND [ARGUMENT]...\n"
    "Keeps the list of SOCKS5 ports and serves it without windows.\n"
    "\n"
    "Commands:\n"
    "  list                    one line per stored port: the port, SECURE or OPEN,\n"
    "                          the settings that differ from their defaults,\n"
    "                          \"allowed clients: ...\" when it has a list, and how\n"
    "                          many users and destination rules it has\n"
    "  add PORT [--user NAME]  store a port (1 to 65535), open or, with --user,\n"
    "                          protected by NAME and a password read from the\n"
    "                          terminal without echo, or from the first line of\n"
    "                          standard input when that is not a terminal\n"
    "  remove PORT...          delete stored ports and their lists of clients\n"
    "  allow PORT NETWORK...   let only clients from these addresses or networks\n"
    "                          (such as 127.0.0.1 or 192.168.1.0/24; IPv6 ones\n"
    "                          match only with ipv6=on) use the port; a port\n"
    "                          without a list serves everyone\n"
    "  disallow PORT NETWORK...\n"
    "                          take addresses or networks off the port's list;\n"
    "                          without its last one, the port serves everyone\n"
    "  set PORT NAME=VALUE...  change the port's settings (a running serve applies\n"
    "                          them on SIGHUP, or at once with --watch):\n"
    "                          listen=all     every IPv4 address (the default)\n"
    "                          listen=local   this machine only (127.0.0.1, and\n"
    "                                         ::1 with ipv6=on)\n"
    "                          listen=ADDRESS one address of this machine\n"
    "                          listen=dual    every IPv4 and IPv6 address\n"
    "                          ipv6=on|off    connect IPv6 destinations too, and\n"
    "                                         admit IPv6 clients' networks\n"
    "                                         (default off)\n"
    "                          udp=on|off     relay UDP datagrams too (UDP\n"
    "                                         ASSOCIATE; default off)\n"
    "                          proxy-protocol=off|v1|v2|any\n"
    "                                         behind a load balancer: each\n"
    "                                         connection starts with a PROXY\n"
    "                                         header naming the client\n"
    "                          proxy-from=NETWORK[,NETWORK...]\n"
    "                                         where balancers connect from\n"
    "                                         (default local: 127.0.0.0/8, ::1)\n"
    "                          udp-address=ADDRESS\n"
    "                                         the address UDP replies name\n"
    "                                         (default auto: the one reached)\n"
    "                          handshake-timeout=DURATION\n"
    "                                         how long a client has to greet,\n"
    "                                         log in and ask (default 20s;\n"
    "                                         1s to 1h; units ms, s, m, h)\n"
    "                          idle-timeout=DURATION|none\n"
    "                                         end a session that carries\n"
    "                                         nothing either way this long\n"
    "                                         (default none; 1s to 168h)\n"
    "  user PORT               the port's users, one line each: enabled or\n"
    "                          disabled, then the name\n"
    "  user PORT add NAME      add a user who may use the port with NAME and a\n"
    "                          password read as for add --user; the port is SECURE\n"
    "                          while it has its own username or any user, enabled or\n"
    "                          not\n"
    "  user PORT passwd NAME   change the user's password (read the same way)\n"
    "  user PORT remove NAME [--open-port]\n"
    "                          delete the user; the port's last user is deleted only\n"
    "                          with --open-port when the port has no username of its\n"
    "                          own, for the port is OPEN then\n"
    "  user PORT disable NAME  refuse the user until enabled again\n"
    "  user PORT enable NAME\n"
    "  user PORT credential NAME\n"
    "                          store the port's own username and password anew\n"
    "                          (password read as for add --user), as Argon2id: for\n"
    "                          a credential that list says is kept in an older form\n"
    "                          Names and passwords: at most 255 bytes in UTF-8,\n"
    "                          not blank; names are matched exactly as typed.\n"
    "                          Passwords are stored only as Argon2id hashes.\n"
    "                          A serve already running takes the change on SIGHUP.\n"
    "  dest PORT               the port's destination rules, numbered in the order\n"
    "                          they are tried; the first that matches decides\n"
    "  dest PORT allow TARGET  append a rule letting clients reach TARGET, or\n"
    "  dest PORT deny TARGET   keeping them from it: an address, a network\n"
    "                          (10.0.0.0/8, fc00::/7), a host name (example.org),\n"
    "                          a name suffix (.example.org) or *, each optionally\n"
    "                          with :PORT or :LOW-HIGH ([2001:db8::]/32:443)\n"
    "  dest PORT remove N      delete rule number N\n"
    "  dest PORT clear         delete every rule of the port\n"
    "                          Without a rule that matches, clients on other\n"
    "                          machines cannot reach this machine's loopback,\n"
    "                          its other addresses, link-local or unspecified\n"
    "                          addresses; \"allow 127.0.0.1\" opens loopback on\n"
    "                          purpose. No client reaches the runner's own\n"
    "                          ports through it. A serve already running\n"
    "                          takes the change on SIGHUP.\n"
    "  export [FILE]           write the whole list as text (TOML) to FILE (a new one\n"
    "                          readable by its owner alone; not through a symbolic\n"
    "                          link), or to standard output: ports,\n"
    "                          settings, clients, destination rules and users, with\n"
    "                          passwords as their stored hashes; its comments\n"
    "                          document every key\n"
    "  apply FILE [--dry-run]  make the list equal to the text in FILE (- for\n"
    "                          standard input), in one step, printing each change\n"
    "                          per port; ports the text leaves out are removed; a\n"
    "                          text with errors changes nothing and each error is\n"
    "                          printed as FILE:LINE:COLUMN; with --dry-run, print the\n"
    "                          changes and store nothing. A serve already running\n"
    "                          takes the new list on SIGHUP.\n"
    "  hash                    read a password as add --user does and print its\n"
    "                          hash as the list stores it, for the text of apply\n"
    "  serve [--log] [--log-file PATH] [--syslog [--syslog-facility NAME]]\n"
    "        [--metrics [ADDRESS:]PORT] [--watch] [--drain SECONDS]\n"
    "                          listen on every stored port until SIGINT or SIGTERM,\n"
    "                          printing one line per port as it listens or fails;\n"
    "                          on SIGUSR1, and once more at the end, one line of\n"
    "                          figures per listening port (below), then \"Stopped\";\n"
    "                          on SIGHUP, read the list again and apply what\n"
    "                          changed: new ports listen, removed ones stop\n"
    "                          listening (their sessions go on), new settings reach\n"
    "                          new sessions; a list that cannot be used changes\n"
    "                          nothing and is reported on standard error;\n"
    "                          with --log, also one key=value line per client\n"
    "                          connection as it ends and per listener event; with\n"
    "                          --metrics, the figures in Prometheus' text format at\n"
    "                          http://ADDRESS:PORT/metrics (ADDRESS: 127.0.0.1\n"
    "                          unless given; [::1]:PORT for IPv6); with --watch,\n"
    "                          also look at the file about once a second and apply\n"
    "                          a change as SIGHUP does; with --drain, on SIGINT or\n"
    "                          SIGTERM stop listening at once, let sessions under\n"
    "                          way finish for up to SECONDS (0 to 86400), end the\n"
    "                          rest and say how many finished and how many were\n"
    "                          ended (a second signal ends them at once), each\n"
    "                          logged as outcome=ended_by_drain;\n"
    "                          with --log-file, append what it prints, and with\n"
    "                          it the log's lines, to PATH instead of standard\n"
    "                          output (--log-file implies --log), and open PATH\n"
    "                          anew on SIGUSR2, for logrotate; with --syslog, send\n"
    "                          the log's lines to syslog instead (implies --log):\n"
    "                          ident orvanel5d, facility daemon unless\n"
    "                          --syslog-facility names user or local0 to local7;\n"
    "                          priority info for sessions served or ended, notice\n"
    "                          for refusals and unfinished ones, warning for a\n"
    "                          wrong password or PROXY header, err for a port\n"
    "                          that cannot listen\n"
    "\n"
    "Options:\n"
    "      --db FILE           the database file; by default cvor.db beside the\n"
    "                          program when one is there or that folder is\n"
    "                          writable (and not under /usr), otherwise\n"
    "                          $XDG_DATA_HOME/orvanel5/cvor.db\n"
    "                          (~/.local/share/orvanel5/cvor.db), the same file as\n"
    "                          the window's; the first add creates it\n"
    "  -h, --help              display this help and exit\n"
    "      --version           output version information and exit\n"
    "\n"
    "Figures of a port, counted since serve started:\n"
    "  Port 1604: clients now 1, sessions 12, refused 3 (at accept 1,\n"
    "  method 0, password 2, command 0, connect 0, rule 0), unfinished 0, bytes to\n"
    "  clients 90210, from clients 512\n"
    "clients connected now; sessions served; clients refused by the port's list or\n"
    "the guessing brake (at accept), for the methods they offered (method), for a\n"
    "wrong username or password (password), for a command the port does not offer\n"
    "(command: BIND, UDP ASSOCIATE with UDP off), because their destination could\n"
    "not be reached (connect) or because a destination rule refused it (rule);\n"
    "clients gone before any of these (unfinished); payload bytes relayed each way.\n"
    "A port with proxy-protocol adds \"PROXY header N\" to the refusals: connections\n"
    "from outside proxy-from or without a valid header. A port with udp=on adds\n"
    "\"datagrams dropped N\": datagrams a destination rule kept from their\n"
    "destination.\n"
    "\n"
    "Guessing brake: an address that fails a protected port's username/password\n"
    "check 5 times within 60 seconds is refused by that port for the next 60 seconds.\n"
    "\n"
    "Exit status: 0 on success (serve: after SIGINT or SIGTERM), 1 when the command\n"
    "failed (serve: no port could listen), 2 for a command line that cannot be run,\n"
    "78 when serve finds nothing it can serve (no database file, a refused one, or\n"
    "no port stored).\n"
    "\n"
    "The orvanel5d.service unit runs serve --log on /var/lib/orvanel5/cvor.db.\n"
    "See orvanel5d(1) for more.\n";

// The macro has to expand to a string literal, since it is joined with its neighbours at compile
// time.
const char* const kRunnerVersion = "orvanel5d (Orvanel5) " ORVANEL_PROGRAM_VERSION "\n";

namespace {

// The lookup is exact, so "List" or "lis" is unknown. Version has no entry because only --version
// selects it. A new command needs an entry here and its own check of the argument count in
// parseRunnerOptions; without that check its words would stay in ports unexamined.
const std::map<std::string, RunnerOptions::Command> kCommands = {
    {"list", RunnerOptions::Command::List},         {"add", RunnerOptions::Command::Add},
    {"remove", RunnerOptions::Command::Remove},     {"allow", RunnerOptions::Command::Allow},
    {"disallow", RunnerOptions::Command::Disallow}, {"set", RunnerOptions::Command::Set},
    {"user", RunnerOptions::Command::User},         {"serve", RunnerOptions::Command::Serve},
    {"dest", RunnerOptions::Command::Dest},         {"export", RunnerOptions::Command::Export},
    {"apply", RunnerOptions::Command::Apply},       {"hash", RunnerOptions::Command::Hash},
};

// Returns the argument after the option at i and leaves i on it, so that the caller's loop steps
// past the value. With --db x.db list and i = 0 it returns "x.db" and sets i to 1; the loop goes
// on at "list". The value is taken whatever it looks like: in --db --log, "--log" is the file name
// and logging stays unrequested.
std::string optionValue(const std::vector<std::string>& args, std::size_t& i) {
    // Tested before i moves, so the message names the option and not what follows it.
    if (i + 1 >= args.size())
        throw UsageError("Option " + args[i] + " needs a value");
    return args[++i];
}

// A day at most: a drain is for sessions to finish, not to keep a stopped service around.
constexpr int kLongestDrain = 86400;

// Reads the value of --drain. Text that is empty, has a character other than a digit or is longer
// than six characters is never parsed and keeps the starting value, so one range check refuses
// malformed and excessive input alike: "5s" stays at -1, while "90000" is parsed and found to be
// over 86400.
int drainSeconds(const std::string& text) {
    // Has to lie outside the accepted range, because it marks text that was not parsed; with 0
    // here, "abc" would pass as a drain of no seconds.
    long value = -1;
    // Six digits at most keeps stol in range; anything longer is over the limit all the same.
    if (!text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos)
        value = std::stol(text);
    // Both ends are accepted: 0 and 86400 pass, 86401 does not.
    if (value < 0 || value > kLongestDrain)
        throw UsageError("--drain takes a whole number of seconds from 0 to " +
                         std::to_string(kLongestDrain) + ", not \"" + text + "\"");
    // The range check above makes this narrowing lossless.
    return static_cast<int>(value);
}

} // namespace

// Expects the arguments without the program name, as the first word is looked up as the command.
// Options may stand before or after the command, since nothing is checked against it until the
// pass is over: list --db x.db and --db x.db list give the same result. When an option with a
// value is repeated, the last value wins.
RunnerOptions parseRunnerOptions(const std::vector<std::string>& args) {
    RunnerOptions options;
    // What is not an option, in the order typed: the command, then its arguments.
    std::vector<std::string> words;
    bool optionsEnded = false;
    // The body advances i as well, through optionValue, when an option takes a value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Stays bound to the option itself even after optionValue has moved i on.
        const std::string& arg = args[i];
        // After "--" every argument is a word: a username may begin with a dash.
        if (optionsEnded) {
            // In user 1080 add -- -bob, this keeps "-bob" as the name; without the marker it would
            // be refused as an unknown option.
            words.push_back(arg);
            continue;
        }
        // The marker itself is not stored. Only the first one counts: a later "--" is caught by
        // the test above and becomes a word.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Ends the pass at once, so a missing or unknown command is not reported, and what was
        // read before, such as --db, is dropped with the old object. An error further left still
        // comes first: --bogus --help is refused for --bogus.
        if (arg == "--help" || arg == "-h")
            return RunnerOptions{};
        // Ends the pass like --help; when both are given, the one further left decides.
        if (arg == "--version") {
            // A fresh object, so options read earlier do not travel along with the version
            // request.
            RunnerOptions version;
            version.command = RunnerOptions::Command::Version;
            return version;
        }
        // Names are compared whole and values are separate arguments, so --db=x.db matches no
        // branch and ends as an unknown option. A lone "-" is too short for the unknown-option
        // test and becomes a word, which is how apply gets its name for standard input. An empty
        // argument becomes a word too.
        if (arg == "--db")
            options.db = optionValue(args, i);
        else if (arg == "--user")
            options.user = optionValue(args, i);
        else if (arg == "--open-port")
            options.openPort = true;
        else if (arg == "--log")
            options.log = true;
        else if (arg == "--metrics")
            options.metrics = optionValue(args, i);
        else if (arg == "--watch")
            options.watch = true;
        else if (arg == "--dry-run")
            options.dryRun = true;
        else if (arg == "--drain")
            options.drainSeconds = drainSeconds(optionValue(args, i));
        else if (arg == "--log-file")
            options.logFile = optionValue(args, i);
        else if (arg == "--syslog")
            options.syslog = true;
        else if (arg == "--syslog-facility")
            options.syslogFacility = optionValue(args, i);
        else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9'))
            throw UsageError("Unknown option: " + arg);
        else
            words.push_back(arg); // a negative number is a port to refuse, not an option
    }
    // Also reached when only options were given, as in --db x.db. The lookup of words[0] depends
    // on this check.
    if (words.empty())
        throw UsageError("No command given");
    auto command = kCommands.find(words[0]);
    if (command == kCommands.end())
        throw UsageError("Unknown command: " + words[0]);
    options.command = command->second;
    options.ports.assign(words.begin() + 1, words.end());

    using Command = RunnerOptions::Command;
    // The checks of options against the command start here, now that the command is known. When
    // several fail, the first in this order is the one reported. --db has no such check, because
    // it goes with every command.
    if (options.user && options.command != Command::Add)
        throw UsageError("--user belongs to the add command");
    // By the help text --log-file and --syslog imply --log, but neither sets log here, so code
    // that takes these options has to look at logFile and syslog too.
    if (options.log && options.command != Command::Serve)
        throw UsageError("--log belongs to the serve command");
    // Only the command is checked; whether the value is a usable [ADDRESS:]PORT is not looked at
    // here.
    if (options.metrics && options.command != Command::Serve)
        throw UsageError("--metrics belongs to the serve command");
    if (options.watch && options.command != Command::Serve)
        throw UsageError("--watch belongs to the serve command");
    // The value was already checked during the pass, so list --drain abc is refused for the value
    // and not for the command.
    if (options.drainSeconds && options.command != Command::Serve)
        throw UsageError("--drain belongs to the serve command");
    if (options.logFile && options.command != Command::Serve)
        throw UsageError("--log-file belongs to the serve command");
    // An empty value is a real argument to optionValue, for instance from a quoted shell variable
    // that is unset, so it has to be caught separately. Whether the path can be opened is not
    // tested here.
    if (options.logFile && options.logFile->empty())
        throw UsageError("--log-file needs a file name");
    if (options.syslog && options.command != Command::Serve)
        throw UsageError("--syslog belongs to the serve command");
    // Naming a facility does not turn syslog on by itself. As --syslog was tied to serve just
    // above, this ties the facility to serve as well, with no check of its own.
    if (options.syslogFacility && !options.syslog)
        throw UsageError("--syslog-facility belongs to --syslog");
    // The lookup serves only as a yes or no; the options keep the name as typed, not what the
    // lookup returned.
    if (options.syslogFacility && !syslogFacility(*options.syslogFacility))
        throw UsageError("--syslog-facility takes daemon, user or local0 to local7, not \"" +
                         *options.syslogFacility + "\"");
    // Counts the words without reading them: add -5 passes here with "-5" as its port, and addPort
    // refuses it because parsePortNumber accepts digits only.
    if (options.command == Command::Add && options.ports.size() != 1)
        throw UsageError("add takes exactly one port");
    // Several ports are fine, and a port typed twice is passed on twice.
    if (options.command == Command::Remove && options.ports.empty())
        throw UsageError("remove takes at least one port");
    if (options.command == Command::Allow || options.command == Command::Disallow) {
        // Must come before the lines below: on an empty list begin() + 1 would be out of range,
        // and resize(1) would make up an empty port.
        if (options.ports.size() < 2)
            throw UsageError(words[0] + " takes a port and at least one network");
        // Copied before the resize, which throws the networks away.
        options.networks.assign(options.ports.begin() + 1, options.ports.end());
        options.ports.resize(1);
    }
    // Same steps as for allow: set 1080 ipv6=on udp=on ends with "1080" in ports and the other two
    // texts in settings. Whether each has the NAME=VALUE form is not checked here.
    if (options.command == Command::Set) {
        if (options.ports.size() < 2)
            throw UsageError("set takes a port and at least one NAME=VALUE");
        options.settings.assign(options.ports.begin() + 1, options.ports.end());
        options.ports.resize(1);
    }
    // Two forms are accepted: the port alone, which leaves userAction and userName unset and means
    // a listing, or the port with an action and a name.
    if (options.command == Command::User) {
        // A new action has to be added here, in the message below and in the help text.
        static const char* const kActions[] = {"add", "passwd", "remove", "enable", "disable", "credential"};
        // The size is tested first, so ports[1] exists when it is read. A wrong action such as
        // user 1080 rename bob fails the search and then, with three words and not one, ends in
        // the refusal; user 1080 add, with two, ends there as well.
        if (options.ports.size() == 3 &&
            std::find(std::begin(kActions), std::end(kActions), options.ports[1]) != std::end(kActions)) {
            options.userAction = options.ports[1];
            options.userName = options.ports[2];
        } else if (options.ports.size() != 1) {
            throw UsageError(
                "user takes a port, or a port, one of add, passwd, remove, enable, disable, credential "
                "and a name");
        }
        // One or three words get this far, so this can only shorten the list.
        options.ports.resize(1);
    }
    // Has to follow the block above, which fills in userAction; placed earlier, it would refuse
    // user 1080 remove bob --open-port too.
    if (options.openPort && (options.command != Command::User || options.userAction != "remove"))
        throw UsageError("--open-port belongs to user PORT remove NAME");
    if (options.command == Command::Dest) {
        const std::size_t count = options.ports.size();
        // Empty stands for the listing form, and also keeps ports[1] from being read when only the
        // port, or nothing, was given.
        const std::string action = count >= 2 ? options.ports[1] : std::string();
        // The actions that need a third word; clear must come without one.
        const bool takesArgument = action == "allow" || action == "deny" || action == "remove";
        // dest 1080 and dest 1080 clear pass; dest 1080 allow lacks its target and dest 1080 clear
        // 2 has a word too many. An unknown action fails with either count: with two words it is
        // not clear, with three it takes no argument. So destAction ends up empty or one of the
        // four known actions, which destinationCommand relies on.
        if (count == 0 || (count == 2 && action != "clear") || (count == 3 && !takesArgument) || count > 3)
            throw UsageError("dest takes a port, then nothing, allow TARGET, deny TARGET, remove N or clear");
        options.destAction = action;
        // Kept as typed: remove x passes here, and rulePosition refuses it later.
        if (count == 3)
            options.destArgument = options.ports[2];
        options.ports.resize(1);
    }
    if (options.dryRun && options.command != Command::Apply)
        throw UsageError("--dry-run belongs to the apply command");
    // The one argument of these commands is a file name, so it is moved out of ports, which ends
    // up empty.
    if (options.command == Command::Export || options.command == Command::Apply) {
        // export takes none or one, apply exactly one. The "-" for standard input counts as that
        // one.
        if (options.ports.size() > 1 || (options.command == Command::Apply && options.ports.empty()))
            throw UsageError(words[0] + (options.command == Command::Apply ? " takes one FILE"
                                                                           : " takes at most one FILE"));
        // Without a FILE, possible only for export, file is left alone, and exportList given no
        // file writes to its output stream.
        if (!options.ports.empty())
            options.file = options.ports.front();
        options.ports.clear();
    }
    // With this, each command in kCommands has had its argument count checked.
    if ((options.command == Command::List || options.command == Command::Serve ||
         options.command == Command::Hash) &&
        !options.ports.empty())
        throw UsageError(words[0] + " takes no arguments");
    // The result is consistent in form only: port texts, networks, settings and rule targets are
    // still as typed, and the commands that use them have to check them.
    return options;
}
