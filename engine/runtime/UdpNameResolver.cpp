/*
 * Looks host names up on a small set of threads, so callers never wait for the name service, and
 * keeps the answers for a limited time. A caller tries cached() first and, on a miss, resolve(),
 * which queues the name and wakes or starts a thread running serve(). That thread looks the name
 * up without the lock, stores the answer through keep() and then runs the callbacks of everyone
 * who asked meanwhile. One mutex guards the queue, the callbacks, the cache and the thread counts.
 */
#include "engine/runtime/UdpNameResolver.h"

#include "engine/activity/EventLog.h"
#include "platform/NameResolver.h"
#include "platform/ParkedThreads.h"
#include "platform/ThreadObject.h"

#include <arpa/inet.h>

#include <new>

namespace {

// The system's name service modules run on the caller's stack.
constexpr std::size_t kLookupStackSize = 256 * 1024;

} // namespace

UdpNameResolver::Addresses UdpNameResolver::systemLookup(const std::string& name, bool bothFamilies) {
    if (bothFamilies)
        return platform::resolveAll(name);
    // An empty list stands for a name that did not resolve.
    Addresses addresses;
    if (const auto address = platform::resolveIPv4(name))
        addresses.push_back(platform::IpAddress::ipv4(ntohl(address->s_addr)));
    return addresses;
}

class UdpNameResolver::Worker : public platform::ThreadObject {
public:
    explicit Worker(UdpNameResolver& resolver) : resolver_(resolver) {}

protected:
    void Execute() override { resolver_.serve(); }
    void unhandledException(std::exception_ptr error) noexcept override {
        reportUnhandledException(resolver_.events_, "a UDP name lookup", error);
    }

private:
    UdpNameResolver& resolver_;
};

UdpNameResolver::UdpNameResolver(Lookup lookup, std::size_t threads, std::size_t names,
                                 std::chrono::milliseconds lifetime, std::size_t waiting, EventSink* events)
    : lookup_(std::move(lookup)), threads_(std::max<std::size_t>(threads, 1)), capacity_(names),
      lifetime_(lifetime), waitingLimit_(waiting), events_(events) {
}

// A lookup under way finishes and runs its callbacks before this returns; names still queued are
// dropped and their callbacks never run.
UdpNameResolver::~UdpNameResolver() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    allEnded_.wait(lock, [&] { return running_ == 0; });
}

// The family choice is part of the key, so "example.org" is held as "4example.org" or
// "6example.org" and the two answers never mix; serve() splits the key again.
std::string UdpNameResolver::keyOf(const std::string& name, bool bothFamilies) {
    return (bothFamilies ? '6' : '4') + name;
}

// No value means unknown or expired, while an empty list is a remembered failure.
std::optional<UdpNameResolver::Addresses> UdpNameResolver::cached(const std::string& name,
                                                                  bool bothFamilies) {
    const std::string key = keyOf(name, bothFamilies);
    const std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end())
        return std::nullopt;
    if (found->second->expires <= std::chrono::steady_clock::now()) {
        entries_.erase(found->second);
        index_.erase(found);
        return std::nullopt;
    }
    // Moving the entry to the front marks it as recently used; splicing keeps the iterator in
    // index_ valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->addresses;
}

// True means `done` was taken and will run on a lookup thread unless the resolver stops first;
// false means it will not run.
bool UdpNameResolver::resolve(const std::string& name, bool bothFamilies, Done done) {
    std::string key = keyOf(name, bothFamilies);
    std::unique_lock lock(mutex_);
    if (stopping_)
        return false;
    // Joining a lookup already queued or running takes no queue place, so it works even when the
    // queue is full.
    if (const auto asked = asked_.find(key); asked != asked_.end()) {
        asked->second.push_back(std::move(done));
        return true;
    }
    if (queue_.size() >= waitingLimit_)
        return false;
    if (idle_ == 0 && running_ < threads_) {
        auto worker = std::make_shared<Worker>(*this);
        worker->setStackSize(kLookupStackSize);
        // Counted before the thread runs, so the destructor waits for it too.
        ++running_;
        if (!worker->resume()) {
            --running_;
            // With other threads running, a failed start does no harm: one of them takes the name.
            if (running_ == 0)
                return false;
        }
    }
    asked_[key].push_back(std::move(done));
    queue_.push_back(std::move(key));
    work_.notify_one();
    return true;
}

std::size_t UdpNameResolver::lookups() const {
    const std::lock_guard lock(mutex_);
    return lookups_;
}

void UdpNameResolver::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = work_.wait_for(lock, platform::ParkedThreads::instance().linger(),
                                          [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        // An idle thread ends once the linger time passes without work.
        if (!woken || stopping_)
            break;
        const std::string key = std::move(queue_.front());
        queue_.pop_front();
        ++lookups_;
        lock.unlock();
        Addresses addresses;
        try {
            addresses = lookup_(key.substr(1), key.front() == '6');
        } catch (const std::bad_alloc&) {
            // Answered as not resolved: the datagrams waiting for it are dropped.
        }
        lock.lock();
        // Failures are kept as well, so a bad name is not looked up again until its entry expires.
        keep(key, addresses);
        std::vector<Done> waiting;
        if (const auto asked = asked_.find(key); asked != asked_.end()) {
            waiting = std::move(asked->second);
            asked_.erase(asked);
        }
        // Callbacks run unlocked, so they may call back into the resolver.
        lock.unlock();
        for (const Done& done : waiting)
            done(addresses);
        lock.lock();
    }
    --running_;
    if (running_ == 0)
        allEnded_.notify_all();
}

// Under the lock.
void UdpNameResolver::keep(const std::string& key, const Addresses& addresses) {
    if (capacity_ == 0)
        return;
    const auto expires = std::chrono::steady_clock::now() + lifetime_;
    if (const auto found = index_.find(key); found != index_.end()) {
        found->second->addresses = addresses;
        found->second->expires = expires;
        entries_.splice(entries_.begin(), entries_, found->second);
        return;
    }
    // The back holds the entry unused for longest; its key is needed to clear index_ before it
    // goes.
    if (entries_.size() >= capacity_) {
        index_.erase(entries_.back().key);
        entries_.pop_back();
    }
    entries_.push_front({key, addresses, expires});
    index_.emplace(key, entries_.begin());
}
