/*
 * Turns an accepted connection into a LiveConnection record or a null pointer, and tells the
 * port's activity about either result. Direct clients and clients named by a PROXY header share
 * admitClient(); they differ in the `via` endpoint and in whether the same-machine test can ever
 * succeed. On a port behind a balancer, admitSender() comes first, and once the header has been
 * read one of admitForwarded(), admitBalancer() or refuseHeader() ends the decision.
 */
#include "engine/policy/AcceptGate.h"

bool connectsFromThisMachine(const platform::Socket& accepted, const platform::Endpoint& peer) {
    auto local = accepted.localEndpoint();
    if (!local)
        return false;
    // A dual-stack socket names its IPv4 side in the mapped form; peers come unmapped.
    local->unmapIPv4();
    platform::Endpoint client = peer;
    client.unmapIPv4();
    return local->address() == client.address();
}

std::shared_ptr<LiveConnection> AcceptGate::admit(const PortPolicy& policy, const platform::Endpoint& peer,
                                                  const platform::Socket* accepted) {
    return admitClient(policy, peer, std::nullopt,
                       [&] { return accepted && connectsFromThisMachine(*accepted, peer); });
}

bool AcceptGate::admitSender(const platform::Endpoint& sender, const BalancerSettings& settings) {
    if (settings.allows(sender.address()))
        return true;
    activity_.refusedProxyHeader(sender, "not an address balancers may send from");
    return false;
}

std::shared_ptr<LiveConnection> AcceptGate::admitForwarded(const PortPolicy& policy,
                                                           const platform::Endpoint& client,
                                                           const platform::Endpoint& sender) {
    return admitClient(policy, client, sender, [] { return false; });
}

std::shared_ptr<LiveConnection> AcceptGate::admitBalancer(const platform::Endpoint& sender) {
    return activity_.open(sender, sender);
}

void AcceptGate::refuseHeader(const platform::Endpoint& sender, const std::string& reason) {
    activity_.refusedProxyHeader(sender, reason);
}

std::shared_ptr<LiveConnection> AcceptGate::admitClient(const PortPolicy& policy,
                                                        const platform::Endpoint& client,
                                                        const std::optional<platform::Endpoint>& via,
                                                        const std::function<bool()>& fromThisMachine) {
    const platform::IpAddress address = client.address();
    const AllowedClients& allowed = policy.allowedClients;
    // With the policy's IPv6 off, an IPv6 client is refused here only when the client list is
    // restricted; an unrestricted list lets it through to the brake.
    const bool ipv6Refused = address.isIPv6() && !policy.ipv6 && allowed.restricted;
    // Whether it comes from this machine is asked only when the brake would refuse.
    const bool refused =
        ipv6Refused || !allowed.admits(address) || (admission_.lockedOut(address) && !fromThisMachine());
    if (refused) {
        activity_.refusedAtAccept(client, via);
        return nullptr;
    }
    return activity_.open(client, via);
}
