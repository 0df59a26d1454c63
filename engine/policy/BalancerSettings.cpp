/*
 * Tests a PROXY header's sender against the configured networks; an empty list falls back to
 * loopback, so it narrows access instead of opening the port to everyone.
 */
#include "engine/policy/BalancerSettings.h"

#include <algorithm>

bool BalancerSettings::allows(const platform::IpAddress& sender) const {
    const std::vector<platform::IpPrefix>& networks = from.empty() ? loopbackNetworks() : from;
    return std::any_of(networks.begin(), networks.end(),
                       [&sender](const platform::IpPrefix& network) { return network.contains(sender); });
}

const std::vector<platform::IpPrefix>& loopbackNetworks() {
    // Built on first use, once even when threads race.
    static const std::vector<platform::IpPrefix> networks = {*platform::IpPrefix::parse("127.0.0.0/8"),
                                                             *platform::IpPrefix::parse("::1")};
    return networks;
}
