#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

// Turns for the slow credential checks: at most as many run at once as the machine has cores, so a burst of
// guesses cannot crowd out the relays or take more memory than that many hashes need. The rest wait their
// turn, but never past their own deadline.
class HashTurns {
public:
    // One per core: what an engine gives its ports.
    static std::size_t defaultTurns();

    explicit HashTurns(std::size_t turns);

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

    // A turn, at once or once one is free; nullopt when none came by the deadline.
    std::optional<Turn> take(std::chrono::steady_clock::time_point deadline);

private:
    void giveBack();

    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};
