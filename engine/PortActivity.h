#pragma once

#include <netinet/in.h>

#include <memory>

// One client connection while its worker lives.
class LiveConnection {
public:
    explicit LiveConnection(const sockaddr_in& peer) : peer_(peer) {}
    const sockaddr_in& peer() const { return peer_; }

private:
    sockaddr_in peer_;
};

// What one port does, from its listener's start: read by the window and the runner while it runs.
class PortActivity {
public:
    // A client that passed the gate: its record lives as long as its worker holds it.
    std::shared_ptr<LiveConnection> open(const sockaddr_in& peer);
    // A client turned away right after accept.
    void refusedAtAccept();
};
