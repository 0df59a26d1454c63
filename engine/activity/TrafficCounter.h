#pragma once

#include <atomic>
#include <cstdint>

// Bytes moved one way on one connection. Only the relaying thread adds, so an add is a plain load and store
// rather than a locked read-modify-write; other threads read a recent value and need no ordering with it.
class TrafficCounter {
public:
    void add(std::uint64_t bytes) {
        bytes_.store(bytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    }
    std::uint64_t value() const { return bytes_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> bytes_{0};
};

// The two directions of one relayed connection.
struct RelayTraffic {
    TrafficCounter toClient;   // from the destination to the client
    TrafficCounter fromClient; // from the client to the destination
};
