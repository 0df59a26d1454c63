#pragma once

#include "engine/activity/EventLog.h"
#include "engine/activity/PortActivity.h"
#include "engine/runtime/HashTurns.h"
#include "engine/runtime/RelayBufferPool.h"
#include "engine/runtime/RelayPool.h"
#include "engine/runtime/UdpNameResolver.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// What a program's ports share: the relay loops, the UDP name resolver, the turns for credential checks, the
// relay buffers, where events go and who observes the sessions. Each program builds one at its start and
// hands it to the ports it serves; listeners and their workers keep it (by std::shared_ptr) while they run,
// so it outlives every client that uses it. A test builds its own.
class Engine {
public:
    // What a program chooses; the rest is built from it. Each default is the one a program wants.
    struct Parts {
        // Where events go; null: standard error.
        std::shared_ptr<EventSink> events;
        // Makes each port's session observer as its listener starts; null: ports report to no one.
        SessionObserverFactory observers;
        std::size_t relayThreads = RelayPool::defaultThreadCount();
        std::size_t relayHeldLimit = RelayPool::kDefaultHeldLimit;
        std::size_t hashTurns = HashTurns::defaultTurns();
        // How the UDP name resolver finds addresses; null: the system's resolver.
        UdpNameResolver::Lookup lookup;
    };

    // Every default.
    Engine();
    explicit Engine(Parts parts);
    // Ends the relays still running as for a reset (see RelayPool), then the lookups.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The sink given (null: standard error), for the parts that report on their own threads.
    const std::shared_ptr<EventSink>& eventSink() const { return events_; }
    // Tells the sink, or standard error.
    void report(EventSink::Level level, const std::string& message) const;
    void reportUnhandled(const std::string& where, std::exception_ptr error) const noexcept;
    // The observer of a port whose listener starts; null when the program observes none.
    std::shared_ptr<SessionObserver> makeSessionObserver(std::uint16_t port) const;

    RelayPool& relays() { return relays_; }
    UdpNameResolver& names() { return names_; }
    HashTurns& hashTurns() { return hashTurns_; }
    RelayBufferPool& buffers() { return buffers_; }

private:
    // Lets go of the buffers kept between bursts, as the burst of connections that used them ends.
    class BurstEndRelease {
    public:
        explicit BurstEndRelease(RelayBufferPool& buffers);
        ~BurstEndRelease();
        BurstEndRelease(const BurstEndRelease&) = delete;
        BurstEndRelease& operator=(const BurstEndRelease&) = delete;

    private:
        std::uint64_t hook_;
    };

    // Destroyed from the last up, each before what it uses: the relay loops end their sessions and guests
    // first (a UDP guest may have a lookup under way); then the resolver's threads end; then the buffers
    // stop being released at a burst's end and go; the event sink and the observer factory, which
    // everything above reports to, go last.
    const std::shared_ptr<EventSink> events_;
    const SessionObserverFactory observers_;
    HashTurns hashTurns_;
    RelayBufferPool buffers_;
    BurstEndRelease burstEndRelease_;
    UdpNameResolver names_;
    RelayPool relays_;
};
