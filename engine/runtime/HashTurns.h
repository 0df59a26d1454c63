#pragma once

#include "engine/policy/TurnQueue.h"
#include "platform/IpAddress.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

// Turns for the slow credential checks: at most as many run at once as the machine has cores, so a burst of
// guesses cannot crowd out the relays or take more memory than that many hashes need. The rest wait in a
// bounded queue that serves every source its share in turn (TurnQueue), sources that logged in lately first;
// a waiter gives up at its own deadline, and a newcomer that finds the queue full is refused at once rather
// than holding its thread for nothing.
class HashTurns {
public:
    // Clients that may wait per turn: about as many checks as one turn gets through within the handshake
    // deadline. Each holds a thread and its connection while it waits.
    static constexpr std::size_t kWaitingPerTurn = 256;
    // Sources remembered as having logged in, and for how long.
    static constexpr std::size_t kRememberedLogins = 1024;
    static constexpr std::chrono::minutes kLoginRemembered{60};

    // One per core: what an engine gives its ports.
    static std::size_t defaultTurns();

    explicit HashTurns(std::size_t turns, std::size_t waitingLimit = 0);

    // Held while one check runs; gives its turn back when it ends.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class HashTurns;
        explicit Turn(HashTurns& owner) : owner_(&owner) {}
        HashTurns* owner_;
    };

    enum class NoTurn {
        QueueFull, // refused on arrival, or its place taken by a client with a better claim
        Deadline,  // still waiting when its deadline came
    };
    struct Taken {
        std::optional<Turn> turn;
        NoTurn why = NoTurn::Deadline; // when there is no turn
    };

    // A turn for a check for this client, at once or once its place in the queue comes; none when the
    // queue has no room for it or the deadline comes first.
    Taken take(const platform::IpAddress& client, std::chrono::steady_clock::time_point deadline);
    // The client logged in: its source is served ahead of unknown ones for a while.
    void loggedIn(const platform::IpAddress& client);

    // Clients waiting for a turn now.
    std::size_t waiting();

private:
    struct Waiter {
        std::condition_variable woken;
        bool granted = false;
        bool displaced = false;
    };
    struct Login {
        platform::IpAddress source;
        std::chrono::steady_clock::time_point at;
    };

    void giveBack();
    void grantWaiting();
    bool knownLocked(const platform::IpAddress& source, std::chrono::steady_clock::time_point now) const;

    std::mutex mutex_;
    std::size_t free_;
    TurnQueue queue_;
    std::unordered_map<TurnQueue::Ticket, Waiter*> waiters_;
    // The latest login of each remembered source, the most recent first.
    std::list<Login> logins_;
    std::unordered_map<platform::IpAddress, std::list<Login>::iterator, platform::IpAddressHash> loginOf_;
};
