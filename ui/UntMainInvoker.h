#pragma once

#include "platform/ThreadObject.h"

#include <QObject>

#include <memory>

// Hands listener notifications to the UI thread. invoker() gives a platform::UiInvoker that runs its callable
// on the thread this object lives on and returns once it ran; after close() every call is dropped, so a
// listener blocked in a notification never waits on, or reaches into, windows that are going away.
class UiThreadInvoker : public QObject {
    Q_OBJECT
public:
    explicit UiThreadInvoker(QObject* parent = nullptr);
    ~UiThreadInvoker() override;

    platform::UiInvoker invoker();
    // Drops every later call and every call still queued. UI thread only; may be called more than once.
    void close();

private:
    struct Gate;
    std::shared_ptr<Gate> gate_;
};
