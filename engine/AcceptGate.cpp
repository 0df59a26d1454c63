#include "engine/AcceptGate.h"

std::shared_ptr<LiveConnection> AcceptGate::admit(const platform::Endpoint& peer) {
    const platform::IpAddress address = peer.address();
    const bool ipv6Refused = address.isIPv6() && !ipv6Networks_ && admission_.restricted();
    if (ipv6Refused || !admission_.admits(address)) {
        activity_.refusedAtAccept();
        return nullptr;
    }
    return activity_.open(peer);
}

void AcceptGate::credentialsFailed(const LiveConnection& connection) {
    admission_.credentialsFailed(connection.peer().address());
}
