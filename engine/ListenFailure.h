#pragma once

#include "engine/ListenOn.h"

#include <cstdint>
#include <string>

// Why a port could not listen, in words for the user ("Port 18999 is already in use by another program"):
// `error` is the errno of the step that failed.
std::string describeListenFailure(std::uint16_t port, int error);
// The same for a port set to listen somewhere other than every IPv4 address: an address that is no longer
// this machine's is named.
std::string describeListenFailure(std::uint16_t port, int error, const ListenOn& listenOn);
