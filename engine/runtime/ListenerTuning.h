#pragma once

#include "engine/runtime/UntSocks5Thread.h"

#include <chrono>
#include <cstddef>
#include <functional>

// Listener settings that only tests change: a short UDP idle timeout, and a look at the accept failures the
// listener rides out. Call the setters before resume(). (A short handshake deadline is a port's policy.)
class ListenerTuning {
public:
    static void setUdpIdleTimeout(TSocks5& listener, std::chrono::milliseconds timeout);
    // Runs on the accepting thread with the errno of each accept failure the port goes on from.
    static void setAcceptFailureObserver(TSocks5& listener, std::function<void(int error)> observer);
    // Threads waiting in accept() on the port's one socket now.
    static std::size_t threadsInAccept(TSocks5& listener);
};
