#pragma once

#include "core/log/SessionLog.h"

#include <optional>
#include <string_view>

// The session log sent to syslog (the journal, under systemd) instead of a stream.

// The priority a line of the session log is sent with, read from its event and, for sessions and their
// summaries, its outcome: LOG_INFO for sessions that went as a client may expect (served, ended by the user
// or a drain, a balancer's health check) and for listeners that listen or were stopped; LOG_NOTICE for
// refusals and sessions left unfinished, which clients and scanners cause all day; LOG_WARNING for a wrong
// password or a bad PROXY header (someone guessing, or a balancer set up wrong), a port that stopped on its
// own, a list that was not applied and dropped log lines; LOG_ERR for a port that could not listen and an
// engine exception.
int syslogPriority(std::string_view line);

// The facility named "daemon", "user" or "local0" to "local7"; nullopt for any other name.
std::optional<int> syslogFacility(std::string_view name);

// A reader for the session log that sends each line to syslog under the ident "orvanel5d" and `facility`.
// Opens the connection to syslog at once, so a service in a chroot or sandbox keeps it.
SessionLog::Reader writeLinesToSyslog(int facility);
