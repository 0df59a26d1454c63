#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// Relay buffers lent for one pass (a receive and its forwarding) at a time. A relay spends nearly all its
// life asleep waiting for data; holding a buffer only while bytes move keeps the buffers in use few and warm
// in the cache, and a returned buffer's pages are already mapped, where a new one pays a page fault for each
// of its pages on first use.
class RelayBufferPool {
public:
    // Large reads cost fewer system calls per byte; only the pages a buffer's user touches count.
    static constexpr std::size_t kBufferSize = 256 * 1024;
    // What the pool keeps between bursts at most; returned buffers beyond it are freed.
    static constexpr std::size_t kKeptBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kDefaultKept = kKeptBytes / kBufferSize;

    explicit RelayBufferPool(std::size_t kept = kDefaultKept) : kept_(kept) {}
    RelayBufferPool(const RelayBufferPool&) = delete;
    RelayBufferPool& operator=(const RelayBufferPool&) = delete;

    // One buffer of kBufferSize bytes, returned to the pool when the lease ends.
    class Lease {
    public:
        Lease(RelayBufferPool& pool, std::unique_ptr<std::uint8_t[]> buffer)
            : pool_(&pool), buffer_(std::move(buffer)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (buffer_)
                pool_->giveBack(std::move(buffer_));
        }

        std::span<std::uint8_t> bytes() const { return {buffer_.get(), kBufferSize}; }

    private:
        RelayBufferPool* pool_;
        std::unique_ptr<std::uint8_t[]> buffer_;
    };

    // The most recently returned buffer (the warmest), or a new one when none is free.
    Lease borrow();

    // Buffers waiting in the pool now.
    std::size_t keptCount() const;
    // Frees every waiting buffer: for the end of a burst.
    void release();

private:
    void giveBack(std::unique_ptr<std::uint8_t[]> buffer);

    const std::size_t kept_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};
