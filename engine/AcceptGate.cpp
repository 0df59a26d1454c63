#include "engine/AcceptGate.h"

std::shared_ptr<LiveConnection> AcceptGate::admit(const sockaddr_in& peer) {
    if (!admission_.admits(ntohl(peer.sin_addr.s_addr))) {
        activity_.refusedAtAccept(peer);
        return nullptr;
    }
    return activity_.open(peer);
}

void AcceptGate::credentialsFailed(const LiveConnection& connection) {
    admission_.credentialsFailed(ntohl(connection.peer().sin_addr.s_addr));
}
