#include "engine/AcceptGate.h"

bool connectsFromThisMachine(const platform::Socket& accepted, const sockaddr_in& peer) {
    const auto local = accepted.localAddress();
    return local && local->sin_addr.s_addr == peer.sin_addr.s_addr;
}

std::shared_ptr<LiveConnection> AcceptGate::admit(const sockaddr_in& peer, const platform::Socket* accepted) {
    const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    // The local address is asked for only when the brake would refuse.
    const bool refused =
        !admission_.allowedClient(address) ||
        (admission_.lockedOut(address) && !(accepted && connectsFromThisMachine(*accepted, peer)));
    if (refused) {
        activity_.refusedAtAccept(peer);
        return nullptr;
    }
    return activity_.open(peer);
}
