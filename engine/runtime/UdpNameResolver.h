#pragma once

#include "platform/IpAddress.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class EventSink;

// Host names that UDP datagrams are sent to: looked up on a few threads of their own, so a slow lookup never
// holds up the relay threads, and kept a while in a cache bounded by count and age (least recently used
// goes first), so a client that sends to a handful of names in turn pays one lookup for each.
class UdpNameResolver {
public:
    using Addresses = std::vector<platform::IpAddress>;
    // Finds a name's addresses (`bothFamilies`: IPv4 and IPv6, else the first IPv4 one); blocks.
    using Lookup = std::function<Addresses(const std::string& name, bool bothFamilies)>;
    // Runs on a lookup thread with the answer (empty: it did not resolve). Must only hand it on.
    using Done = std::function<void(const Addresses& addresses)>;

    static constexpr std::size_t kThreads = 4;
    static constexpr std::size_t kNames = 4096;
    static constexpr std::chrono::seconds kLifetime{60};
    // Names waiting for a thread, beyond which a request is refused (its datagram dropped).
    static constexpr std::size_t kWaiting = 512;

    // The system's resolver.
    static Addresses systemLookup(const std::string& name, bool bothFamilies);

    // `events`: where an exception on a lookup thread is reported (null: standard error); it outlives the
    // resolver.
    explicit UdpNameResolver(Lookup lookup, std::size_t threads = kThreads, std::size_t names = kNames,
                             std::chrono::milliseconds lifetime = kLifetime, std::size_t waiting = kWaiting,
                             EventSink* events = nullptr);
    ~UdpNameResolver();
    UdpNameResolver(const UdpNameResolver&) = delete;
    UdpNameResolver& operator=(const UdpNameResolver&) = delete;

    // The answer kept for the name, if it is still fresh.
    std::optional<Addresses> cached(const std::string& name, bool bothFamilies);
    // Looks the name up and calls `done` with the answer; a name already being looked up is looked up once
    // for all who ask. False, and `done` never called, when too many names wait or no thread can be had.
    bool resolve(const std::string& name, bool bothFamilies, Done done);

    // Lookups made so far.
    std::size_t lookups() const;

private:
    class Worker;
    struct Entry {
        std::string key;
        Addresses addresses;
        std::chrono::steady_clock::time_point expires;
    };
    static std::string keyOf(const std::string& name, bool bothFamilies);
    // On a lookup thread: serves waiting names until none comes within the linger.
    void serve();
    void keep(const std::string& key, const Addresses& addresses);

    const Lookup lookup_;
    const std::size_t threads_;
    const std::size_t capacity_;
    const std::chrono::milliseconds lifetime_;
    const std::size_t waitingLimit_;
    EventSink* const events_;

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable allEnded_;
    bool stopping_ = false;
    std::size_t running_ = 0;
    std::size_t idle_ = 0;
    std::size_t lookups_ = 0;
    // Names waiting or being looked up, with everyone who asked; `queue_` holds those not taken yet.
    std::unordered_map<std::string, std::vector<Done>> asked_;
    std::deque<std::string> queue_;
    // Most recently used first.
    std::list<Entry> entries_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};
