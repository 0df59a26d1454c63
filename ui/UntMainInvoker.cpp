#include "ui/UntMainInvoker.h"

#include <QMetaObject>
#include <QThread>

#include <mutex>
#include <semaphore>

// Shared with every invoker handed out, since listeners may outlive this object.
struct UiThreadInvoker::Gate {
    std::mutex mutex;
    bool closing = false; // written on the UI thread only, under the mutex
    QObject* target = nullptr;
    const QThread* uiThread = nullptr;
};

namespace {

// Wakes the waiting thread when the queued call is destroyed, whether it ran or was discarded with its
// receiver, so a listener never waits for a call that will not come.
class WakeOnDestroy {
public:
    WakeOnDestroy() = default;
    WakeOnDestroy(const WakeOnDestroy&) = delete;
    WakeOnDestroy& operator=(const WakeOnDestroy&) = delete;
    ~WakeOnDestroy() { done_->release(); }

    std::shared_ptr<std::binary_semaphore> done() const { return done_; }

private:
    std::shared_ptr<std::binary_semaphore> done_ = std::make_shared<std::binary_semaphore>(0);
};

} // namespace

UiThreadInvoker::UiThreadInvoker(QObject* parent) : QObject(parent), gate_(std::make_shared<Gate>()) {
    gate_->target = this;
    gate_->uiThread = thread();
}

UiThreadInvoker::~UiThreadInvoker() {
    close();
}

void UiThreadInvoker::close() {
    std::lock_guard lock(gate_->mutex);
    gate_->closing = true;
}

platform::UiInvoker UiThreadInvoker::invoker() {
    return [gate = gate_](const std::function<void()>& call) {
        if (QThread::currentThread() == gate->uiThread) {
            if (!gate->closing)
                call();
            return;
        }
        std::shared_ptr<std::binary_semaphore> done;
        {
            // Posting under the mutex keeps the target alive: it is closed before it is destroyed.
            std::lock_guard lock(gate->mutex);
            if (gate->closing)
                return;
            auto wake = std::make_shared<WakeOnDestroy>();
            done = wake->done();
            QMetaObject::invokeMethod(
                gate->target,
                [gate, &call, wake] {
                    if (!gate->closing)
                        call();
                },
                Qt::QueuedConnection);
        }
        done->acquire();
    };
}
