#pragma once

#include "engine/runtime/ListenOn.h"

#include <cstdint>
#include <string>

// Why a port could not listen, in words for the user ("Port 18999 is already in use by another program"):
// `error` is the errno of the step that failed.
std::string describeListenFailure(std::uint16_t port, int error);

// The same for a port set to listen somewhere other than every IPv4 address: an address that is no longer
// this machine's is named.
std::string describeListenFailure(std::uint16_t port, int error, const ListenOn& listenOn);

// Why a listening port stopped accepting clients on its own ("Port 1604 stopped accepting clients: ..."):
// the errno of the accept that failed, or the cause in words.
std::string describeListenEnd(std::uint16_t port, int error);
std::string describeListenEnd(std::uint16_t port, const std::string& cause);
