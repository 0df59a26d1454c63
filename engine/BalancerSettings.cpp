/*
 * Decides whether a sender lies in one of the listed networks; an empty list stands for loopback
 * alone, not for everyone.
 */
#include "engine/BalancerSettings.h"

#include <algorithm>

bool BalancerSettings::allows(const platform::IpAddress& sender) const {
    const std::vector<ClientNetwork>& networks = from.empty() ? loopbackNetworks() : from;
    return std::any_of(networks.begin(), networks.end(),
                       [&sender](const ClientNetwork& network) { return network.contains(sender); });
}

const std::vector<ClientNetwork>& loopbackNetworks() {
    // Both texts are fixed and parse, so neither dereference meets an empty optional.
    static const std::vector<ClientNetwork> networks = {*ClientNetwork::parse("127.0.0.0/8"),
                                                        *ClientNetwork::parse("::1")};
    return networks;
}
