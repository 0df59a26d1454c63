/*
 * Builds the parts a program's ports share, and forwards events to the sink and observer requests
 * to the factory. The order of the members carries the lifetimes: what is used is built before,
 * and destroyed after, what uses it.
 */
#include "engine/runtime/Engine.h"

#include "platform/ParkedThreads.h"

Engine::BurstEndRelease::BurstEndRelease(RelayBufferPool& buffers)
    : hook_(platform::ParkedThreads::instance().addBurstEndHook([&buffers] { buffers.release(); })) {
}

// The hook refers to the buffers by reference, so it must be removed before they are destroyed.
Engine::BurstEndRelease::~BurstEndRelease() {
    platform::ParkedThreads::instance().removeBurstEndHook(hook_);
}

Engine::Engine() : Engine(Parts{}) {
}

// The resolver and the relays get a raw pointer to the sink, taken from events_ because
// parts.events has been moved from by then.
Engine::Engine(Parts parts)
    : events_(std::move(parts.events)), observers_(std::move(parts.observers)), hashTurns_(parts.hashTurns),
      buffers_(), burstEndRelease_(buffers_),
      names_(parts.lookup ? std::move(parts.lookup) : UdpNameResolver::Lookup(&UdpNameResolver::systemLookup),
             UdpNameResolver::kThreads, UdpNameResolver::kNames, UdpNameResolver::kLifetime,
             UdpNameResolver::kWaiting, events_.get()),
      relays_(parts.relayThreads, parts.relayHeldLimit, events_.get()) {
}

Engine::~Engine() = default;

void Engine::report(EventSink::Level level, const std::string& message) const {
    reportEvent(events_.get(), level, message);
}

void Engine::reportUnhandled(const std::string& where, std::exception_ptr error) const noexcept {
    reportUnhandledException(events_.get(), where, error);
}

std::shared_ptr<SessionObserver> Engine::makeSessionObserver(std::uint16_t port) const {
    return observers_ ? observers_(port) : nullptr;
}
