#pragma once

#include "engine/wire/ProxyProtocol.h"
#include "platform/IpPrefix.h"

#include <chrono>
#include <vector>

// How long a balancer has from the accept to send its whole PROXY header; the handshake deadline starts
// after it. A balancer sends the header at once, so this only bounds a connection that is no balancer's.
inline constexpr std::chrono::seconds kProxyHeaderDeadline{5};

// A port behind a load balancer that speaks the PROXY protocol: the header each connection must start with
// and the addresses it may come from. Off (the default), connections are served as they come.
struct BalancerSettings {
    ProxyProtocolMode mode = ProxyProtocolMode::Off;
    // Where balancers connect from; empty: this machine's loopback (see loopbackNetworks()).
    std::vector<platform::IpPrefix> from;
    std::chrono::milliseconds headerDeadline = kProxyHeaderDeadline;

    bool on() const { return mode != ProxyProtocolMode::Off; }
    bool allows(const platform::IpAddress& sender) const;
};

// 127.0.0.0/8 and ::1: the balancers a port takes headers from unless told otherwise.
const std::vector<platform::IpPrefix>& loopbackNetworks();
