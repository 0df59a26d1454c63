#pragma once

#include "platform/ParkedThreads.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace platform {

// Runs a callable on the owner's thread (the UI thread in the windowed program) and returns only after it
// has run, so the caller may hand over references to its own state. An invoker may drop the call (for
// example while the program is closing); callers must not depend on it having run.
using UiInvoker = std::function<void(const std::function<void()>&)>;

// A thread object that is created suspended: its owner sets the inputs, then calls resume(). The thread
// holds a shared reference to its own object while it runs, so owners keep std::shared_ptr (or weak_ptr)
// references and never see a dangling object; nothing deletes itself behind their back. After Execute()
// returns, the thread may go on to run another object, so Execute() leaves the thread as it found it. An
// exception that leaves Execute() ends that object's run only; what the object owns closes when it is freed.
class ThreadObject : public std::enable_shared_from_this<ThreadObject> {
public:
    ThreadObject() = default;
    ThreadObject(const ThreadObject&) = delete;
    ThreadObject& operator=(const ThreadObject&) = delete;
    virtual ~ThreadObject() = default;

    // Starts Execute() on a detached thread: a parked one with the same stack size when one waits, else a
    // new one. Returns false when no thread could be had (thread limit, memory); Execute() then never runs.
    // May be called once.
    bool resume();
    // Runs Execute() on the calling thread instead, as resume() would have on its own: an exception ends the
    // run only. For a thread that has a task of its own to do between such runs.
    void run();

    // True once Execute() has returned or ended with an exception; an exception goes no further.
    bool isEnded() const { return ended_.load(std::memory_order_acquire); }

    // Stack size of the thread to come; 0 keeps the platform default. Set before resume().
    void setStackSize(std::size_t bytes) { stackSize_ = bytes; }

protected:
    virtual void Execute() = 0;
    // Runs on the thread when an exception left Execute(), before the object counts as ended; the layer
    // that owns the object says where it is reported.
    virtual void unhandledException(std::exception_ptr) noexcept {}
    // Called in Execute(): once it returns, the thread ends instead of parking, as one that has waited idle
    // as long as a parked thread lingers already should.
    void endThreadAfterRun() { endThread_ = true; }

private:
    static void* entry(void* arg);

    std::size_t stackSize_ = 0;
    bool endThread_ = false; // only ever touched on the object's own thread
    std::atomic<bool> ended_{false};
};

} // namespace platform
