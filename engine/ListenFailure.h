#pragma once

#include <cstdint>
#include <string>

// Why a port could not listen, in words for the user ("Port 18999 is already in use by another program"):
// `error` is the errno of the step that failed.
std::string describeListenFailure(std::uint16_t port, int error);
