#include "platform/ThreadObject.h"

#include <pthread.h>

#include <algorithm>
#include <climits>

namespace platform {

namespace {

// The thread keeps its own object alive while Execute() runs; the owner may drop its reference at any time.
struct ThreadStart {
    std::shared_ptr<ThreadObject> self;
};

} // namespace

bool ThreadObject::resume() {
    std::shared_ptr<ThreadObject> self = shared_from_this();
    if (ParkedThreads::instance().handOver(self, stackSize_))
        return true;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize_ != 0)
        pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stackSize_, PTHREAD_STACK_MIN));

    auto* start = new ThreadStart{std::move(self)};
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, &ThreadObject::entry, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete start;
        return false;
    }
    return true;
}

void ThreadObject::run() {
    // An exception ends this object only: whatever it held closes as the object goes, the thread goes on to
    // its next task, and the rest of the process goes on.
    try {
        Execute();
    } catch (...) {
        unhandledException(std::current_exception());
    }
    ended_.store(true, std::memory_order_release);
}

void* ThreadObject::entry(void* arg) {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    std::shared_ptr<ThreadObject> object = std::move(start->self);
    const std::size_t stackSize = object->stackSize_;
    std::shared_ptr<ParkedThreads::Slot> slot;
    while (object) {
        object->run();
        const bool ending = object->endThread_;
        object.reset();
        if (ending)
            break;
        if (!slot)
            slot = ParkedThreads::makeSlot(stackSize);
        object = ParkedThreads::instance().park(slot);
    }
    return nullptr;
}

} // namespace platform
