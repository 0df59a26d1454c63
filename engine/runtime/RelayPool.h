#pragma once

#include "engine/activity/PortActivity.h"
#include "platform/Socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Relays established connections on a few threads, each waiting on many sockets at once with epoll, instead
// of a thread per connection: with a thousand connections relaying, a thread each means a thousand wake-ups
// per round of data on a couple of cores.
//
// Each pool thread reads into one scratch buffer of its own and forwards at once. A direction whose
// destination cannot take more stops reading its source, so the sender waits on TCP's own flow control, and
// the bytes in between stay in the kernel rather than in the pool: reads that may meet a full destination
// (one found full before, or any while the pool is near its bound) look at the source's bytes without taking
// them and take only what the destination accepted. Only an ordinary read that meets a full destination
// leaves bytes with the pool, at most one read's worth and in memory of their size, and the pool as a whole
// holds no more than a bound of them.
// End of data one way shuts down the other socket's sending once everything before it was delivered, and the
// opposite direction goes on; an error or a reset on either socket ends both. A session with an idle timeout
// that carries nothing either way for that long is ended as for Disconnect, named EndedIdle: each thread
// stamps a session's activity with the time of its last wake-up, and looks at its timed sessions every
// quarter of the shortest timeout (a second at most), so a read costs no clock and untimed sessions nothing.
// A session ends by closing both sockets and then releasing its record, so the port counts it as live until
// both are closed. A session the pool itself has to end (a socket it cannot watch, an exception on its
// thread) is reported as an event.
//
// Pool threads start on demand and end after lingering idle as parked threads do, so a process that stops
// relaying keeps neither threads nor descriptors for it.
class RelayPool {
public:
    // A thread per two cores: each wait then returns a larger batch of ready sockets, and the cores left
    // over serve handshakes and the kernel's TCP work, which is most of a relay's cost.
    static constexpr unsigned kCoresPerThread = 2;
    // Each thread's scratch buffer and the largest read: large reads cost fewer system calls per byte, and
    // one read's worth is the most a direction holds for a slow peer.
    static constexpr std::size_t kScratchSize = 256 * 1024;
    // What all directions together hold at most (pool threads reading at the same moment may each pass it
    // by one ordinary read); near the bound every read leaves the bytes in the kernel until they are sent.
    static constexpr std::size_t kDefaultHeldLimit = 4 * 1024 * 1024;

    // One for every kCoresPerThread cores the system reports, at least 1.
    static std::size_t defaultThreadCount();

    // `events`: where the pool reports the sessions it had to end (null: standard error); it outlives the
    // pool.
    explicit RelayPool(std::size_t threads = defaultThreadCount(), std::size_t heldLimit = kDefaultHeldLimit,
                       EventSink* events = nullptr);
    // Ends every session and guest as for a reset, and waits for the pool threads to end.
    ~RelayPool();
    RelayPool(const RelayPool&) = delete;
    RelayPool& operator=(const RelayPool&) = delete;

    // Takes over an established connection: both sockets and the connection's record (may be null), whose
    // traffic counters the relay then adds to. The calling thread registers the sockets with a pool
    // thread's epoll set itself, so a running pool thread is not woken to take them. From here the record's
    // Disconnect (LiveConnection::end) goes to the pool thread that holds the session, which ends it
    // at once as for a reset; one that came while it was handed over is acted on too. `idleTimeout`: the
    // port's, counted from now. False, with nothing taken and the sockets attached to the record again, when
    // the pool cannot relay it now (no thread, no descriptor for a thread's epoll set, no memory); the caller
    // then relays it itself.
    bool adopt(platform::Socket& client, platform::Socket& outbound, std::shared_ptr<LiveConnection>& record,
               std::optional<std::chrono::milliseconds> idleTimeout = std::nullopt);

    // Bytes read but not yet delivered, over all sessions: what slow peers cost in memory.
    std::size_t pendingBytes() const { return pendingBytes_.load(std::memory_order_relaxed); }
    // Sessions adopted and not yet ended.
    std::size_t sessionCount() const { return sessions_.load(std::memory_order_relaxed); }
    // Pool threads running now.
    std::size_t runningThreads() const;

    // Something a pool thread watches: epoll names it with each readiness report, and the thread hands the
    // events to it. It stays registered, and alive, until its owner takes it off the epoll set.
    class Watched {
    public:
        virtual void onEvents(std::uint32_t events) = 0;

    protected:
        Watched() = default;
        Watched(const Watched&) = default;
        Watched& operator=(const Watched&) = default;
        ~Watched() = default;
    };

    class Loop;
    class Guest;

    // What a pool thread offers the guest it runs. All but post() are for that thread only.
    class Host {
    public:
        // Registers `fd` for `events` (level-triggered unless EPOLLET is among them); false when the system
        // refuses (errno says why).
        virtual bool watch(int fd, std::uint32_t events, Watched& handler) = 0;
        // Takes `fd` off the set before it closes: another process may hold a copy of the descriptor.
        virtual void unwatch(int fd) = 0;
        // Calls guest.wake() once at `when` or soon after.
        virtual void wakeAt(std::chrono::steady_clock::time_point when, Guest& guest) = 0;
        // The guest has closed what it held; the thread lets go of it once the events in hand are served.
        virtual void finished(Guest& guest) = 0;
        // Runs `task` on this thread soon, from any thread; dropped when the thread has ended meanwhile.
        virtual void post(std::function<void()> task) = 0;
        // What another thread holds to post() later: it may outlive the pool.
        virtual std::weak_ptr<Host> handle() = 0;

    protected:
        ~Host() = default;
    };

    // A relay that is not a pair of TCP sockets (a UDP association), run on one pool thread alongside the
    // sessions: it watches its own descriptors, and everything but id() runs on that thread.
    class Guest : public std::enable_shared_from_this<Guest> {
    public:
        virtual ~Guest() = default;
        // The id of the record whose Disconnect cuts it; 0: nothing does.
        virtual std::uint64_t id() const = 0;
        // Once the thread holds it: it registers its descriptors. False when it could not; it has then
        // called Host::finished.
        virtual bool start(Host& host) = 0;
        // At a time it asked for.
        virtual void wake() = 0;
        // Ended from outside (disconnect, the pool stopping, a failure of its thread): it closes what it
        // holds and calls Host::finished. Never throws.
        virtual void cut() noexcept = 0;
    };

    // Runs `guest` on one of the pool's threads, handed over as adopt() hands a session over: the Disconnect
    // of `record`, the guest's own, cuts it. False, with nothing taken, when no thread can be had.
    bool host(std::shared_ptr<Guest> guest, std::shared_ptr<LiveConnection> record);
    // Guests hosted and not yet finished.
    std::size_t guestCount() const { return guests_.load(std::memory_order_relaxed); }

    // While set, memory for the bytes a destination could not take is refused as if none were left: a
    // failure on a pool thread, for the tests of what follows it.
    void failHoldingForTesting(bool fail) { failHolding_.store(fail, std::memory_order_relaxed); }

private:
    friend class Loop;

    // The one hand-over of a relay from its worker to a loop: `give` offers it to a loop, which the record's
    // Disconnect reaches from then on. False when no loop took it.
    template <typename Give> bool handOver(const std::shared_ptr<LiveConnection>& record, Give give);

    const std::size_t heldLimit_;
    EventSink* const events_;
    std::atomic<bool> failHolding_{false};
    std::vector<std::shared_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> pendingBytes_{0};
    std::atomic<std::size_t> sessions_{0};
    std::atomic<std::size_t> guests_{0};
};
