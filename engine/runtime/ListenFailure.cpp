/*
 * Turns an errno from listening or accepting into a sentence that names the port. The overload
 * with a ListenOn handles the one case where the address can be named and leaves the rest to the
 * plain one.
 */
#include "engine/runtime/ListenFailure.h"

#include <cerrno>
#include <cstring>

std::string describeListenFailure(std::uint16_t port, int error) {
    const std::string name = "Port " + std::to_string(port);
    // Tested before the error, so port 0 gets this answer whatever errno came with it.
    if (port == 0)
        return "Port 0 cannot be used: choose a port from 1 to 65535";
    switch (error) {
    case EADDRINUSE:
        return name + " is already in use by another program";
    case EACCES:
    case EPERM:
        return name + " needs administrator rights (ports below 1024 are reserved)";
    case EADDRNOTAVAIL:
        return name + " could not listen: the address it is set to listen on is not on this machine";
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return name + " could not listen: the system is out of resources";
    default:
        return name + " could not listen: " + std::strerror(error);
    }
}

std::string describeListenEnd(std::uint16_t port, int error) {
    // The explicit std::string selects the overload that takes the cause in words.
    return describeListenEnd(port, std::string(std::strerror(error)));
}

std::string describeListenEnd(std::uint16_t port, const std::string& cause) {
    return "Port " + std::to_string(port) + " stopped accepting clients: " + cause;
}

std::string describeListenFailure(std::uint16_t port, int error, const ListenOn& listenOn) {
    if (port != 0 && error == EADDRNOTAVAIL) {
        const std::string name = "Port " + std::to_string(port);
        if (listenOn.kind == ListenOn::Kind::Address)
            return name + " could not listen on " + listenOn.address.text() +
                   ": that address is not on this machine";
    }
    return describeListenFailure(port, error);
}
