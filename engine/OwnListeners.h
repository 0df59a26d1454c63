#pragma once

#include "platform/IpAddress.h"

#include <cstdint>

// The ports this program's listeners serve, so that no session is ever relayed into one of them. Such a
// connection comes from this machine's own address: whoever sent it would pass for a program on this
// machine, spared the guessing brake, let through to loopback and inside any port's allowed clients that
// lists this machine. No client needs to pass through two ports of one program, so it is refused before
// it is dialled rather than told apart when it comes back in.
class OwnListeners {
public:
    // Held by a listener from before it listens until its sockets are closed.
    class Hold {
    public:
        explicit Hold(std::uint16_t port);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::uint16_t port_;
    };

    // Whether dialling `address` (a plainAddress() form) at `port` could reach one of them: a held port at
    // one of this machine's addresses (loopback, the unspecified addresses, the interfaces' addresses).
    static bool reachedBy(const platform::IpAddress& address, std::uint16_t port);
};
