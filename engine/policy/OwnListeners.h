#pragma once

#include "platform/Endpoint.h"

#include <cstdint>
#include <vector>

// The addresses and ports this program's listeners serve, so that no session is ever relayed into one of
// them. Such a connection comes from this machine's own address: whoever sent it would pass for a program
// on this machine, spared the guessing brake, let through to loopback and inside any port's allowed
// clients that lists this machine. No client needs to pass through two ports of one program, so it is
// refused before it is dialled rather than traced back to its client when it comes in.
class OwnListeners {
public:
    // Held by a listener from before it listens until its sockets are closed. An unspecified address stands
    // for every address of this machine in its family (the listening IPv6 sockets take IPv6 only).
    class Hold {
    public:
        explicit Hold(std::vector<platform::Endpoint> listening);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::vector<platform::Endpoint> listening_;
    };

    // Whether dialling `address` (a plainAddress() form) at `port` reaches one of them.
    static bool reachedBy(const platform::IpAddress& address, std::uint16_t port);
};
