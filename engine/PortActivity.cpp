/*
 * Makes a shared record for each client, keeping no reference itself.
 */
#include "engine/PortActivity.h"

std::shared_ptr<LiveConnection> PortActivity::open(const sockaddr_in& peer) {
    return std::make_shared<LiveConnection>(peer);
}

void PortActivity::refusedAtAccept() {
}
