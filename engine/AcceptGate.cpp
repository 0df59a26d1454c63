/*
 * Decides whether a new connection is let in: a refused peer is reported to `activity_` and gets
 * null, an admitted one gets the connection opened there.
 */
#include "engine/AcceptGate.h"

bool connectsFromThisMachine(const platform::Socket& accepted, const platform::Endpoint& peer) {
    const auto local = accepted.localEndpoint();
    return local && local->address() == peer.address();
}

std::shared_ptr<LiveConnection> AcceptGate::admit(const platform::Endpoint& peer,
                                                  const platform::Socket* accepted) {
    const platform::IpAddress address = peer.address();
    // Without `accepted`, a locked-out address stays refused; the exemption for this machine never
    // overrides the other two tests.
    const bool ipv6Refused = address.isIPv6() && !ipv6Networks_ && admission_.restricted();
    // The local address is asked for only when the brake would refuse.
    const bool refused =
        ipv6Refused || !admission_.allowedClient(address) ||
        (admission_.lockedOut(address) && !(accepted && connectsFromThisMachine(*accepted, peer)));
    if (refused) {
        activity_.refusedAtAccept(peer);
        return nullptr;
    }
    return activity_.open(peer);
}
